/*
 * Builds repeatable test images and judges them as the boot loader would: a legacy kernel image
 * with a seeded payload, and a UBI image holding two layout blocks and one dynamic volume.
 * fill_seeded supplies every payload byte, so the same seed and sizes give the same image on any
 * machine. make_kernel_image fills in each field that boot_loader_starts checks for a legacy
 * image. make_ubi_image returns an empty vector for any shape it cannot lay out.
 */
#include "sim/boot_images.h"

#include <cstring>

#include "checksum/checksum.h"
#include "sim/sim_formats.h"

namespace sim {

namespace {

// The same bytes for the same seed on every machine (xorshift32).
void fill_seeded(uint8_t *out, size_t len, uint32_t seed) {
    // Scrambles the seed into the start state. Zero is replaced because xorshift stays at zero
    // forever.
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    if (x == 0) x = 1;
    for (size_t i = 0; i < len; ++i) {
        // The 13, 17, 5 shift triple of xorshift32.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each byte is bits 11 to 18 of the state.
        out[i] = uint8_t(x >> 11);
    }
}

}  // namespace

std::vector<uint8_t> make_kernel_image(uint32_t data_size, uint32_t seed) {
    // size_t keeps the header plus a payload near 4 GiB from wrapping in 32 bits.
    std::vector<uint8_t> image(fmt::kLegacyHeader + size_t(data_size), 0);
    uint8_t *h = image.data(), *data = image.data() + fmt::kLegacyHeader;
    fill_seeded(data, data_size, seed);
    fmt::put32(h, fmt::kLegacyMagic);
    // The time field follows the seed, so different seeds also give different headers.
    fmt::put32(h + 8, 0x5EED0000u + seed);  // creation time
    fmt::put32(h + 12, data_size);
    fmt::put32(h + 16, 0x80008000u);  // load address
    fmt::put32(h + 20, 0x80008000u);  // entry point
    fmt::put32(h + 24, crc32(0, data, data_size));
    h[28] = fmt::kOsLinux;
    h[29] = fmt::kArchArm;
    h[30] = fmt::kTypeKernel;
    h[31] = 0;  // not compressed
    // No terminator is written; the rest of the name field stays zero from the vector's fill.
    memcpy(h + 32, "Linux-recorder", 14);
    // This runs last so the CRC covers every other field, while field 4 still holds the vector's
    // zero.
    fmt::put32(h + 4, crc32(0, h, fmt::kLegacyHeader));  // over the header with this field 0
    return image;
}

bool boot_loader_starts(const std::vector<uint8_t> &copy, std::string *why) {
    auto refuse = [why](const std::string &text) {
        *why = text;
        return false;
    };
    // Fewer than 8 bytes cannot hold the magic and the image tree's total size.
    if (copy.size() < 8) return refuse("Bad Magic Number");
    const uint8_t *h = copy.data();
    const uint32_t magic = fmt::be32(h);
    // For an image tree only the total size is checked, against the header minimum and the bytes
    // read.
    if (magic == fmt::kTreeMagic) {
        const uint32_t total = fmt::be32(h + 4);
        if (total < fmt::kTreeHeader) return refuse("FDT_ERR_TRUNCATED: image tree header");
        if (total > copy.size()) return refuse("FDT_ERR_TRUNCATED: image tree longer than what was read");
        return true;
    }
    if (magic != fmt::kLegacyMagic || copy.size() < fmt::kLegacyHeader) return refuse("Bad Magic Number");
    uint8_t header[fmt::kLegacyHeader];
    memcpy(header, h, sizeof header);
    // The CRC is recomputed on a copy with field 4 zeroed, matching how make_kernel_image computed
    // it.
    fmt::put32(header + 4, 0);
    if (crc32(0, header, sizeof header) != fmt::be32(h + 4)) return refuse("Bad Header Checksum");
    if (h[30] != fmt::kTypeKernel) return refuse("Wrong Image Type for bootm command");
    if (h[29] != fmt::kArchArm) return refuse("Unsupported Architecture");
    if (h[28] != fmt::kOsLinux) return refuse("Unsupported OS");
    // Widened so kLegacyHeader plus a length near 4 GiB cannot wrap.
    const uint64_t length = fmt::be32(h + 12);
    if (fmt::kLegacyHeader + length > copy.size()) return refuse("Bad Data CRC (image longer than what was read)");
    if (crc32(0, h + fmt::kLegacyHeader, unsigned(length)) != fmt::be32(h + 24)) return refuse("Bad Data CRC");
    return true;
}

std::vector<uint8_t> make_ubi_image(const UbiSpec &shape) {
    const uint32_t vid = shape.vid_hdr_offset;
    // The erase block must be a whole number of pages.
    if (shape.page_size == 0 || shape.peb_size == 0 || shape.peb_size % shape.page_size != 0) return {};
    // The VID header may not overlap the EC header at offset 0.
    if (vid < fmt::kHeader) return {};
    // The data start: the page after the VID header.
    const uint32_t data_offset = (vid + fmt::kHeader + shape.page_size - 1) / shape.page_size * shape.page_size;
    if (data_offset >= shape.peb_size) return {};
    const uint32_t leb_size = shape.peb_size - data_offset;
    // The volume table must fit at least one record, and the name must be 1 to 127 bytes with no
    // NUL.
    const uint32_t slots = fmt::table_records(leb_size);
    if (slots < 1 || shape.volume.empty() || shape.volume.size() > 127 ||
        shape.volume.find('\0') != std::string::npos)
        return {};

    // Two layout blocks, then the volume's blocks. 0xFF leaves the unwritten parts as erased
    // flash.
    const uint32_t pebs = 2 + shape.volume_lebs;
    std::vector<uint8_t> image(size_t(pebs) * shape.peb_size, 0xFF);
    uint64_t sqnum = 0;

    // A block's two headers; the data area it leaves to fill.
    auto headers = [&](uint32_t peb, uint32_t vol_id, uint32_t lnum, uint8_t compat) {
        uint8_t *block = image.data() + size_t(peb) * shape.peb_size;
        uint8_t *ec = block, *v = block + vid;
        memset(ec, 0, fmt::kHeader);
        fmt::put32(ec, fmt::kEcMagic);
        ec[4] = 1;
        fmt::put64(ec + 8, shape.erase_count);
        fmt::put32(ec + 16, vid);
        fmt::put32(ec + 20, data_offset);
        fmt::put32(ec + 24, shape.image_seq);
        fmt::put32(ec + 60, fmt::ubi_crc(ec, 60));
        memset(v, 0, fmt::kHeader);
        fmt::put32(v, fmt::kVidMagic);
        v[4] = 1;
        v[5] = fmt::kDynamic;
        v[7] = compat;
        fmt::put32(v + 8, vol_id);
        fmt::put32(v + 12, lnum);
        // Each call takes the next number, so the layout blocks get 0 and 1 and the volume's
        // blocks follow.
        fmt::put64(v + 40, sqnum++);
        fmt::put32(v + 60, fmt::ubi_crc(v, 60));
        return block + data_offset;
    };

    // The volume table: the one volume in record 0, every other record
    // unused (zeros with their CRC); the same table in both layout blocks.
    std::vector<uint8_t> table(size_t(slots) * fmt::kRecord, 0);
    for (uint32_t i = 0; i < slots; ++i) {
        uint8_t *r = table.data() + size_t(i) * fmt::kRecord;
        if (i == 0) {
            fmt::put32(r, shape.volume_lebs);  // reserved blocks
            fmt::put32(r + 4, 1);              // alignment
            r[12] = fmt::kDynamic;
            // The name length is stored big-endian in bytes 14 and 15.
            r[14] = uint8_t(shape.volume.size() >> 8);
            r[15] = uint8_t(shape.volume.size());
            memcpy(r + 16, shape.volume.data(), shape.volume.size());
            r[144] = fmt::kAutoResize;
        }
        // Unused records still carry their CRC over bytes 0 to 167.
        fmt::put32(r + 168, fmt::ubi_crc(r, 168));
    }
    for (uint32_t copy = 0; copy < 2; ++copy)
        memcpy(headers(copy, fmt::kLayoutVolume, copy, fmt::kLayoutCompat), table.data(), table.size());

    // The volume's blocks: seeded data in the first half of each block's
    // data area, the rest left erased as a file system leaves free space.
    const uint32_t used = (leb_size / 2 + shape.page_size - 1) / shape.page_size * shape.page_size;
    for (uint32_t lnum = 0; lnum < shape.volume_lebs; ++lnum)
        fill_seeded(headers(2 + lnum, 0, lnum, 0), used < leb_size ? used : leb_size, shape.seed * 131u + lnum);
    return image;
}

}  // namespace sim
