/*
 * Wraps libsodium's generic hash as a 32-byte BLAKE2b. Each Blake2b keeps its running state in its
 * own 384-byte buffer, so copying the object copies the hash so far. Call init, then the updates,
 * then final once.
 */
#include "checksum/digest.h"

#include <sodium.h>

namespace checksum {

// Guards the cast in state_of, since a larger libsodium state would overrun state_.
static_assert(sizeof(crypto_generichash_state) <= 384, "the state fits its room");

namespace {
crypto_generichash_state *state_of(unsigned char *room) { return reinterpret_cast<crypto_generichash_state *>(room); }

void ready() {
    // Picks the fastest implementation once; without it the portable one
    // gives the same digest.
    static const int started = sodium_init();
    (void)started;
}
}  // namespace

Blake2b::Blake2b() {
    ready();
    crypto_generichash_init(state_of(state_), nullptr, 0, kDigestSize);
}

void Blake2b::update(const void *bytes, size_t count) {
    if (count) crypto_generichash_update(state_of(state_), static_cast<const unsigned char *>(bytes), count);
}

Digest Blake2b::final() {
    Digest d;
    crypto_generichash_final(state_of(state_), d.bytes, kDigestSize);
    return d;
}

Digest blake2b(const void *bytes, size_t count) {
    Blake2b h;
    h.update(bytes, count);
    return h.final();
}

}  // namespace checksum
