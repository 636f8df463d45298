/*
 * Checks that keep_crc32 restores a buffer's CRC-32 after other bytes were changed, that it can
 * reach arbitrary wanted values, and that it refuses fix positions whose four bytes would not fit.
 * Each table case builds seeded random bytes, records their CRC, flips chosen bytes, calls
 * keep_crc32 with the recorded CRC, then recomputes the CRC and compares every byte outside the
 * four fix bytes with a snapshot taken before the call.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "checksum/checksum.h"
#include "tests/crc_forge.h"
#include "tests/test_board.h"

namespace {

// One forging case: a buffer of `length` random bytes whose four bytes at `fix_at` are rewritten;
// an empty `changed` with a length over 64 means the 64 bytes just before `fix_at` are flipped.
struct ForgeCase {
    const char *what;
    size_t length;
    size_t fix_at;
    std::vector<size_t> changed;  // bytes flipped before the fix
};

}  // namespace

TEST(KeepCrc32, ChangedBytesKeepTheCrcAndOnlyTheFourFixBytesMoveAgain) {
    const ForgeCase cases[] = {
        {"the fix is the whole buffer", 4, 0, {}},
        {"fix first, changes after it", 300, 0, {4, 100, 299}},
        {"fix last, changes before it", 300, 296, {0, 1, 150}},
        {"fix in the middle, changes on both sides", 4096, 2048, {0, 2047, 2052, 4095}},
        {"64 bytes changed in a block, fix right after", 2048, 1088, {}},
        {"a long buffer that takes the CRC's interleaved path", 70000, 12345, {5, 69999}},
    };
    for (const ForgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The seed is length plus fix_at, so each case gets its own bytes and reruns see the same
        // ones.
        std::vector<unsigned char> bytes = random_bytes(c.length, unsigned(c.length + c.fix_at));
        const uint32_t crc = crc32(0, bytes.data(), unsigned(bytes.size()));
        std::vector<size_t> changed = c.changed;
        // Example: length 2048 and fix_at 1088 flip bytes 1024 to 1087; the 4-byte case is not
        // over 64, so nothing is flipped and only the fix is exercised.
        if (changed.empty() && c.length > 64)
            for (size_t i = 0; i < 64; ++i) changed.push_back(c.fix_at - 64 + i);
        for (size_t at : changed) bytes[at] ^= 0x5A;
        // Snapshot after the flips, so the loop below sees any byte moved by keep_crc32 outside
        // its four bytes.
        const std::vector<unsigned char> before_fix = bytes;

        keep_crc32(bytes.data(), bytes.size(), c.fix_at, crc);

        EXPECT_EQ(crc32(0, bytes.data(), unsigned(bytes.size())), crc);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i >= c.fix_at && i < c.fix_at + 4) continue;
            ASSERT_EQ(bytes[i], before_fix[i]) << "byte " << i;
        }
    }
}

TEST(KeepCrc32, ReachesAnyWantedCrc) {
    std::vector<unsigned char> bytes = random_bytes(512, 3);
    // The one buffer is reused, so each call starts from the bytes the previous call left.
    for (uint32_t wanted : {0u, 0xFFFFFFFFu, 0xCBF43926u, 0x80000001u}) {
        keep_crc32(bytes.data(), bytes.size(), 100, wanted);
        EXPECT_EQ(crc32(0, bytes.data(), unsigned(bytes.size())), wanted);
    }
}

TEST(KeepCrc32, RefusesFixBytesOutsideTheBuffer) {
    std::vector<unsigned char> bytes(16, 0);
    // 13 + 4 passes 16, length 3 holds no four bytes, 17 lies past the end, and size_t(-2) is
    // caught by the fix_at > length test before length - fix_at could wrap.
    EXPECT_THROW(keep_crc32(bytes.data(), bytes.size(), 13, 0), std::invalid_argument);
    EXPECT_THROW(keep_crc32(bytes.data(), 3, 0, 0), std::invalid_argument);
    EXPECT_THROW(keep_crc32(bytes.data(), bytes.size(), 17, 0), std::invalid_argument);
    EXPECT_THROW(keep_crc32(bytes.data(), bytes.size(), size_t(-2), 0), std::invalid_argument);
}
