// Tests: bytes changed in a payload that keep its CRC-32, the way someone
// holding a writable descriptor to an image could change a payload between
// its check and its write. The CRC-32 alone cannot tell such bytes apart;
// the tests use them to show what does.
#pragma once

#include <cstddef>
#include <cstdint>

// Rewrites the 4 bytes at `fix_at` so that the standard CRC-32
// (crc32(0, bytes, length)) of the whole buffer is `wanted_crc`: take the
// CRC before changing other bytes, change them, then call this with it.
// The 4 bytes must lie inside the buffer (std::invalid_argument otherwise);
// any other bytes, before or after them, may have been changed.
void keep_crc32(unsigned char *bytes, size_t length, size_t fix_at, uint32_t wanted_crc);
