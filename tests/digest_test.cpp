#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checksum/digest.h"
#include "tests/test_board.h"

namespace {

std::string hex(const checksum::Digest &d) {
    std::string s;
    char b[3];
    for (uint8_t byte : d.bytes) {
        snprintf(b, sizeof b, "%02x", byte);
        s += b;
    }
    return s;
}

}  // namespace

TEST(Blake2b, KnownDigestsOf32Bytes) {
    EXPECT_EQ(hex(checksum::blake2b("", 0)), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_EQ(hex(checksum::blake2b("abc", 3)), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// The NAND writer feeds a page at a time, and runs a copy over each block
// so that a block written again leaves no trace in the digest.
TEST(Blake2b, PiecesAndCopiesGiveTheDigestOfTheBytesFedInOrder) {
    const std::vector<uint8_t> bytes = random_bytes(3 * 2048 + 100, 4);
    const checksum::Digest whole = checksum::blake2b(bytes.data(), bytes.size());

    checksum::Blake2b pages;
    for (size_t at = 0; at < bytes.size(); at += 2048)
        pages.update(bytes.data() + at, std::min<size_t>(2048, bytes.size() - at));
    EXPECT_EQ(pages.final(), whole);

    checksum::Blake2b kept;
    kept.update(bytes.data(), 2048);
    checksum::Blake2b dropped = kept;  // a block that fails
    dropped.update(bytes.data() + 2048, 2048);
    checksum::Blake2b again = kept;  // the same bytes on the next block
    again.update(bytes.data() + 2048, bytes.size() - 2048);
    EXPECT_EQ(again.final(), whole);
    dropped.update(bytes.data() + 2048, bytes.size() - 2048);
    EXPECT_NE(dropped.final(), whole);
}
