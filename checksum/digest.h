// A payload's digest: BLAKE2b with a 32-byte output (libsodium's generic
// hash). The pass that checks an image's signature takes one for every
// payload, and a writer takes one of exactly the bytes it programs, so a
// payload changed in the image file after its check is caught before its
// copy is recorded or switched to. Not part of the C API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace checksum {

constexpr size_t kDigestSize = 32;

struct Digest {
    uint8_t bytes[kDigestSize] = {};
    bool operator==(const Digest &other) const { return memcmp(bytes, other.bytes, kDigestSize) == 0; }
    bool operator!=(const Digest &other) const { return !(*this == other); }
};

// A running digest: feed the bytes in order, then take the result once.
// A copy goes on on its own: the NAND writer keeps the digest of the blocks
// that stayed and runs a copy over the block it writes, dropped when that
// block fails and its bytes go to the next one.
class Blake2b {
public:
    Blake2b();
    void update(const void *bytes, size_t count);
    Digest final();

private:
    alignas(64) unsigned char state_[384];  // crypto_generichash_state
};

// The digest of `count` bytes at once.
Digest blake2b(const void *bytes, size_t count);

}  // namespace checksum
