#include "sim/boot_images.h"

#include <cstring>

#include "bootfmt/bootfmt.h"
#include "checksum/checksum.h"

namespace sim {

namespace {

// The same bytes for the same seed on every machine (xorshift32).
void fill_seeded(uint8_t *out, size_t len, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    if (x == 0) x = 1;
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x >> 11);
    }
}

}  // namespace

std::vector<uint8_t> make_kernel_image(uint32_t data_size, uint32_t seed) {
    std::vector<uint8_t> image(bootfmt::kLegacyHeaderSize + size_t(data_size));
    uint8_t *data = image.data() + bootfmt::kLegacyHeaderSize;
    fill_seeded(data, data_size, seed);
    bootfmt::LegacyHeader h;
    h.time = 0x5EED0000u + seed;
    h.data_size = data_size;
    h.load_addr = 0x80008000u;
    h.entry = 0x80008000u;
    h.data_crc = crc32(0, data, data_size);
    strncpy(h.name, "Linux-recorder", sizeof h.name - 1);
    bootfmt::encode_legacy_header(h, image.data());
    return image;
}

std::vector<uint8_t> make_ubi_image(const UbiSpec &shape) {
    const uint32_t vid = shape.vid_hdr_offset;
    if (shape.page_size == 0 || shape.peb_size == 0 || shape.peb_size % shape.page_size != 0) return {};
    if (vid < bootfmt::kUbiHeaderSize) return {};
    const uint32_t data_offset = bootfmt::data_offset_for(vid, shape.page_size);
    if (data_offset >= shape.peb_size) return {};
    const uint32_t leb_size = shape.peb_size - data_offset;
    const int slots = bootfmt::vtbl_records(leb_size);
    if (slots < 1 || shape.volume.empty() || shape.volume.size() > 127 ||
        shape.volume.find('\0') != std::string::npos)
        return {};

    const uint32_t pebs = 2 + shape.volume_lebs;
    std::vector<uint8_t> image(size_t(pebs) * shape.peb_size, 0xFF);
    uint64_t sqnum = 0;

    auto headers = [&](uint32_t peb, const bootfmt::VidHeader &v) {
        uint8_t *block = image.data() + size_t(peb) * shape.peb_size;
        bootfmt::EcHeader ec;
        ec.erase_count = shape.erase_count;
        ec.vid_hdr_offset = vid;
        ec.data_offset = data_offset;
        ec.image_seq = shape.image_seq;
        bootfmt::encode_ec_header(ec, block);
        bootfmt::encode_vid_header(v, block + vid);
        return block + data_offset;
    };

    // The volume table: the one volume in record 0, every other record
    // unused (zeros with their CRC); the same table in both layout blocks.
    std::vector<uint8_t> table(size_t(slots) * bootfmt::kVtblRecordSize);
    for (int i = 0; i < slots; ++i) {
        bootfmt::VtblRecord r;
        if (i == 0) {
            r.reserved_pebs = shape.volume_lebs;
            r.alignment = 1;
            r.vol_type = bootfmt::kVolumeDynamic;
            r.name_len = uint16_t(shape.volume.size());
            memcpy(r.name, shape.volume.data(), shape.volume.size());
            r.flags = bootfmt::kVolumeAutoResize;
        }
        bootfmt::encode_vtbl_record(r, table.data() + size_t(i) * bootfmt::kVtblRecordSize);
    }
    for (uint32_t copy = 0; copy < 2; ++copy) {
        bootfmt::VidHeader v;
        v.vol_type = bootfmt::kVolumeDynamic;
        v.compat = bootfmt::kLayoutVolumeCompat;
        v.vol_id = bootfmt::kLayoutVolumeId;
        v.lnum = copy;
        v.sqnum = sqnum++;
        memcpy(headers(copy, v), table.data(), table.size());
    }

    // The volume's blocks: seeded data in the first half of each block's
    // data area, the rest left erased as a file system leaves free space.
    const uint32_t used = (leb_size / 2 + shape.page_size - 1) / shape.page_size * shape.page_size;
    for (uint32_t lnum = 0; lnum < shape.volume_lebs; ++lnum) {
        bootfmt::VidHeader v;
        v.vol_type = bootfmt::kVolumeDynamic;
        v.vol_id = 0;
        v.lnum = lnum;
        v.sqnum = sqnum++;
        fill_seeded(headers(2 + lnum, v), used < leb_size ? used : leb_size, shape.seed * 131u + lnum);
    }
    return image;
}

}  // namespace sim
