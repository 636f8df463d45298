/*
 * Turns the boot chain's on-flash headers into structs and back, one byte offset at a time, with
 * every multi-byte field big-endian through the get/put helpers. Each decoder checks its header's
 * magic and CRC before it fills the caller's struct. Each encoder zeroes the whole area, writes
 * the fields and computes the CRC last, so the CRC covers the final bytes exactly as its decoder
 * recomputes them. Legacy kernel headers use crc32 over all 64 bytes with the CRC field zeroed.
 * UBI headers and volume-table records use ubi_crc over the bytes that come before a trailing CRC
 * field.
 */
#include "bootfmt/bootfmt.h"

#include <cstdio>
#include <cstring>

#include "checksum/checksum.h"

namespace bootfmt {

// Most significant byte first: bytes 12 34 56 78 read as 0x12345678.
uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// The high word comes from the first four bytes.
uint64_t get_be64(const uint8_t *p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}

// 0xFF is what erased flash reads as; a length of 0 counts as erased.
bool all_erased(const uint8_t *bytes, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

namespace {

// The stored CRC covers the header with its own field (bytes 4-7) as zero, so the field is cleared
// in a local copy and the caller's bytes stay untouched.
uint32_t legacy_header_crc(const uint8_t *bytes) {
    uint8_t copy[kLegacyHeaderSize];
    memcpy(copy, bytes, sizeof copy);
    put_be32(copy + 4, 0);
    return crc32(0, copy, sizeof copy);
}

// `why` may be null for callers that want only the verdict, as find_block_size does.
void set_why(std::string *why, const char *text) {
    if (why) *why = text;
}

}  // namespace

// The magic is checked before the CRC, so bytes that are no image get the magic message; `bytes`
// must hold 64 bytes, and `*out` is written only on success.
status::Status decode_legacy_header(const uint8_t *bytes, LegacyHeader *out) {
    if (get_be32(bytes) != kLegacyMagic) return status::Status::failure(-1, 0, "no kernel image magic");
    if (get_be32(bytes + 4) != legacy_header_crc(bytes))
        return status::Status::failure(-1, 0, "kernel image header CRC does not match");
    LegacyHeader h;
    h.time = get_be32(bytes + 8);
    h.data_size = get_be32(bytes + 12);
    h.load_addr = get_be32(bytes + 16);
    h.entry = get_be32(bytes + 20);
    h.data_crc = get_be32(bytes + 24);
    h.os = bytes[28];
    h.arch = bytes[29];
    h.type = bytes[30];
    h.compression = bytes[31];
    // The 32-byte name field need not end in a terminator; the 33rd character supplies one.
    memcpy(h.name, bytes + 32, 32);
    h.name[32] = '\0';
    *out = h;
    return {};
}

void encode_legacy_header(const LegacyHeader &h, uint8_t *out) {
    // Zeroing first leaves the CRC field and the unused tail of the name at zero, which the CRC
    // below depends on.
    memset(out, 0, kLegacyHeaderSize);
    put_be32(out, kLegacyMagic);
    put_be32(out + 8, h.time);
    put_be32(out + 12, h.data_size);
    put_be32(out + 16, h.load_addr);
    put_be32(out + 20, h.entry);
    put_be32(out + 24, h.data_crc);
    out[28] = h.os;
    out[29] = h.arch;
    out[30] = h.type;
    out[31] = h.compression;
    // strnlen stops at 32, so a 32-character name fills the field with no terminator, which the
    // decoder accepts.
    memcpy(out + 32, h.name, strnlen(h.name, 32));
    // The CRC is computed only after every other byte is in place.
    put_be32(out + 4, legacy_header_crc(out));
}

uint32_t ubi_crc(const uint8_t *bytes, size_t len) {
    return crc32_no_comp(0xFFFFFFFFu, bytes, unsigned(len));
}

namespace {

// An erased header is reported before any other test, so a blank block is never called Bad; the
// remaining tests are magic, then the CRC of bytes 0-59 against bytes 60-63, then version 1.
Header check_ubi_header(const uint8_t *bytes, uint32_t magic, const char *what, std::string *why) {
    if (all_erased(bytes, kUbiHeaderSize)) return Header::Erased;
    char text[96];
    if (get_be32(bytes) != magic) {
        snprintf(text, sizeof text, "no %s header magic", what);
        set_why(why, text);
        return Header::Bad;
    }
    if (get_be32(bytes + 60) != ubi_crc(bytes, 60)) {
        snprintf(text, sizeof text, "%s header CRC does not match", what);
        set_why(why, text);
        return Header::Bad;
    }
    // The version byte lies inside the CRC, so only a header with a matching checksum reaches this
    // test.
    if (bytes[4] != 1) {
        snprintf(text, sizeof text, "%s header version %u", what, unsigned(bytes[4]));
        set_why(why, text);
        return Header::Bad;
    }
    return Header::Valid;
}

}  // namespace

// `*out` is filled only when the header is Valid.
Header decode_ec_header(const uint8_t *bytes, EcHeader *out, std::string *why) {
    Header state = check_ubi_header(bytes, kEcMagic, "erase-counter", why);
    if (state != Header::Valid) return state;
    out->version = bytes[4];
    out->erase_count = get_be64(bytes + 8);
    out->vid_hdr_offset = get_be32(bytes + 16);
    out->data_offset = get_be32(bytes + 20);
    out->image_seq = get_be32(bytes + 24);
    return Header::Valid;
}

void encode_ec_header(const EcHeader &h, uint8_t *out) {
    memset(out, 0, kUbiHeaderSize);
    put_be32(out, kEcMagic);
    out[4] = h.version;
    put_be64(out + 8, h.erase_count);
    put_be32(out + 16, h.vid_hdr_offset);
    put_be32(out + 20, h.data_offset);
    put_be32(out + 24, h.image_seq);
    put_be32(out + 60, ubi_crc(out, 60));
}

// Only bytes 8-15 and the CRC change; the CRC is recomputed over the caller's other bytes as they
// stand, so they must already form the header wanted.
void set_erase_count(uint8_t *bytes, uint64_t count) {
    put_be64(bytes + 8, count);
    put_be32(bytes + 60, ubi_crc(bytes, 60));
}

Header decode_vid_header(const uint8_t *bytes, VidHeader *out, std::string *why) {
    Header state = check_ubi_header(bytes, kVidMagic, "volume-identifier", why);
    if (state != Header::Valid) return state;
    out->version = bytes[4];
    out->vol_type = bytes[5];
    out->copy_flag = bytes[6];
    out->compat = bytes[7];
    out->vol_id = get_be32(bytes + 8);
    out->lnum = get_be32(bytes + 12);
    // Bytes 16-19 are not read; the encoder leaves them zero.
    out->data_size = get_be32(bytes + 20);
    out->used_ebs = get_be32(bytes + 24);
    out->data_pad = get_be32(bytes + 28);
    out->data_crc = get_be32(bytes + 32);
    out->sqnum = get_be64(bytes + 40);
    return Header::Valid;
}

void encode_vid_header(const VidHeader &h, uint8_t *out) {
    memset(out, 0, kUbiHeaderSize);
    put_be32(out, kVidMagic);
    out[4] = h.version;
    out[5] = h.vol_type;
    out[6] = h.copy_flag;
    out[7] = h.compat;
    put_be32(out + 8, h.vol_id);
    put_be32(out + 12, h.lnum);
    put_be32(out + 20, h.data_size);
    put_be32(out + 24, h.used_ebs);
    put_be32(out + 28, h.data_pad);
    put_be32(out + 32, h.data_crc);
    put_be64(out + 40, h.sqnum);
    put_be32(out + 60, ubi_crc(out, 60));
}

// Records carry no magic: the CRC of the first 168 bytes, stored at 168, is the only integrity
// test.
status::Status decode_vtbl_record(const uint8_t *bytes, VtblRecord *out) {
    if (get_be32(bytes + 168) != ubi_crc(bytes, 168))
        return status::Status::failure(-1, 0, "volume table record CRC does not match");
    VtblRecord r;
    r.reserved_pebs = get_be32(bytes);
    r.alignment = get_be32(bytes + 4);
    r.data_pad = get_be32(bytes + 8);
    r.vol_type = bytes[12];
    r.upd_marker = bytes[13];
    r.name_len = uint16_t(bytes[14] << 8 | bytes[15]);
    // Bounding the length before the copy keeps it, plus the terminator, inside name[129].
    if (r.name_len > 127) return status::Status::failure(-1, 0, "volume name longer than 127 bytes");
    memcpy(r.name, bytes + 16, r.name_len);
    r.name[r.name_len] = '\0';
    // A NUL inside the declared length makes strlen shorter, and the record is refused.
    if (strlen(r.name) != r.name_len)
        return status::Status::failure(-1, 0, "volume name length does not match the name");
    r.flags = bytes[144];
    *out = r;
    return {};
}

void encode_vtbl_record(const VtblRecord &r, uint8_t *out) {
    memset(out, 0, kVtblRecordSize);
    put_be32(out, r.reserved_pebs);
    put_be32(out + 4, r.alignment);
    put_be32(out + 8, r.data_pad);
    out[12] = r.vol_type;
    out[13] = r.upd_marker;
    // Longer names are cut to 127 bytes.
    const size_t len = strnlen(r.name, 127);
    out[14] = uint8_t(len >> 8);
    out[15] = uint8_t(len);
    memcpy(out + 16, r.name, len);
    out[144] = r.flags;
    put_be32(out + 168, ubi_crc(out, 168));
}

// A layout block holds whole records only, capped at kMaxVolumes: 15872 / 172 gives 92, while
// 126976 / 172 gives 738 and is capped to 128.
int vtbl_records(uint32_t leb_size) {
    const uint32_t fit = leb_size / kVtblRecordSize;
    return fit < uint32_t(kMaxVolumes) ? int(fit) : kMaxVolumes;
}

// The end of the VID header is rounded up to a page: VID offset 2048 with 2048-byte pages gives
// 2112, rounded to 4096. A page size of 0 gives 0.
uint32_t data_offset_for(uint32_t vid_hdr_offset, uint32_t page_size) {
    if (page_size == 0) return 0;
    const uint32_t end = vid_hdr_offset + uint32_t(kUbiHeaderSize);
    return (end + page_size - 1) / page_size * page_size;
}

}  // namespace bootfmt
