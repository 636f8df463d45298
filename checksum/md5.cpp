// MD5 after RFC 1321, on the exported 88-byte context.
#include <cstdint>
#include <cstring>

#include "checksum/checksum.h"

namespace {

// c comes from kShift, 4 to 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Folds one 64-byte block into the four state words: sixteen little-endian message words, four
// rounds of sixteen steps, each round with its own mixing function and word order g, then the
// results added onto the previous state.
void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The second round takes words stepping by five; e.g. i = 17 gives (85 + 1) & 15 = 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        // Rotates the four registers so that each step's new value lands in b.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" {

void MD5Init(struct MD5Context *ctx) {
    if (!ctx) return;
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
}

void MD5Update(struct MD5Context *ctx, const unsigned char *data, unsigned int len) {
    if (!ctx || !data) return;  // no bytes to add
    // The bytes already waiting in ctx->in: the byte count modulo 64, taken from the bit count
    // before this call.
    uint32_t used = (ctx->bits[0] >> 3) & 0x3F;
    // Adds len * 8 to the 64-bit bit count: a wrap of the low word carries one into the high word,
    // and len >> 29 supplies the bits of len * 8 above 32.
    uint32_t low = ctx->bits[0] + (uint32_t(len) << 3);
    if (low < ctx->bits[0]) ctx->bits[1]++;
    ctx->bits[0] = low;
    ctx->bits[1] += uint32_t(len) >> 29;
    if (len == 0) return;  // `data` may be null then

    // A partial block is topped up first; if even that does not fill it, the bytes just wait.
    if (used) {
        uint32_t room = 64 - used;
        if (len < room) {
            memcpy(ctx->in + used, data, len);
            return;
        }
        memcpy(ctx->in + used, data, room);
        transform(ctx->buf, ctx->in);
        data += room;
        len -= room;
    }
    while (len >= 64) {
        transform(ctx->buf, data);
        data += 64;
        len -= 64;
    }
    // Keeps the tail, under 64 bytes, for the next call or MD5Final.
    memcpy(ctx->in, data, len);
}

void MD5Final(unsigned char digest[16], struct MD5Context *ctx) {
    if (!digest || !ctx) return;
    // The length is taken before padding, so the padding does not count in it.
    unsigned char length[8];
    store_le32(length, ctx->bits[0]);
    store_le32(length + 4, ctx->bits[1]);
    uint32_t used = (ctx->bits[0] >> 3) & 0x3F;
    static const unsigned char kPadding[64] = {0x80};
    // Pads to 56 mod 64 so the 8 length bytes end a block: used = 60 gives pad 60 (120 bytes),
    // then 128 with the length, two blocks.
    uint32_t pad = used < 56 ? 56 - used : 120 - used;
    MD5Update(ctx, kPadding, pad);
    MD5Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->buf[i]);
    // Clears the context, so it must be started again with MD5Init before reuse.
    memset(ctx, 0, sizeof(*ctx));
}

void md5(const unsigned char *data, unsigned int len, unsigned char digest[16]) {
    // No bytes at all are the empty message; bytes that are not there, nothing.
    if (!digest || (!data && len)) return;
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(digest, &ctx);
}

}  // extern "C"
