// When a NAND block is retired: only after it failed a torture of its own,
// and only once a later block of the same partition was written in the same
// run, so that a fault of the whole chip or its driver marks nothing. Every
// retired block is reported; the room a UBI image needs is counted before
// the first erase; a copy an installation did not finish is shown as torn.
#include <gtest/gtest.h>

#include <set>

#include "engine/engine.h"
#include "env/env.h"
#include "ptb/records.h"
#include "sim/boot_images.h"
#include "tests/image_helpers.h"
#include "tests/program.h"
#include "upfw/opened_image.h"

namespace {

constexpr uint32_t kBlock = 0x20000, kPage = 2048;

// A root that is not UBI (none is attached), so the bytes land as given.
const char kSquashfsRoot[] = "mem=1024M console=ttyAMA0,115200 mtdroot=fs1 rootfstype=squashfs";

}  // namespace

// A fault that every block of the copy shows (a controller that refuses
// every program, every erase) is the chip's: the run fails with the file
// system's code and a line that names the fault, nothing is marked bad,
// the lines still boot the old copies; once the fault is gone the next
// installation goes through.
TEST(Retire, AFaultOfTheWholeChipMarksNothing) {
    struct Case {
        const char *key, *value, *line;
    } cases[] = {
        {"IO_ERROR", "mtd6:write",
         "every program of fs2 fails with Input/output error; no block was marked bad; the boot lines still name "
         "ker1 and fs1\n"},
        {"ERASE_FAIL", "mtd6",
         "every erase of fs2 fails with Input/output error; no block was marked bad; the boot lines still name ker1 "
         "and fs1\n"},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.env_overrides = {{"bootargs", kSquashfsRoot}};
        TestBoard board(o);
        const std::string image =
            image_with(board, "f", startable_kernel(kPage, 4), random_bytes(3 * kBlock, 9));
        board.set_conf(c.key, c.value);
        ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
        EXPECT_EQ(r.status, -9 & 0xFF) << c.key << r.err;
        EXPECT_TRUE(has(r.err, c.line)) << c.key << ": " << r.err;
        EXPECT_FALSE(has(r.err, "retired")) << r.err;
        EXPECT_EQ(marked_bad_blocks(board), std::set<std::string>{}) << c.key;
        EXPECT_TRUE(has(board.boot_env().get("bootargs"), "=fs1")) << c.key;

        board.set_conf(c.key, "");
        r = run_program(board.dir(), {"-e", "-u", image});
        EXPECT_EQ(r.status, 0) << c.key << ": " << r.err;
        EXPECT_TRUE(has(board.boot_env().get("bootargs"), "=fs2")) << c.key;
    }
}

// One worn block among good ones: it alone is retired, with its line, in
// the JSON line's entry and in the C result; --show lists it from the chip.
TEST(Retire, OneWornBlockAmongGoodOnesIsTheOnlyOneRetired) {
    sim::InitOptions o;
    o.env_overrides = {{"bootargs", kSquashfsRoot}};
    o.conf = {{"WORN_PAGES", "mtd6:0x20800"}};
    TestBoard board(o);
    const auto fs = random_bytes(3 * kBlock, 11);
    const std::string image = image_with(board, "w", startable_kernel(kPage, 4), fs);
    ProgramRun r = run_program(board.dir(), {"-e", "-u", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "fs2: block at 0x20000 retired: program failed (Input/output error), torture failed\n"))
        << r.err;
    EXPECT_TRUE(has(r.out, "\"partition\":\"fs2\",\"bytes\":393216,\"retired\":[131072]}")) << r.out;
    EXPECT_TRUE(has(r.out, "\"partition\":\"ker2\",\"bytes\":2048}")) << r.out;
    EXPECT_EQ(marked_bad_blocks(board), std::set<std::string>{"mtd6:1"});
    auto chip = board.flash(6);
    std::vector<uint8_t> landed(chip.begin(), chip.begin() + kBlock);
    landed.insert(landed.end(), chip.begin() + 2 * kBlock, chip.begin() + 4 * kBlock);
    EXPECT_EQ(landed, fs);

    ProgramRun show = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(show.out, "Bad blocks: logo 0, ker1 0, ker2 0, fs1 0, fs2 1")) << show.out;
    ProgramRun json = run_program(board.dir(), {"--show", "--json"});
    EXPECT_TRUE(has(json.out, "{\"partition\":\"fs2\",\"count\":1,\"offsets\":[131072]}")) << json.out;

    // The same through the library: the count and offset of the entry.
    ASSERT_EQ(env_init(), 0);
    board.set_conf("WORN_PAGES", "mtd5:0x40000");
    upfw_install_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    auto c = capture_output([&] { return UPFW_install(image.c_str(), UPFW_INSTALL_SKIP_COMPATIBILITY, &result); });
    ASSERT_EQ(c.result, 0) << c.err;
    ASSERT_EQ(result.written_count, 2u);
    EXPECT_STREQ(result.written[1].partition, "fs1");
    EXPECT_EQ(result.retired[0], 0u);
    EXPECT_EQ(result.retired[1], 1u);
    EXPECT_EQ(result.retired_at[1][0], 2 * kBlock);
    env_deinit();
}

// The partition's last block has no later block to vouch for the chip; one
// that fails there after the payload's blocks were written and verified is
// its own fault: retired, and the installation goes on.
TEST(Retire, AFailingLastBlockIsRetiredAfterTheDataWasVerified) {
    sim::InitOptions o;
    o.env_overrides = {{"bootargs", kSquashfsRoot}};
    o.conf = {{"ERASE_FAIL", "mtd6:15"}};
    TestBoard board(o);
    const std::string image = image_with(board, "l", startable_kernel(kPage, 4), random_bytes(3 * kBlock, 12));
    ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "fs2: block at 0x1e0000 retired: erase failed")) << r.err;
    EXPECT_EQ(marked_bad_blocks(board), std::set<std::string>{"mtd6:15"});
    // The recorder installs as before after it.
    ProgramRun again = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(again.status, 0) << again.err;
}

// The flips policy: a block that failed once (an ECC step that failed on a
// disturbed page) and whose page needs a corrected bit on every read passes
// its torture, since correctable bits alone never retire a block; it takes
// its data after all.
TEST(Retire, CorrectableBitsDoNotFailATorture) {
    sim::InitOptions o;
    o.conf = {{"ECC_FAILED", "mtd6:0x20800:1"}, {"ECC_CORRECTED", "mtd6:0x20800"}};
    o.env_overrides = {{"bootargs", kSquashfsRoot}};
    TestBoard board(o);
    const auto fs = random_bytes(3 * kBlock, 12);
    const std::string image = image_with(board, "s", startable_kernel(kPage, 4), fs);
    ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "fs2: block at 0x20000 passed its torture after ECC could not correct its read-back; "
                           "used again\n"))
        << r.err;
    EXPECT_EQ(marked_bad_blocks(board), std::set<std::string>{});
    auto chip = board.flash(6);
    EXPECT_EQ(std::vector<uint8_t>(chip.begin(), chip.begin() + 3 * kBlock), fs);
}

// A power cut in the middle of a torture: nothing is marked, and the copy
// is torn as any cut write leaves it (the lines still boot the old pair).
TEST(Retire, APowerCutDuringATortureMarksNothing) {
    sim::InitOptions o;
    o.conf = {{"WORN_PAGES", "mtd6:0x20800"}};
    o.env_overrides = {{"bootargs", kSquashfsRoot}};
    TestBoard board(o);
    const std::string image = image_with(board, "p", startable_kernel(kPage, 4), random_bytes(3 * kBlock, 13));
    // Where the torture of block 1 begins: its second erase.
    long torture_starts = 0;
    int erases = 0;
    board.os().on_erase([&](int device, uint32_t start) {
        if (device == 6 && start == kBlock && ++erases == 2) torture_starts = board.os().flash_operations();
    });
    ASSERT_EQ(env_init(), 0);
    auto first = capture_output([&] { return UPFW_run_update(image.c_str()); });
    env_deinit();
    board.os().on_erase(nullptr);
    ASSERT_EQ(first.result, 0) << first.err;
    ASSERT_GT(torture_starts, 0);

    TestBoard cut(o);
    cut.set_conf("POWER_CUT_AFTER", std::to_string(torture_starts + 5));
    const std::string again = image_with(cut, "p", startable_kernel(kPage, 4), random_bytes(3 * kBlock, 13));
    ASSERT_EQ(env_init(), 0);
    capture_output([&] { return UPFW_run_update(again.c_str()); });
    env_deinit();
    cut.set_conf("POWER_CUT_AFTER", "");
    EXPECT_EQ(marked_bad_blocks(cut), std::set<std::string>{});
    EXPECT_TRUE(has(cut.boot_env().get("bootargs"), "=fs1"));
    ProgramRun show = run_program(cut.dir(), {"--show"});
    EXPECT_TRUE(has(show.out, "fs2:(being written: an update did not finish; not started)\n")) << show.out;
}

// A UBI image counts as UBI counts it: with one bad block, fs2 has 15 good
// blocks, and an image whose volume reserves 12 needs 16. Refused with the
// file system's code before the first erase, saying both numbers.
TEST(Retire, TheRoomAUbiImageNeedsIsCountedBeforeTheFirstErase) {
    sim::InitOptions o;
    o.conf = {{"BAD_BLOCKS", "mtd6:1"}};
    TestBoard board(o);
    sim::UbiSpec shape;
    shape.volume_lebs = 12;
    const std::string image = image_with(board, "u", startable_kernel(kPage, 4), sim::make_ubi_image(shape));
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 10; ++i) before.push_back(board.flash(i));
    ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(r.status, -9 & 0xFF) << r.err;
    EXPECT_TRUE(has(r.err, "its UBI image needs 16 good erase blocks, fs2 has 15 (1 bad)")) << r.err;
    EXPECT_FALSE(has(r.out, "Update ker2 partition")) << r.out;
    for (int i = 0; i < 10; ++i)
        if (i != 1) EXPECT_EQ(board.flash(i), before[i]) << "mtd" << i;

    // Without the bad block it fits, with nothing to spare for blocks that
    // go bad: said, not refused.
    board.set_conf("BAD_BLOCKS", "");
    r = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Warning: fs2 has 16 good erase blocks, 0 more than its UBI image needs")) << r.err;
}

// A copy an installation did not finish: --show and --show --json show it
// as torn; --version passes over it as before.
TEST(Retire, ATornCopyIsShown) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const int indices[2] = {ptb::part_index("ker2"), ptb::part_index("fs2")};
    ASSERT_EQ(ptb::mark_being_written(indices, 2), 0);
    env_deinit();
    ProgramRun show = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(show.out, "ker2:(being written: an update did not finish; not started)\n"
                              "fs1:(current)\n"))
        << show.out;
    EXPECT_TRUE(has(show.out, "fs2:(being written: an update did not finish; not started)\n")) << show.out;
    ProgramRun json = run_program(board.dir(), {"--show", "--json"});
    EXPECT_TRUE(has(json.out, "{\"name\":\"fs2\",\"version\":\"0.0.0.0\",\"version_word\":0,\"size\":0,"
                              "\"date\":\"0/0/0\",\"date_word\":0,\"mark\":\"being_written\"}"))
        << json.out;
    ProgramRun version = run_program(board.dir(), {"--version"});
    EXPECT_FALSE(has(version.out, "fs2")) << version.out;
}
