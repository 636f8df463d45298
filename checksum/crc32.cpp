// CRC-32 with slicing-by-8 (eight bytes per step through eight tables
// derived from the exported one) over four interleaved lanes. Plain C++
// with byte loads only, so it gives the same result on the 32-bit ARM
// recorder, at any alignment, as the byte-at-a-time definition.
#include "checksum/checksum.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (kPolynomial ^ (c >> 1)) : (c >> 1);
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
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

inline uint32_t step8(uint32_t crc, const unsigned char *p) {
    const auto &t = kTables;
    uint32_t a = load_le32(p) ^ crc;
    uint32_t b = load_le32(p + 4);
    return (t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24]) ^
           (t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24]);
}

// Product of two polynomials modulo the CRC polynomial, in the reflected
// bit order of the register (bit 31 is x^0).
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial, by squaring.
uint32_t x_power_of_bytes(uint64_t bytes) {
    uint32_t result = 1u << 31;         // x^0
    uint32_t square = 1u << 23;         // x^8
    for (uint64_t n = bytes; n; n >>= 1) {
        if (n & 1) result = multiply_mod_p(result, square);
        square = multiply_mod_p(square, square);
    }
    return result;
}

constexpr size_t kLanes = 4;
constexpr size_t kLaneThreshold = 4096;

// The table update without inversions. Long buffers are cut into four
// lanes whose CRCs run interleaved (independent chains keep the table loads
// in flight) and are joined afterwards: the update is linear, so the CRC of
// A followed by B is the CRC of A advanced over |B| zero bytes, XOR the CRC
// of B started from zero.
uint32_t update(uint32_t crc, const unsigned char *p, size_t n) {
    if (n >= kLaneThreshold) {
        const size_t lane = (n / kLanes) & ~size_t(7);
        const unsigned char *q1 = p + lane, *q2 = p + 2 * lane, *q3 = p + 3 * lane;
        uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
        for (size_t i = 0; i < lane; i += 8) {
            c0 = step8(c0, p + i);
            c1 = step8(c1, q1 + i);
            c2 = step8(c2, q2 + i);
            c3 = step8(c3, q3 + i);
        }
        const uint32_t advance = x_power_of_bytes(lane);
        crc = multiply_mod_p(advance, c0) ^ c1;
        crc = multiply_mod_p(advance, crc) ^ c2;
        crc = multiply_mod_p(advance, crc) ^ c3;
        p += kLanes * lane;
        n -= kLanes * lane;
    }
    while (n >= 8) {
        crc = step8(crc, p);
        p += 8;
        n -= 8;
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
    if (!buf) return crc;  // no bytes leave the CRC as it was
    return update(crc, buf, len);
}

unsigned int crc32(unsigned int crc, const unsigned char *buf, unsigned int len) {
    if (!buf) return crc;  // no bytes leave the CRC as it was
    return ~update(~crc, buf, len);
}

unsigned int crc32_wd(unsigned int crc, const unsigned char *buf, unsigned int len,
                      unsigned int /*chunk*/) {
    if (!buf) return crc;
    return crc32(crc, buf, len);
}

}  // extern "C"
