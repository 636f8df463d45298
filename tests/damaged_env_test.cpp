// Both environment copies damaged: nothing writes the built-in default over
// what they still hold; --show shows it, and the environment is mended from
// them (rebuilt entry by entry, or the default booting a named copy).
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.h"
#include "boot/boot.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

const char kRecorderMac[] = "00:11:22:33:44:55";

sim::InitOptions recorder() {
    sim::InitOptions o;
    o.env_overrides = {{"ethaddr", kRecorderMac}, {"sn", "SN0001"}};
    return o;
}

// One bit flipped in each copy, the first inside "bootargs": neither CRC
// holds, both copies still read.
void damage_both_copies(TestBoard &board) {
    flip_env_bit(board, 0, "ubi.mtd=fs1", 10, 0x01);           // fs1 -> fs0, still text
    flip_env_bit(board, 0x10000, "baudrate=115200", 9, 0x80);  // no longer text
}

const char kBootargs[] = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";

}  // namespace

TEST(DamagedEnvironment, NothingIsStoredOverIt) {
    TestBoard board(recorder());
    damage_both_copies(board);
    const auto before = board.flash(1);
    const std::vector<std::vector<std::string>> settings = {
        {"-N", "FOO"}, {"-E", "00:11:22:33:44:66"}, {"-D", "3"}, {"--eth0_ip", "10.0.0.9"}, {"--pri_file", "x"},
        {"-B", "1"}, {"--uboot_ver", "71.9.1.7"}, {"-C", "root=/dev/nfs"}, {"-S", "1"}, {"-S", "0"},
    };
    for (const auto &args : settings) {
        SCOPED_TRACE(args[0]);
        ProgramRun r = run_program(board.dir(), args);
        // -B finds no bootState to turn and stores nothing.
        if (args[0] != "-B") EXPECT_EQ(r.status, 255);
        if (args[0] != "-B") EXPECT_TRUE(has(r.err, "Both copies of the boot environment are damaged")) << r.err;
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
        EXPECT_EQ(board.flash(1), before);
    }
    // An installation ends as it did, with the run's code, and stores nothing.
    const std::string image = make_test_image(
        board, "i", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}});
    ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(r.status, 252) << r.err;
    EXPECT_EQ(board.flash(1), before);
    // The exported setters, the environment's and the chip-info record's.
    ASSERT_EQ(env_init(), 0);
    Captured c = capture_output([] {
        return (hs_setenv("a", "1") == -1) + (bv_setenv("a", "1") == -1) + (set_ptb_sn("FOO") == -1) +
               (bvchip_write("BVN117702H10EU000000S13155100010") == -1) + (set_switch_filesys(1) == -1);
    });
    EXPECT_EQ(c.result, 5) << c.err;
    EXPECT_EQ(board.flash(1), before);
    env_deinit();
}

TEST(DamagedEnvironment, ShowSaysWhatEachCopyStillHolds) {
    TestBoard board(recorder());
    damage_both_copies(board);
    ProgramRun r = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(r.out, "Both environment copies are damaged; what each still holds:\nCopy 0 at 0x0 (save counter "))
        << r.out;
    EXPECT_TRUE(has(r.out, "console=ttyAMA0,115200 ubi.mtd=fs0 root=")) << r.out;
    EXPECT_TRUE(has(r.out, "Copy 1 at 0x10000 (save counter ")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("\tbootargs=") + kBootargs + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("\tethaddr=") + kRecorderMac + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\t(the text stops making sense at offset 0x")) << r.out;
    r = run_program(board.dir(), {"--show", "--json"});
    EXPECT_TRUE(has(r.out, "\"damaged_copies\":[{\"offset\":0,\"save_counter\":")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("\"bootargs=") + kBootargs + "\"")) << r.out;
    // A healthy environment has no such section.
    TestBoard healthy;
    r = run_program(healthy.dir(), {"--show", "--json"});
    EXPECT_FALSE(has(r.out, "damaged_copies")) << r.out;
}

// The rebuild takes what both copies hold alike; where they differ it shows
// both and takes the copy named, or refuses.
TEST(DamagedEnvironment, TheRebuildRestoresRecordsAndBootLines) {
    TestBoard board(recorder());
    const auto intact = board.boot_env();
    damage_both_copies(board);
    const auto before = board.flash(1);
    ProgramRun r = run_program(board.dir(), {"--env_rebuild", "agreed"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.out, "bootargs differs:\n  copy 0 (0x0): bootargs=mem=1024M console=ttyAMA0,115200 ubi.mtd=fs0")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("  copy 1 (0x10000): bootargs=") + kBootargs + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "baudrate differs:\n  copy 0 (0x0): baudrate=115200\n  copy 1 (0x10000): (not readable)\n"))
        << r.out;
    EXPECT_TRUE(has(r.err, "Not rebuilt: 2 entries differ")) << r.err;
    EXPECT_TRUE(has(r.err, "rebuild environment faild.\n")) << r.err;
    EXPECT_EQ(board.flash(1), before);
    // Taking copy 0's boot line would not start: refused by the line rule.
    r = run_program(board.dir(), {"--env_rebuild", "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "bootargs names fs0: not a partition of this recorder")) << r.err;
    EXPECT_TRUE(has(r.err, "Not rebuilt: the rebuilt boot lines would not start the recorder")) << r.err;
    EXPECT_EQ(board.flash(1), before);
    // Each entry from the copy that holds it whole.
    r = run_program(board.dir(), {"--env_rebuild", "bootargs=1,baudrate=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    int chosen = -1;
    const auto mended = board.boot_env(&chosen);
    ASSERT_GE(chosen, 0);
    EXPECT_EQ(mended.vars, intact.vars);
    // Both copies hold it with good CRCs.
    const auto env = board.flash(1);
    EXPECT_TRUE(sim::decode_env_block(env.data()).crc_ok);
    EXPECT_TRUE(sim::decode_env_block(env.data() + 0x10000).crc_ok);
    // ... and the recorder installs and switches as before.
    const std::string image = make_test_image(
        board, "i", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}});
    r = run_program(board.dir(), {"-u", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2")) << r.err;
    r = run_program(board.dir(), {"-S", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("bootargs"), kBootargs);
    // An environment that is not damaged has nothing to mend.
    r = run_program(board.dir(), {"--env_rebuild", "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "The boot environment is not damaged")) << r.err;
}

TEST(DamagedEnvironment, TheDefaultBootsTheNamedCopy) {
    TestBoard board(recorder());
    write_startable_copy(board, 2);
    damage_both_copies(board);
    ProgramRun r = run_program(board.dir(), {"--env_default", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto env = board.boot_env();
    EXPECT_EQ(env.get("bootargs"), "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs");
    EXPECT_EQ(env.get("bootcmd"), "nand read 0x82000000 ker2 0x600000; bootm 0x82000000");
    EXPECT_EQ(env.get("bootdelay"), "5");
    EXPECT_EQ(env.get("baudrate"), "115200");

    // Without a readable boot command, the console is the way back.
    TestBoard lost(recorder());
    flip_env_bit(lost, 0, "bootcmd=nand", 9, 0x80);
    flip_env_bit(lost, 0x10000, "bootcmd=nand", 9, 0x80);
    const auto before = lost.flash(1);
    r = run_program(lost.dir(), {"--env_default", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "the way back is the boot loader's console")) << r.err;
    EXPECT_EQ(lost.flash(1), before);
    r = run_program(lost.dir(), {"--env_default", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lost.flash(1), before);
}

// Copies never saved (erased, as from the factory) hold nothing to lose:
// the default and the setting are written, as always.
TEST(DamagedEnvironment, ErasedCopiesAreWrittenAsBefore) {
    TestBoard board;
    board.write_flash(1, std::vector<uint8_t>(board.flash(1).size(), 0xFF));
    ProgramRun r = run_program(board.dir(), {"-N", "FOO", "-E", kRecorderMac});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Warning: Bad CRC, using default environment\n")) << r.err;
    const auto env = board.boot_env();
    EXPECT_EQ(env.get("sn"), "FOO");
    EXPECT_EQ(env.get("ethaddr"), kRecorderMac);
    EXPECT_EQ(env.get("bootdelay"), "5");
}
