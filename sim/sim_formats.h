// The on-flash formats as the simulated boot loader and kernel read them,
// written for the simulator alone: the product decodes the same bytes with
// code of its own, so a misreading there cannot pass because the
// simulator shares it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "checksum/checksum.h"

namespace sim {
namespace fmt {

// Kernel images.
constexpr uint32_t kLegacyMagic = 0x27051956, kTreeMagic = 0xd00dfeed;
constexpr uint32_t kLegacyHeader = 64, kTreeHeader = 40;
constexpr uint8_t kOsLinux = 5, kArchArm = 2, kTypeKernel = 2;

// UBI.
constexpr uint32_t kEcMagic = 0x55424923, kVidMagic = 0x55424921;  // "UBI#", "UBI!"
constexpr uint32_t kHeader = 64;
constexpr uint32_t kLayoutVolume = 0x7FFFEFFF;
constexpr uint8_t kLayoutCompat = 5;
constexpr uint32_t kRecord = 172;
constexpr uint32_t kMaxVolumes = 128;
constexpr uint8_t kDynamic = 1, kStatic = 2, kAutoResize = 1;

inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// UBI's CRC: CRC-32 from 0xFFFFFFFF without the final inversion.
inline uint32_t ubi_crc(const uint8_t *p, size_t n) { return crc32(0, p, unsigned(n)) ^ 0xFFFFFFFFu; }

inline bool all_ff(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Records of the volume table a layout block of `leb_size` bytes holds.
inline uint32_t table_records(uint32_t leb_size) {
    return leb_size / kRecord < kMaxVolumes ? leb_size / kRecord : kMaxVolumes;
}

}  // namespace fmt
}  // namespace sim
