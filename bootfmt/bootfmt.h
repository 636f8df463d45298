// On-flash formats the recorder's boot chain reads: the boot loader's
// legacy kernel image (and the flattened image tree it also starts), and
// UBI's erase-counter and volume-identifier headers and its volume table.
// Decoding and encoding of bytes only: no flash, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "status/status.h"

namespace bootfmt {

// ---- Kernel images -------------------------------------------------------
constexpr uint32_t kLegacyMagic = 0x27051956;
constexpr uint32_t kFitMagic = 0xd00dfeed;
constexpr size_t kLegacyHeaderSize = 64;
constexpr uint8_t kOsLinux = 5, kArchArm = 2, kTypeKernel = 2;

struct LegacyHeader {
    uint32_t time = 0;
    uint32_t data_size = 0;
    uint32_t load_addr = 0;
    uint32_t entry = 0;
    uint32_t data_crc = 0;  // CRC-32 of the data bytes
    uint8_t os = kOsLinux, arch = kArchArm, type = kTypeKernel, compression = 0;
    char name[33] = {};
};

// The first 64 bytes of a legacy image: a failure whose cause says why
// when the magic or the header's CRC does not hold.
status::Status decode_legacy_header(const uint8_t *bytes, LegacyHeader *out);
// The 64 header bytes with their CRC.
void encode_legacy_header(const LegacyHeader &header, uint8_t *out);

// ---- UBI -----------------------------------------------------------------
constexpr uint32_t kEcMagic = 0x55424923;   // "UBI#"
constexpr uint32_t kVidMagic = 0x55424921;  // "UBI!"
constexpr size_t kUbiHeaderSize = 64;
constexpr uint32_t kLayoutVolumeId = 0x7FFFEFFF;
constexpr uint8_t kLayoutVolumeCompat = 5;
constexpr size_t kVtblRecordSize = 172;
constexpr int kMaxVolumes = 128;
constexpr uint8_t kVolumeDynamic = 1, kVolumeStatic = 2;
constexpr uint8_t kVolumeAutoResize = 1;

// UBI's CRC: the CRC-32 polynomial from 0xFFFFFFFF, no final inversion.
uint32_t ubi_crc(const uint8_t *bytes, size_t len);

enum class Header { Valid, Erased, Bad };

struct EcHeader {
    uint8_t version = 1;
    uint64_t erase_count = 0;
    uint32_t vid_hdr_offset = 0;
    uint32_t data_offset = 0;
    uint32_t image_seq = 0;
};
// Erased when all 64 bytes are 0xFF; Bad (with the reason) when the magic,
// the version or the CRC is wrong.
Header decode_ec_header(const uint8_t *bytes, EcHeader *out, std::string *why);
void encode_ec_header(const EcHeader &header, uint8_t *out);
// A valid header's erase counter replaced in place, its CRC recomputed,
// every other byte as it was.
void set_erase_count(uint8_t *bytes, uint64_t count);

struct VidHeader {
    uint8_t version = 1;
    uint8_t vol_type = kVolumeDynamic;
    uint8_t copy_flag = 0;
    uint8_t compat = 0;
    uint32_t vol_id = 0;
    uint32_t lnum = 0;
    uint32_t data_size = 0;
    uint32_t used_ebs = 0;
    uint32_t data_pad = 0;
    uint32_t data_crc = 0;
    uint64_t sqnum = 0;
};
Header decode_vid_header(const uint8_t *bytes, VidHeader *out, std::string *why);
void encode_vid_header(const VidHeader &header, uint8_t *out);

struct VtblRecord {
    uint32_t reserved_pebs = 0;
    uint32_t alignment = 0;
    uint32_t data_pad = 0;
    uint8_t vol_type = 0;
    uint8_t upd_marker = 0;
    uint16_t name_len = 0;
    char name[129] = {};
    uint8_t flags = 0;
    bool used() const { return reserved_pebs != 0; }
};
// One 172-byte record of the volume table: a failure whose cause says why
// when its CRC or its name does not hold.
status::Status decode_vtbl_record(const uint8_t *bytes, VtblRecord *out);
void encode_vtbl_record(const VtblRecord &record, uint8_t *out);
// The records a layout block of `leb_size` bytes holds.
int vtbl_records(uint32_t leb_size);

// The data offset the kernel derives from a VID-header offset.
uint32_t data_offset_for(uint32_t vid_hdr_offset, uint32_t page_size);

bool all_erased(const uint8_t *bytes, size_t len);

uint32_t get_be32(const uint8_t *p);
uint64_t get_be64(const uint8_t *p);
void put_be32(uint8_t *p, uint32_t v);
void put_be64(uint8_t *p, uint64_t v);

}  // namespace bootfmt
