/*
 * Tests the CRC-32 and MD5 routines from checksum.h. crc32 and crc32_no_comp are checked against a
 * bytewise table reference over many lengths, alignments and split points, and against zlib's
 * crc32_z when HAVE_ZLIB is set. MD5 is checked against fixed digests, against piecewise updates
 * with the context cleared afterwards, and against the md5sum tool.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "tests/test_board.h"

#ifdef HAVE_ZLIB
// zlib's own entry point; its crc32 has the same name as ours.
extern "C" unsigned long crc32_z(unsigned long crc, const unsigned char *buf, size_t len);
#endif

namespace {

// Reference CRC using one table lookup per byte. Inverting before and after lets the crc argument
// be a finished CRC from an earlier call, so calls chain.
uint32_t bytewise_crc(uint32_t crc, const unsigned char *p, size_t n) {
    crc = ~crc;
    while (n--) crc = crc32_tab[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Lowercase hex, two digits per byte; b holds two digits plus the terminator that snprintf writes.
std::string hex(const unsigned char *d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5_hex(const std::string &text) {
    unsigned char digest[16];
    md5(reinterpret_cast<const unsigned char *>(text.data()), unsigned(text.size()), digest);
    return hex(digest, 16);
}

}  // namespace

TEST(Crc32, TableAndCheckValues) {
    EXPECT_EQ(crc32_tab[0], 0u);
    EXPECT_EQ(crc32_tab[1], 0x77073096u);
    EXPECT_EQ(crc32_tab[255], 0x2D02EF8Du);
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc32(0, check, 9), 0xCBF43926u);
    // A zero length leaves the seed unchanged, so seed 0 gives 0.
    EXPECT_EQ(crc32(0, check, 0), 0u);
    EXPECT_EQ(crc32_wd(0, check, 9, 3), 0xCBF43926u);
    // Without the inversions, an all-ones seed gives the complement of the standard check value.
    EXPECT_EQ(crc32_no_comp(0xFFFFFFFFu, check, 9), ~0xCBF43926u);
}

TEST(Crc32, MatchesBytewiseDefinitionForEveryLengthAlignmentAndSplit) {
    // The 64 spare bytes keep every offset up to 7, plus any tested length, inside the buffer.
    auto data = random_bytes(4096 + 64, 7);
    std::mt19937 gen(11);
    for (size_t len = 0; len < 300; ++len) {
        for (size_t align = 0; align < 8; ++align) {
            const unsigned char *p = data.data() + align;
            uint32_t want = bytewise_crc(0, p, len);
            ASSERT_EQ(crc32(0, p, unsigned(len)), want) << len << " " << align;
            // crc32_no_comp skips both inversions, so it equals the complement of the reference
            // run on the complemented seed.
            ASSERT_EQ(crc32_no_comp(0x1234u, p, unsigned(len)), ~bytewise_crc(~0x1234u, p, len));
            // split is in 0..len inclusive, so empty first and second halves both occur; no number
            // is drawn when len is 0.
            size_t split = len ? gen() % (len + 1) : 0;
            // Feeding the first CRC back as the seed for the rest must reproduce the whole-buffer
            // CRC.
            ASSERT_EQ(crc32(crc32(0, p, unsigned(split)), p + split, unsigned(len - split)), want);
        }
    }
    // Long buffers take the interleaved path.
    for (size_t len : {size_t(4095), size_t(4096), size_t(4097), size_t(4096 + 31), size_t(4100)}) {
        // These lengths sit just below, at and above 4096, tried at eight alignments with a
        // nonzero seed.
        for (size_t align = 0; align < 8; ++align) {
            const unsigned char *p = data.data() + align;
            ASSERT_EQ(crc32(0xABCDu, p, unsigned(len)), bytewise_crc(0xABCDu, p, len)) << len;
        }
    }
}

#ifdef HAVE_ZLIB
TEST(Crc32, AgreesWithZlibOnRandomBuffers) {
    std::mt19937 gen(3);
    auto data = random_bytes(1 << 20, 5);
    for (int round = 0; round < 200; ++round) {
        size_t off = gen() % 64;
        // off is below 64 and len below size minus off, so every range stays in the buffer.
        size_t len = gen() % (data.size() - off);
        size_t split = len ? gen() % len : 0;
        unsigned long want = crc32_z(0, data.data() + off, len);
        uint32_t got = crc32(0, data.data() + off, unsigned(split));
        got = crc32(got, data.data() + off + split, unsigned(len - split));
        ASSERT_EQ(got, uint32_t(want)) << "len " << len;
    }
}
#endif

TEST(Md5, Rfc1321Suite) {
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite) EXPECT_EQ(md5_hex(c.first), c.second) << c.first;
}

TEST(Md5, PiecewiseEqualsWholeAndContextIsClearedAfterFinal) {
    auto data = random_bytes(1000, 9);
    unsigned char whole[16], pieces[16];
    md5(data.data(), 1000, whole);
    MD5_CTX ctx;
    MD5Init(&ctx);
    // The pieces are 1, 62, 1, 1, 135 and 800 bytes, so updates end just before, on and after the
    // 64-byte block edge.
    size_t cuts[] = {0, 1, 63, 64, 65, 200, 1000};
    for (size_t i = 1; i < sizeof cuts / sizeof cuts[0]; ++i)
        MD5Update(&ctx, data.data() + cuts[i - 1], unsigned(cuts[i] - cuts[i - 1]));
    MD5Final(pieces, &ctx);
    EXPECT_EQ(hex(whole, 16), hex(pieces, 16));
    EXPECT_EQ(sizeof(MD5_CTX), 88u);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&ctx);
    // MD5Final must leave every byte of the context zero.
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(Md5, AgreesWithMd5sumOnRandomData) {
    if (::system("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no md5sum";
    char path[] = "/tmp/md5test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // 55 and 56 bytes straddle the point where the length no longer fits in the last padded block.
    for (size_t n : {size_t(0), size_t(55), size_t(56), size_t(64), size_t(100000)}) {
        auto data = random_bytes(n, uint32_t(n) + 1);
        write_host_file(path, std::string(data.begin(), data.end()));
        std::string cmd = std::string("md5sum ") + path;
        FILE *p = popen(cmd.c_str(), "r");
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        unsigned char digest[16];
        md5(data.data(), unsigned(n), digest);
        // md5sum prints the 32-digit hex digest first, followed by the file name.
        EXPECT_EQ(std::string(line, 32), hex(digest, 16)) << n;
    }
    unlink(path);
}
