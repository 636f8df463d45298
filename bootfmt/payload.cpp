/*
 * Judges whether bytes meant for a boot partition would boot: a kernel image (a legacy header with
 * its data CRC, or a flattened image tree by its size) or a UBI image (its erase-block size, every
 * block's headers and the volume table). Bytes are read through read(pos, buf, len), which fills
 * whatever lies past the end with 0xFF, so a short image reads like erased flash. judge_ubi runs
 * UbiJudge in a fixed order: find_block_size sets the erase-block size and block count.
 * judge_blocks checks each block and collects the layout volume's tables and each volume's block
 * map. judge_volume_table then checks the tables against those maps. Results go into the caller's
 * KernelImage or UbiImage, which is reset first; every refusal is a Status whose cause says why.
 */
#include "bootfmt/payload.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "checksum/checksum.h"
#include "platform/os.h"

namespace bootfmt {

// Reads from fd_ at offset_ + pos; the part past size_ is filled with 0xFF. With size 100, pos 90
// and len 64, 10 bytes are read and 54 are filled.
bool PayloadBytes::read(uint64_t pos, void *buf, size_t len) {
    uint8_t *out = static_cast<uint8_t *>(buf);
    const size_t inside = pos >= size_ ? 0 : size_t(std::min<uint64_t>(len, size_ - pos));
    if (inside > 0) {
        const ssize_t got = platform::os().pread(fd_, out, inside, off_t(offset_ + pos));
        if (got != ssize_t(inside)) {
            // A short read sets ENODATA so that unreadable reports a cause, while a failing pread
            // keeps its own errno.
            if (got >= 0) errno = ENODATA;
            return false;
        }
    }
    memset(out + inside, 0xFF, len - inside);
    return true;
}

// Like PayloadBytes::read but from memory, so it never fails; a pos at or past size_ gives all
// 0xFF.
bool MemoryBytes::read(uint64_t pos, void *buf, size_t len) {
    uint8_t *out = static_cast<uint8_t *>(buf);
    const size_t inside = pos >= size_ ? 0 : size_t(std::min<uint64_t>(len, size_ - pos));
    if (inside > 0) memcpy(out, data_ + pos, inside);
    memset(out + inside, 0xFF, len - inside);
    return true;
}

namespace {

status::Status refused(const std::string &cause) { return status::Status::failure(-1, 0, "%s", cause.c_str()); }

// A refusal for bytes that could not be read, with the errno of the read.
status::Status unreadable(const std::string &what) {
    // errno is taken first, before the string work below can change it.
    const int error = errno;
    return status::Status::failure(-1, error, "%s", what.c_str());
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string block_text(uint64_t block) { return "block " + std::to_string(block) + ": "; }

std::string size_text(uint64_t bytes) {
    // 131072 gives "128 KiB"; 1000 gives "1000 bytes".
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

// ---- The kernel ----

status::Status judge_legacy(Bytes &bytes, const uint8_t *head, KernelImage *out) {
    // The header is decoded straight into out->header, so the caller sees it even when a later
    // check refuses the image.
    LegacyHeader &h = out->header;
    if (status::Status decoded = decode_legacy_header(head, &h); !decoded) return decoded;
    if (h.type != kTypeKernel) return refused("image type " + std::to_string(h.type) + ", not a kernel");
    if (h.arch != kArchArm) return refused("built for architecture " + std::to_string(h.arch) + ", not ARM");
    if (h.os != kOsLinux) return refused("operating system " + std::to_string(h.os) + ", not Linux");
    // The sum is taken in 64 bits so that a data_size near 4 GiB cannot wrap.
    const uint64_t total = kLegacyHeaderSize + uint64_t(h.data_size);
    if (total > bytes.size())
        return refused("the image is " + std::to_string(total) + " bytes, the copy holds " +
                       std::to_string(bytes.size()));
    // The data CRC in pieces: memory stays flat in the kernel's size.
    uint8_t chunk[4096];
    uint32_t crc = 0;
    // Each chunk's CRC carries on from the previous one's; a data_size of 0 skips the loop and
    // compares a CRC of 0.
    for (uint64_t at = 0; at < h.data_size;) {
        const size_t n = size_t(std::min<uint64_t>(sizeof chunk, h.data_size - at));
        if (!bytes.read(kLegacyHeaderSize + at, chunk, n)) return unreadable("cannot read the kernel data");
        crc = crc32(crc, chunk, unsigned(n));
        at += n;
    }
    if (crc != h.data_crc) {
        char text[96];
        snprintf(text, sizeof text, "data CRC 0x%08x, the header says 0x%08x", unsigned(crc), unsigned(h.data_crc));
        return refused(text);
    }
    // image_size is set only once every check has passed.
    out->image_size = total;
    return {};
}

// A flattened image tree: the boot loader reads its header's total size,
// and the header alone is 40 bytes.
status::Status judge_image_tree(Bytes &bytes, const uint8_t *head, KernelImage *out) {
    constexpr uint64_t kTreeHeaderSize = 40;
    // The tree's total size is read from bytes 4-7; it is tested only against the tree header's
    // size and the copy's size.
    const uint64_t total = get_be32(head + 4);
    if (total < kTreeHeaderSize) return refused("image tree of " + std::to_string(total) + " bytes");
    if (total > bytes.size())
        return refused("the image tree is " + std::to_string(total) + " bytes, the copy holds " +
                       std::to_string(bytes.size()));
    out->fit = true;
    out->image_size = total;
    return {};
}

}  // namespace

// Reset so that nothing from an earlier judgement lingers; a copy shorter than 64 bytes reads as
// 0xFF padding and fails the magic test.
status::Status judge_kernel(Bytes &bytes, KernelImage *out) {
    *out = KernelImage();
    uint8_t head[kLegacyHeaderSize];
    if (!bytes.read(0, head, sizeof head)) return unreadable("cannot read the kernel image header");
    const uint32_t magic = get_be32(head);
    if (magic == kLegacyMagic) return judge_legacy(bytes, head, out);
    if (magic == kFitMagic) return judge_image_tree(bytes, head, out);
    return refused("no boot image at its start (magic " + hex(magic) + ", neither " + hex(kLegacyMagic) + " nor " +
                   hex(kFitMagic) + ")");
}

// ---- UBI ----

namespace {

// UBI writes erase-counter headers at erase-block starts only; every
// 4 KiB (the smallest erase block) is looked at for one that stands inside.
constexpr uint32_t kMinPeb = 4096, kMaxPeb = 16u << 20;
constexpr uint64_t kMaxEraseCounter = 0x7FFFFFFF;

// Two's complement keeps only the lowest set bit: 0x60000 gives 0x20000.
uint64_t lowest_bit(uint64_t v) { return v & (~v + 1); }

class UbiJudge {
public:
    UbiJudge(Bytes &bytes, const UbiFlash &flash, UbiImage &out) : bytes_(bytes), flash_(flash), out_(out) {}

    // Each stage needs the state the one before it left: peb_, then tables_, found_ and slots_.
    status::Status run() {
        status::Status s = find_block_size();
        if (s.ok()) s = judge_blocks();
        if (s.ok()) s = judge_volume_table();
        return s;
    }

private:
    // Where sound erase-counter headers stand gives the erase-block size
    // the image was made for; a recorder's flash must have it.
    status::Status find_block_size() {
        const uint64_t size = bytes_.size();
        // A flash block size that is not a multiple of 4 KiB is used as the step itself; an
        // unknown flash (0) is scanned every 4 KiB.
        const uint32_t step = flash_.peb_size && flash_.peb_size % kMinPeb != 0 ? flash_.peb_size : kMinPeb;
        std::vector<uint64_t> headers;
        uint64_t spread = 0;
        uint8_t head[kUbiHeaderSize];
        for (uint64_t pos = 0; pos < size; pos += step) {
            if (!bytes_.read(pos, head, sizeof head)) return unreadable("cannot be read at " + hex(pos));
            EcHeader ec;
            if (decode_ec_header(head, &ec, nullptr) != Header::Valid) continue;
            headers.push_back(pos);
            // OR-ing the positions keeps a lowest set bit equal to the largest power of two that
            // divides them all.
            spread |= pos;
        }
        if (headers.empty()) return no_header(step);
        // Headers at 0, 0x20000 and 0x40000 give 0x60000 and a spacing of 128 KiB; a single header
        // at 0 gives 0. The spacing is capped at 16 MiB.
        const uint64_t spacing = spread ? std::min<uint64_t>(lowest_bit(spread), kMaxPeb) : 0;
        if (!flash_.peb_size) {
            // With no flash size to go by, the spacing is the only evidence, and one header gives
            // none.
            if (headers.size() < 2)
                return refused("only one erase-counter header: not a UBI image of two or more erase blocks");
            peb_ = uint32_t(spacing);
        } else {
            peb_ = flash_.peb_size;
            // On a known flash every header must stand at a multiple of its block size.
            for (uint64_t pos : headers)
                if (pos % peb_ != 0)
                    return refused(block_text(pos / peb_) + "another erase-counter header at " + hex(pos % peb_) +
                                   ": the image was made for smaller erase blocks than the " + size_text(peb_) +
                                   " of this flash");
            // Headers found only at multiples of a larger power of two, such as every 256 KiB on
            // 128 KiB blocks, mean the image was made for larger blocks.
            if (headers.size() >= 2 && spacing > peb_)
                return refused("the erase-counter headers stand " + size_text(spacing) +
                               " apart: the image was made for larger erase blocks than the " + size_text(peb_) +
                               " of this flash");
        }
        out_.peb_size = peb_;
        // A trailing partial block is counted; its missing bytes read as 0xFF.
        out_.blocks = uint32_t((size + peb_ - 1) / peb_);
        return {};
    }

    // No sound header anywhere: the first start that holds something else
    // says what it is.
    status::Status no_header(uint32_t step) {
        // Erased starts are skipped; the first Bad one is reported with its reason.
        const uint32_t unit = flash_.peb_size ? flash_.peb_size : step;
        uint8_t head[kUbiHeaderSize];
        for (uint64_t pos = 0; pos < bytes_.size(); pos += unit) {
            if (!bytes_.read(pos, head, sizeof head)) return unreadable("cannot be read at " + hex(pos));
            EcHeader ec;
            std::string why;
            if (decode_ec_header(head, &ec, &why) == Header::Bad) return refused(block_text(pos / unit) + why);
        }
        return refused("no erase-counter header in any block: not a UBI image");
    }

    status::Status judge_blocks() {
        // One block-sized buffer is reused for every block.
        std::vector<uint8_t> block(peb_);
        for (uint32_t b = 0; b < out_.blocks; ++b) {
            if (!bytes_.read(uint64_t(b) * peb_, block.data(), peb_))
                return unreadable(block_text(b) + "cannot be read");
            status::Status s = judge_block(b, block.data());
            if (!s.ok()) return s;
        }
        return {};
    }

    status::Status judge_block(uint32_t b, const uint8_t *block) {
        EcHeader ec;
        std::string why;
        const Header state = decode_ec_header(block, &ec, &why);
        // An erased header is accepted only when the whole block is erased.
        if (state == Header::Erased) {
            // UBI formats an erased block; one that holds data it would
            // have to erase first.
            if (!all_erased(block, peb_)) return refused(block_text(b) + "no erase-counter header, and not erased");
            ++out_.erased_blocks;
            return {};
        }
        if (state == Header::Bad) return refused(block_text(b) + why);
        status::Status s = judge_ec_header(b, ec, flash_);
        if (s.ok()) s = judge_offsets(b, ec);
        if (!s.ok()) return s;
        // The first nonzero sequence number seen is kept with its block; later nonzero ones must
        // equal it, and 0 is accepted anywhere.
        if (ec.image_seq != 0) {  // the kernel takes 0 for any image's
            if (out_.image_seq == 0) {
                out_.image_seq = ec.image_seq;
                seq_block_ = b;
            } else if (ec.image_seq != out_.image_seq) {
                return refused(block_text(b) + "image sequence number " + hex(ec.image_seq) + ", block " +
                               std::to_string(seq_block_) + " has " + hex(out_.image_seq));
            }
        }
        // The VID header is examined only in blocks whose erase-counter header is sound.
        return judge_volume_block(b, block);
    }

    // The first header's offsets must fit an erase block and follow from
    // each other for some page size; every other header names the same.
    status::Status judge_offsets(uint32_t b, const EcHeader &ec) {
        // The first sound block fixes the offsets. The VID header must start after the
        // erase-counter header, end by the data offset, and the data must start inside the block.
        if (first_block_ < 0) {
            first_block_ = int64_t(b);
            out_.vid_hdr_offset = ec.vid_hdr_offset;
            out_.data_offset = ec.data_offset;
            const uint32_t vid = ec.vid_hdr_offset, data = ec.data_offset;
            if (vid < kUbiHeaderSize || uint64_t(vid) + kUbiHeaderSize > data || data >= peb_)
                return refused(block_text(b) + "VID header offset " + std::to_string(vid) + " and data offset " +
                               std::to_string(data) + " do not fit an erase block of " + std::to_string(peb_) +
                               " bytes");
            // Only powers of two up to the data offset are tried. VID offset 2048 with data offset
            // 4096 yields pages of 2048 and 4096; 1024 would give 3072.
            for (uint32_t page = 1; page <= data; page *= 2)
                if (data_offset_for(vid, page) == data) out_.page_sizes.push_back(page);
            if (out_.page_sizes.empty())
                return refused(block_text(b) + "data offset " + std::to_string(data) +
                               " follows from VID header offset " + std::to_string(vid) + " for no page size");
            // The volume table takes the records that fit in one block's data area, at most
            // kMaxVolumes.
            slots_ = vtbl_records(peb_ - data);
            return {};
        }
        if (ec.vid_hdr_offset != out_.vid_hdr_offset || ec.data_offset != out_.data_offset)
            return refused(block_text(b) + "names VID header offset " + std::to_string(ec.vid_hdr_offset) +
                           " and data offset " + std::to_string(ec.data_offset) + ", block " +
                           std::to_string(first_block_) + " names " + std::to_string(out_.vid_hdr_offset) + " and " +
                           std::to_string(out_.data_offset));
        return {};
    }

    status::Status judge_volume_block(uint32_t b, const uint8_t *block) {
        // These offsets come from the first sound block, and judge_offsets has held every later
        // block to them.
        const uint32_t vid = out_.vid_hdr_offset, data = out_.data_offset;
        VidHeader v;
        std::string why;
        const Header state = decode_vid_header(block + vid, &v, &why);
        // An erased VID header marks a free block: everything from the VID offset to the block's
        // end must be 0xFF.
        if (state == Header::Erased) {
            // A free block: UBI writes into it without erasing it first.
            if (!all_erased(block + vid, peb_ - vid)) return refused(block_text(b) + "no VID header, but data");
            return {};
        }
        if (state == Header::Bad) return refused(block_text(b) + why);
        if (v.vol_type != kVolumeDynamic && v.vol_type != kVolumeStatic)
            return refused(block_text(b) + "volume type " + std::to_string(v.vol_type));
        if (v.vol_id == kLayoutVolumeId) {
            if (v.lnum > 1)
                return refused(block_text(b) + "layout volume block " + std::to_string(v.lnum) + " (it has two)");
            // slots_ records start at the data offset and fit the block, since slots_ was derived
            // from peb_ - data.
            tables_[v.lnum].assign(block + data, block + data + size_t(slots_) * kVtblRecordSize);
        } else if (v.vol_id >= uint32_t(kMaxVolumes)) {
            return refused(block_text(b) + "volume id " + std::to_string(v.vol_id) + " out of range");
        }
        // Each volume maps its block numbers to the erase blocks that hold them; a second copy of
        // a block number is refused and names the first one.
        auto &lebs = found_[v.vol_id];
        if (lebs.count(v.lnum))
            return refused(block_text(b) + "volume " + std::to_string(v.vol_id) + " block " + std::to_string(v.lnum) +
                           " already in block " + std::to_string(lebs[v.lnum]));
        lebs[v.lnum] = b;
        return {};
    }

    // The layout volume's two tables, whole and equal, and the volumes
    // they name against the blocks found.
    status::Status judge_volume_table() {
        // Each table copy must have been found and each of its records must pass its CRC and name
        // checks.
        for (int copy = 0; copy < 2; ++copy) {
            if (tables_[copy].empty())
                return refused("the layout volume's block " + std::to_string(copy) + " (volume table copy " +
                               std::to_string(copy + 1) + ") is missing");
            for (int i = 0; i < slots_; ++i) {
                VtblRecord r;
                const status::Status decoded = decode_vtbl_record(tables_[copy].data() + size_t(i) * kVtblRecordSize, &r);
                // The block named is the one that held this copy, recorded in found_ when the copy
                // was stored.
                if (!decoded)
                    return refused(block_text(found_[kLayoutVolumeId][uint32_t(copy)]) + "volume table record " +
                                   std::to_string(i) + ": " + decoded.cause());
            }
        }
        if (tables_[0] != tables_[1])
            return refused(block_text(found_[kLayoutVolumeId][1]) + "the second volume table differs from the first");
        // blocks_needed starts at 4 and grows by the reserved blocks of each used volume.
        out_.blocks_needed = 2 + 2;
        for (int i = 0; i < slots_; ++i) {
            VtblRecord r;
            (void)decode_vtbl_record(tables_[0].data() + size_t(i) * kVtblRecordSize, &r);
            if (!r.used()) continue;
            UbiVolume vol;
            vol.id = uint32_t(i);
            vol.name = r.name;
            vol.reserved_pebs = r.reserved_pebs;
            vol.autoresize = r.flags & kVolumeAutoResize;
            out_.blocks_needed += r.reserved_pebs;
            auto lebs = found_.find(uint32_t(i));
            if (lebs != found_.end()) {
                vol.blocks = uint32_t(lebs->second.size());
                // The block map is ordered, so rbegin holds the highest block number; with 10
                // reserved blocks, block 10 is refused.
                const auto &last = *lebs->second.rbegin();
                if (last.first >= r.reserved_pebs)
                    return refused(block_text(last.second) + "block " + std::to_string(last.first) + " of volume \"" +
                                   vol.name + "\", which has " + std::to_string(r.reserved_pebs));
            }
            out_.volumes.push_back(vol);
        }
        // Every volume that owns blocks must be named in the table; the layout volume is exempt.
        for (const auto &vol : found_) {
            if (vol.first == kLayoutVolumeId) continue;
            bool named = false;
            for (const auto &v : out_.volumes) named |= v.id == vol.first;
            if (!named)
                return refused(block_text(vol.second.begin()->second) + "volume " + std::to_string(vol.first) +
                               " is not in the volume table");
        }
        if (out_.volumes.empty()) return refused("the volume table names no volume");
        return {};
    }

    Bytes &bytes_;
    const UbiFlash &flash_;
    UbiImage &out_;
    // The erase-block size, set by find_block_size and used by every later stage.
    uint32_t peb_ = 0;
    int slots_ = 0;
    // -1 until a block with a sound erase-counter header has fixed the offsets.
    int64_t first_block_ = -1;
    // The block whose sequence number out_.image_seq came from, for the mismatch message.
    uint32_t seq_block_ = 0;
    // The two volume-table copies, from layout blocks 0 and 1; empty while missing.
    std::vector<uint8_t> tables_[2];
    std::map<uint32_t, std::map<uint32_t, uint32_t>> found_;  // volume -> block number -> erase block
};

}  // namespace

// The erase-counter limit is always checked; the offsets are checked only when the flash is known,
// against its VID offset and the data offset its page size gives.
status::Status judge_ec_header(uint64_t block, const EcHeader &ec, const UbiFlash &flash) {
    if (ec.erase_count > kMaxEraseCounter)
        return refused(block_text(block) + "erase counter " + std::to_string(ec.erase_count) +
                       ", larger than UBI counts");
    if (!flash.peb_size) return {};
    if (ec.vid_hdr_offset != flash.vid_hdr_offset)
        return refused(block_text(block) + "VID header offset " + std::to_string(ec.vid_hdr_offset) +
                       ", the kernel reads it at " + std::to_string(flash.vid_hdr_offset) + " on this flash");
    const uint32_t data = data_offset_for(flash.vid_hdr_offset, flash.page_size);
    if (ec.data_offset != data)
        return refused(block_text(block) + "data offset " + std::to_string(ec.data_offset) + ", the kernel expects " +
                       std::to_string(data) + " with " + std::to_string(flash.page_size) + "-byte pages");
    return {};
}

status::Status judge_ubi(Bytes &bytes, const UbiFlash &flash, UbiImage *out) {
    *out = UbiImage();
    // A known flash must report its page size and VID offset, since the offset tests in
    // judge_ec_header are derived from them.
    if (flash.peb_size && (flash.page_size == 0 || flash.vid_hdr_offset == 0))
        return refused("the partition reports no page size or VID header offset");
    return UbiJudge(bytes, flash, *out).run();
}

// An empty name matches any image. "#3" matches volume id 3 by its text, so "#03" does not; any
// other text must equal a volume's name.
bool names_volume(const UbiImage &image, const std::string &volume) {
    if (volume.empty()) return true;
    for (const UbiVolume &v : image.volumes) {
        if (volume[0] == '#' ? std::to_string(v.id) == volume.substr(1) : v.name == volume) return true;
    }
    return false;
}

}  // namespace bootfmt
