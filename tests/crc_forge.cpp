#include "tests/crc_forge.h"

#include <stdexcept>

#include "checksum/checksum.h"

// The reflected CRC-32 register moves one byte at a time:
//   next = (state >> 8) ^ table[(state ^ byte) & 0xFF]
// and the top byte of every table entry is different, so a step can be
// undone: the top byte of `next` names the entry, the rest gives `state`.
// Four unknown bytes xored into the register at `fix_at` then take any
// state there to any state four bytes later.

namespace {

// The table index whose entry has `top` as its top byte.
unsigned index_of_top(uint32_t top) {
    for (unsigned i = 0; i < 256; ++i)
        if ((crc32_tab[i] >> 24) == top) return i;
    throw std::logic_error("the CRC-32 table has an entry for every top byte");
}

// The register before `byte` given the register after it.
uint32_t step_back(uint32_t after, unsigned char byte) {
    const unsigned i = index_of_top(after >> 24);
    return ((after ^ crc32_tab[i]) << 8) | (i ^ byte);
}

}  // namespace

void keep_crc32(unsigned char *bytes, size_t length, size_t fix_at, uint32_t wanted_crc) {
    if (!bytes || fix_at > length || length - fix_at < 4)
        throw std::invalid_argument("keep_crc32: the 4 bytes to rewrite must lie inside the buffer");
    // The register as the 4 bytes begin, running forward from the start.
    uint32_t before = 0xFFFFFFFFu;
    for (size_t i = 0; i < fix_at; ++i) before = (before >> 8) ^ crc32_tab[(before ^ bytes[i]) & 0xFF];
    // The register they must leave, running back from the wanted end.
    uint32_t after = ~wanted_crc;
    for (size_t i = length; i > fix_at + 4; --i) after = step_back(after, bytes[i - 1]);
    // The register with the 4 bytes xored into it, four steps before `after`.
    uint32_t mixed = after;
    for (int k = 0; k < 4; ++k) mixed = step_back(mixed, 0);
    const uint32_t word = mixed ^ before;
    for (int k = 0; k < 4; ++k) bytes[fix_at + size_t(k)] = (unsigned char)(word >> (8 * k));
}
