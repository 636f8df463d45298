// CRC-32 with slicing-by-16: sixteen bytes per step through sixteen tables
// derived from the exported one. Plain C++ with byte loads only, so it gives
// the same result on the 32-bit ARM recorder, at any alignment, as the
// byte-at-a-time definition.
#include "checksum/checksum.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<std::array<uint32_t, 256>, 16> make_tables() {
    std::array<std::array<uint32_t, 256>, 16> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (kPolynomial ^ (c >> 1)) : (c >> 1);
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 16; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr auto kTables = make_tables();

inline uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t update_bytes(uint32_t crc, const unsigned char *p, size_t n) {
    while (n--) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The table update without inversions, sixteen bytes at a time.
uint32_t update(uint32_t crc, const unsigned char *p, size_t n) {
    const auto &t = kTables;
    while (n >= 16) {
        uint32_t a = load_le32(p) ^ crc;
        uint32_t b = load_le32(p + 4);
        uint32_t c = load_le32(p + 8);
        uint32_t d = load_le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    return update_bytes(crc, p, n);
}

}  // namespace

extern "C" {

const unsigned int crc32_tab[256] = {
#define CRC_ROW(i) kTables[0][i], kTables[0][i + 1], kTables[0][i + 2], kTables[0][i + 3]
#define CRC_ROW16(i) CRC_ROW(i), CRC_ROW(i + 4), CRC_ROW(i + 8), CRC_ROW(i + 12)
    CRC_ROW16(0),   CRC_ROW16(16),  CRC_ROW16(32),  CRC_ROW16(48),  CRC_ROW16(64),  CRC_ROW16(80),
    CRC_ROW16(96),  CRC_ROW16(112), CRC_ROW16(128), CRC_ROW16(144), CRC_ROW16(160), CRC_ROW16(176),
    CRC_ROW16(192), CRC_ROW16(208), CRC_ROW16(224), CRC_ROW16(240),
#undef CRC_ROW16
#undef CRC_ROW
};

unsigned int crc32_no_comp(unsigned int crc, const unsigned char *buf, unsigned int len) {
    return update(crc, buf, len);
}

unsigned int crc32(unsigned int crc, const unsigned char *buf, unsigned int len) {
    return ~update(~crc, buf, len);
}

unsigned int crc32_wd(unsigned int crc, const unsigned char *buf, unsigned int len,
                      unsigned int /*chunk*/) {
    return crc32(crc, buf, len);
}

}  // extern "C"
