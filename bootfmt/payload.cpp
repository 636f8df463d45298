#include "bootfmt/payload.h"

#include <cstring>
#include <map>

#include "checksum/checksum.h"

namespace bootfmt {

namespace {

constexpr uint32_t kMinPeb = 4096, kMaxPeb = 16u << 20;

std::string block_text(uint64_t block, const std::string &what) {
    return "erase block " + std::to_string(block) + ": " + what;
}

}  // namespace

bool survey_kernel(const ReadAt &read, uint64_t size, KernelSurvey *out, std::string *why) {
    uint8_t head[kLegacyHeaderSize];
    if (size < 8) {
        *why = "too short for a boot image";
        return false;
    }
    memset(head, 0xFF, sizeof head);
    if (!read(0, head, size < sizeof head ? size_t(size) : sizeof head)) {
        *why = "cannot be read";
        return false;
    }
    *out = KernelSurvey();
    if (get_be32(head) == kFitMagic) {
        out->fit = true;
        out->image_size = get_be32(head + 4);
        if (out->image_size > size) {
            *why = "the image tree's total size " + std::to_string(out->image_size) + " is larger than the payload's " +
                   std::to_string(size) + " bytes";
            return false;
        }
        return true;
    }
    if (size < kLegacyHeaderSize) {
        *why = "too short for a boot image";
        return false;
    }
    LegacyHeader &h = out->header;
    if (!decode_legacy_header(head, &h, why)) return false;
    if (h.arch != kArchArm || h.os != kOsLinux || h.type != kTypeKernel) {
        char text[96];
        snprintf(text, sizeof text, "not an ARM Linux kernel (architecture %u, system %u, type %u)", unsigned(h.arch),
                 unsigned(h.os), unsigned(h.type));
        *why = text;
        return false;
    }
    out->image_size = kLegacyHeaderSize + uint64_t(h.data_size);
    if (out->image_size > size) {
        *why = "the header names " + std::to_string(h.data_size) + " data bytes, the payload holds " +
               std::to_string(size - kLegacyHeaderSize);
        return false;
    }
    // The data CRC in chunks: memory stays flat in the kernel's size.
    uint32_t crc = 0;
    uint8_t chunk[4096];
    for (uint64_t at = 0; at < h.data_size;) {
        const size_t n = size_t(std::min<uint64_t>(sizeof chunk, h.data_size - at));
        if (!read(kLegacyHeaderSize + at, chunk, n)) {
            *why = "cannot be read";
            return false;
        }
        crc = crc32(crc, chunk, unsigned(n));
        at += n;
    }
    if (crc != h.data_crc) {
        char text[96];
        snprintf(text, sizeof text, "data CRC 0x%08X does not match the header's 0x%08X", crc, h.data_crc);
        *why = text;
        return false;
    }
    return true;
}

bool survey_ubi(const ReadAt &read, uint64_t size, UbiSurvey *out, std::string *why) {
    *out = UbiSurvey();
    uint8_t hdr[kUbiHeaderSize];
    auto header_at = [&](uint64_t pos, EcHeader *ec, std::string *reason) {
        if (pos + kUbiHeaderSize > size || !read(pos, hdr, sizeof hdr)) {
            if (reason) *reason = "cannot be read";
            return Header::Bad;
        }
        return decode_ec_header(hdr, ec, reason);
    };
    EcHeader first;
    std::string reason;
    if (size < kUbiHeaderSize) {
        *why = "too short for UBI";
        return false;
    }
    if (header_at(0, &first, &reason) != Header::Valid) {
        *why = block_text(0, reason.empty() ? "erased, no erase-counter header" : reason);
        return false;
    }
    // UBI writes erase-counter headers at the starts of erase blocks only,
    // and the layout volume fills the first two: the nearest header after
    // the first gives the erase-block size.
    for (uint32_t peb = kMinPeb; peb <= kMaxPeb && peb < size; peb *= 2) {
        EcHeader ec;
        if (header_at(peb, &ec, nullptr) == Header::Valid) {
            out->peb_size = peb;
            break;
        }
    }
    if (!out->peb_size) {
        *why = "no second erase-counter header at a power-of-two distance from the first: not a UBI image of "
               "two or more erase blocks";
        return false;
    }
    const uint32_t peb = out->peb_size;
    if (size % peb != 0) {
        *why = block_text(size / peb, "the payload ends " + std::to_string(size % peb) + " bytes into it (erase blocks of " +
                                          std::to_string(peb) + " bytes)");
        return false;
    }
    out->blocks = uint32_t(size / peb);
    out->vid_hdr_offset = first.vid_hdr_offset;
    out->data_offset = first.data_offset;
    out->image_seq = first.image_seq;
    const uint32_t vid = first.vid_hdr_offset, data = first.data_offset;
    if (vid < kUbiHeaderSize || uint64_t(vid) + kUbiHeaderSize > data || data >= peb) {
        *why = block_text(0, "VID header offset " + std::to_string(vid) + " and data offset " + std::to_string(data) +
                                 " do not fit an erase block of " + std::to_string(peb) + " bytes");
        return false;
    }
    for (uint32_t page = 1; page <= data; page *= 2)
        if (data_offset_for(vid, page) == data) out->page_sizes.push_back(page);
    if (out->page_sizes.empty()) {
        *why = block_text(0, "data offset " + std::to_string(data) + " follows from VID header offset " +
                                 std::to_string(vid) + " for no page size");
        return false;
    }

    const uint32_t leb_size = peb - data;
    const int slots = vtbl_records(leb_size);
    std::vector<uint8_t> block(peb);
    std::vector<uint8_t> tables[2];
    std::map<uint32_t, std::map<uint32_t, uint32_t>> found;  // volume -> block number -> erase block
    for (uint32_t b = 0; b < out->blocks; ++b) {
        if (!read(uint64_t(b) * peb, block.data(), peb)) {
            *why = block_text(b, "cannot be read");
            return false;
        }
        EcHeader ec;
        const Header state = decode_ec_header(block.data(), &ec, &reason);
        if (state == Header::Erased) {
            if (!all_erased(block.data(), peb)) {
                *why = block_text(b, "no erase-counter header, and not erased");
                return false;
            }
            ++out->erased_blocks;
            continue;
        }
        if (state == Header::Bad) {
            *why = block_text(b, reason);
            return false;
        }
        if (ec.vid_hdr_offset != vid || ec.data_offset != data) {
            *why = block_text(b, "names VID header offset " + std::to_string(ec.vid_hdr_offset) + " and data offset " +
                                     std::to_string(ec.data_offset) + ", erase block 0 names " + std::to_string(vid) +
                                     " and " + std::to_string(data));
            return false;
        }
        if (ec.image_seq != out->image_seq) {
            char text[128];
            snprintf(text, sizeof text, "image sequence number 0x%08X, erase block 0 has 0x%08X", ec.image_seq,
                     out->image_seq);
            *why = block_text(b, text);
            return false;
        }
        for (uint32_t inside = kMinPeb; inside < peb; inside += kMinPeb) {
            EcHeader stray;
            if (decode_ec_header(block.data() + inside, &stray, nullptr) == Header::Valid) {
                *why = block_text(b, "another erase-counter header " + std::to_string(inside) +
                                         " bytes in (an image made for smaller erase blocks)");
                return false;
            }
        }
        VidHeader v;
        const Header vstate = decode_vid_header(block.data() + vid, &v, &reason);
        if (vstate == Header::Erased) {
            if (!all_erased(block.data() + vid, peb - vid)) {
                *why = block_text(b, "no VID header, but data");
                return false;
            }
            continue;
        }
        if (vstate == Header::Bad) {
            *why = block_text(b, reason);
            return false;
        }
        if (v.vol_id == kLayoutVolumeId) {
            if (v.lnum > 1) {
                *why = block_text(b, "layout volume block " + std::to_string(v.lnum) + " (it has two)");
                return false;
            }
            tables[v.lnum].assign(block.begin() + data, block.begin() + data + size_t(slots) * kVtblRecordSize);
        } else if (v.vol_id >= uint32_t(kMaxVolumes)) {
            *why = block_text(b, "volume id " + std::to_string(v.vol_id) + " out of range");
            return false;
        }
        if (found[v.vol_id].count(v.lnum)) {
            *why = block_text(b, "volume " + std::to_string(v.vol_id) + " block " + std::to_string(v.lnum) +
                                     " already in erase block " + std::to_string(found[v.vol_id][v.lnum]));
            return false;
        }
        found[v.vol_id][v.lnum] = b;
    }

    // The volume table: both copies whole and equal.
    for (int copy = 0; copy < 2; ++copy) {
        if (tables[copy].empty()) {
            *why = "the layout volume's block " + std::to_string(copy) + " (volume table copy " +
                   std::to_string(copy + 1) + ") is missing";
            return false;
        }
        for (int i = 0; i < slots; ++i) {
            VtblRecord r;
            if (!decode_vtbl_record(tables[copy].data() + size_t(i) * kVtblRecordSize, &r, &reason)) {
                *why = block_text(found[kLayoutVolumeId][uint32_t(copy)],
                                  "volume table record " + std::to_string(i) + ": " + reason);
                return false;
            }
        }
    }
    if (tables[0] != tables[1]) {
        *why = block_text(found[kLayoutVolumeId][1], "the second volume table differs from the first");
        return false;
    }
    out->blocks_needed = 2 + 2;
    for (int i = 0; i < slots; ++i) {
        VtblRecord r;
        decode_vtbl_record(tables[0].data() + size_t(i) * kVtblRecordSize, &r, &reason);
        if (!r.used()) continue;
        UbiVolumeSurvey vol;
        vol.id = uint32_t(i);
        vol.name = r.name;
        vol.reserved_pebs = r.reserved_pebs;
        vol.autoresize = r.flags & kVolumeAutoResize;
        out->blocks_needed += r.reserved_pebs;
        auto lebs = found.find(uint32_t(i));
        if (lebs != found.end()) {
            vol.blocks = uint32_t(lebs->second.size());
            if (lebs->second.rbegin()->first >= r.reserved_pebs) {
                *why = block_text(lebs->second.rbegin()->second,
                                  "block " + std::to_string(lebs->second.rbegin()->first) + " of volume \"" + vol.name +
                                      "\", which has " + std::to_string(r.reserved_pebs));
                return false;
            }
        }
        out->volumes.push_back(vol);
    }
    for (const auto &vol : found)
        if (vol.first != kLayoutVolumeId) {
            bool named = false;
            for (const auto &v : out->volumes) named |= v.id == vol.first;
            if (!named) {
                *why = block_text(vol.second.begin()->second,
                                  "volume " + std::to_string(vol.first) + " is not in the volume table");
                return false;
            }
        }
    if (out->volumes.empty()) {
        *why = "the volume table names no volume";
        return false;
    }
    return true;
}

}  // namespace bootfmt
