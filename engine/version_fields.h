// The four 8-bit fields a.b.c.d of a version word (a in bits 31-24), as the
// compatibility rules and the update run's planning compare them.
#pragma once

#include <cstdint>

namespace engine {
inline unsigned field_a(uint32_t v) { return v >> 24; }
inline unsigned field_b(uint32_t v) { return (v >> 16) & 0xFF; }
inline unsigned field_c(uint32_t v) { return (v >> 8) & 0xFF; }
inline unsigned field_d(uint32_t v) { return v & 0xFF; }
}  // namespace engine
