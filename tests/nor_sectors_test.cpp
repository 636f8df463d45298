// SPI NOR work that changes nothing is not done: an environment save
// erases only the sectors that hold bytes and programs only the bytes that
// are not 0xFF; a boot loader installed again leaves its sectors alone. The
// read-backs and the guarantees under a power cut stay as they were.
#include <gtest/gtest.h>

#include "env/env.h"
#include "flash/flash.h"
#include "sim/env_fixture.h"
#include "tests/image_helpers.h"

namespace {

std::vector<std::pair<std::string, std::string>> nor(uint32_t sector) {
    return {{"NOR_ERASE", std::to_string(sector)}};
}

}  // namespace

// After a save, each copy holds its text, 0xFF up to the save counter, and
// a CRC over all of it; a save costs the sectors that hold bytes.
TEST(NorEnvironment, ASaveErasesOnlySectorsThatHoldBytes) {
    struct Case {
        uint32_t sector;
        uint64_t erased_per_save;  // both copies
    } cases[] = {{0x10000, 2}, {0x1000, 4}};
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.conf = nor(c.sector);
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        ASSERT_EQ(hs_setenv("bootdelay", "3"), 0);  // the first save clears the stale bytes
        const auto first = board.os().flash_timing();
        ASSERT_EQ(hs_setenv("bootdelay", "4"), 0);
        const auto second = board.os().flash_timing();
        EXPECT_EQ(second.nor_sectors_erased - first.nor_sectors_erased, c.erased_per_save) << c.sector;
        EXPECT_LT(second.nor_bytes_programmed - first.nor_bytes_programmed, 2u * 4096) << c.sector;
        auto part = board.flash(1);
        for (int copy = 0; copy < 2; ++copy) {
            const uint8_t *block = part.data() + copy * sim::kEnvBlockSize;
            auto decoded = sim::decode_env_block(block);
            EXPECT_TRUE(decoded.crc_ok) << c.sector << " copy " << copy;
            EXPECT_EQ(decoded.get("bootdelay"), "4");
            size_t end = 4;
            while (!(block[end] == 0 && block[end + 1] == 0)) ++end;
            for (size_t i = end + 2; i < sim::kEnvBlockSize - 1; ++i)
                ASSERT_EQ(block[i], 0xFF) << c.sector << " copy " << copy << " byte " << i;
        }
        env_deinit();
        ASSERT_EQ(env_init(), 0);
        EXPECT_STREQ(bv_getenv("bootdelay"), "4");
        env_deinit();
    }
}

// A power cut at any flash operation of a save on 4 KiB sectors leaves the
// old or the new environment, as on 64 KiB ones.
TEST(NorEnvironment, APowerCutInASaveOnSmallSectorsLeavesTheOldOrTheNew) {
    long ops;
    {
        sim::InitOptions o;
        o.conf = nor(0x1000);
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        const long before = board.os().flash_operations();
        ASSERT_EQ(hs_setenv("bootdelay", "7"), 0);
        ops = board.os().flash_operations() - before;
        env_deinit();
    }
    ASSERT_GT(ops, 0);
    for (long cut = 1; cut <= ops; ++cut) {
        sim::InitOptions o;
        o.conf = nor(0x1000);
        TestBoard board(o);
        const std::string old = board.boot_env().get("bootdelay");
        board.set_conf("POWER_CUT_AFTER", std::to_string(cut));
        ASSERT_EQ(env_init(), 0);
        hs_setenv("bootdelay", "7");
        env_deinit();
        board.set_conf("POWER_CUT_AFTER", "");
        int chosen;
        const std::string seen = board.boot_env(&chosen).get("bootdelay");
        ASSERT_NE(chosen, -1) << "no valid copy after a cut at " << cut;
        EXPECT_TRUE(seen == old || seen == "7") << cut << ": " << seen;
        ASSERT_EQ(env_init(), 0);
        EXPECT_EQ(std::string(bv_getenv("bootdelay")), seen) << cut;
        env_deinit();
    }
}

// The boot loader written again: every sector already holds its bytes, so
// nothing is erased or programmed, and it is still read back and recorded.
// A change in one sector costs that sector alone.
TEST(NorBootLoader, SectorsThatHoldTheNewBytesAreLeftAlone) {
    for (uint32_t sector : {0x10000u, 0x1000u}) {
        sim::InitOptions o;
        o.conf = nor(sector);
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "b", {{0, {70000}}});
        upfw_header hdr;
        ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
        write_job job{};
        snprintf(job.dev, sizeof job.dev, "/dev/mtd0");
        // Under no partition's name: the data is written and read back, and
        // no record is stored, so the environment's own saves stay out of
        // what is counted.
        snprintf(job.name, sizeof job.name, "nosuch");
        job.offset = hdr.entry[0].offset;
        job.size = hdr.entry[0].size;
        job.ver = 0x47090105;
        auto write = [&] {
            auto w = capture_output([&] { return spi_flash_write_file(image.c_str(), &job); });
            EXPECT_EQ(w.err, "Not valid image, exit without update ptb!\n");
            return w;
        };
        write();
        const uint64_t sectors = (job.size + sector - 1) / sector;
        auto before = board.os().flash_timing();
        write();
        auto after = board.os().flash_timing();
        EXPECT_EQ(after.nor_sectors_erased, before.nor_sectors_erased) << sector;
        EXPECT_EQ(after.nor_bytes_programmed, before.nor_bytes_programmed) << sector;

        // One byte of the payload changes, in the second sector.
        std::string bytes = read_host_file(image);
        bytes[job.offset + sector + 5] ^= 0x5A;
        write_host_file(image, bytes);
        before = board.os().flash_timing();
        write();
        after = board.os().flash_timing();
        EXPECT_EQ(after.nor_sectors_erased - before.nor_sectors_erased, 1u) << sector;
        EXPECT_EQ(after.nor_bytes_programmed - before.nor_bytes_programmed,
                  std::min<uint64_t>(sector, job.size - sector)) << sector;
        auto chip = board.flash(0);
        EXPECT_EQ(std::string(chip.begin(), chip.begin() + job.size), bytes.substr(job.offset, job.size)) << sector;
        EXPECT_GT(sectors, 1u);
        env_deinit();
    }
}
