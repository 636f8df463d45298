// Boot settings on the simulated recorder.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "env/env.h"
#include "tests/image_helpers.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// According to the rows, index 1 names copy 1 outright. Index 0 flips the file system and the
// kernel each on its own, so fs2 with ker1 becomes fs1 with ker2, and a line without ubi.mtd is
// replaced whole by the model's default line on fs2.
TEST(BootSwitch, DigitsFollowTheIndexAndTheBoardReboots) {
    struct Case {
        const char *bootargs, *bootcmd;
        unsigned index;
        const char *want_args, *want_cmd, *line;
    } cases[] = {
        {"ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs", "read ker1", 0,
         "ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs", "read ker2", "\tFilesys will switch to fs2 after reboot!\n"},
        {"ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs", "read ker1", 1,
         "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs", "read ker1", "\tFilesys will switch to fs1 after reboot!\n"},
        {"ubi.mtd=fs2 root=ubi0:rootfs rootfstype=ubifs", "read ker1", 0,
         "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs", "read ker2", "\tFilesys will switch to fs1 after reboot!\n"},
        {"root=/dev/nfs", "read ker1", 0,
         "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs", "read ker2",
         "\tFilesys will switch to fs2 after reboot!\n"},
        {"root=/dev/nfs", "read ker2", 1,
         "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs", "read ker1",
         "\tFilesys will switch to fs1 after reboot!\n"},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.env_overrides = {{"bootargs", c.bootargs}, {"bootcmd", c.bootcmd}};
        TestBoard board(o);
        // The rows switch to either copy, so both copies are written startable before each switch.
        write_startable_copy(board, 1);
        write_startable_copy(board, 2);
        ASSERT_EQ(env_init(), 0);
        CaptureStdout();
        EXPECT_EQ(set_switch_filesys(c.index), 0);
        EXPECT_EQ(GetCapturedStdout(), c.line);
        auto env = board.boot_env();
        EXPECT_EQ(env.get("bootargs"), c.want_args);
        EXPECT_EQ(env.get("bootcmd"), c.want_cmd);
        // A successful switch leaves exactly one reboot in the log and 3,000,000 µs, that is 3 s,
        // of simulated sleep.
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
        EXPECT_EQ(board.os().slept_us(), 3000000u);
        env_deinit();
    }
    // On the BVN4166 the replacement line carries mem=2048M and an extra vmalloc=1024M instead of
    // the 1024M line used above.
    sim::InitOptions o4166;
    o4166.model_line = "BVN4166";
    o4166.env_overrides = {{"bootargs", "root=/dev/nfs"}};
    TestBoard board(o4166);
    write_startable_copy(board, 2);
    ASSERT_EQ(env_init(), 0);
    CaptureStdout();
    set_switch_filesys(0);
    GetCapturedStdout();
    EXPECT_EQ(board.boot_env().get("bootargs"),
              "mem=2048M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs vmalloc=1024M");
    CaptureStderr();
    // Both 3 and unsigned(-1), which is 4294967295, are refused, with one message per call on
    // stderr.
    EXPECT_EQ(set_switch_filesys(3), -1);
    EXPECT_EQ(set_switch_filesys(unsigned(-1)), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Unknown fs index, please choose 1 or 2\nUnknown fs index, please choose 1 or 2\n");
    // The log still holds the single reboot from the valid switch, so refused indexes do not
    // reboot.
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "reboot\n");
    env_deinit();
    // A switch that is not stored does not reboot and fails: without a
    // kernel copy in the boot command, and when the environment cannot be
    // written.
    sim::InitOptions none;
    // A boot command of "bootm" names neither ker1 nor ker2, so there is no kernel to switch.
    none.env_overrides = {{"bootcmd", "bootm"}};
    TestBoard plain(none);
    ASSERT_EQ(env_init(), 0);
    // The save counter is taken beforehand to show that the failed switch wrote nothing.
    auto counter = plain.boot_env().counter;
    CaptureStderr();
    EXPECT_EQ(set_switch_filesys(0), -1);
    EXPECT_EQ(GetCapturedStderr(), "Can't find kernel partition!\n");
    EXPECT_EQ(plain.boot_env().counter, counter);
    EXPECT_EQ(read_host_file(plain.dir() + "/reboot.log"), "");
    env_deinit();
    TestBoard unwritable;
    write_startable_copy(unwritable, 2);
    // Writes to mtd1, where the environment is saved, fail; the switch must then leave bootargs on
    // fs1 and must not reboot.
    unwritable.set_conf("IO_ERROR", "mtd1:write");
    ASSERT_EQ(env_init(), 0);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(set_switch_filesys(0), -1);
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_TRUE(has(unwritable.boot_env().get("bootargs"), "ubi.mtd=fs1"));
    EXPECT_EQ(read_host_file(unwritable.dir() + "/reboot.log"), "");
    env_deinit();
}

TEST(BootSettings, StateDelayMemoryAndUbootVersion) {
    sim::InitOptions o;
    o.env_overrides = {
        {"bootState", "None"}, {"bootargs", "mem=128M console=ttyAMA0 root=/dev/nfs"}, {"uboot", ""}, {"ver", ""}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    // Setting 1 stores "Done" and setting 0 stores "None". Repeating a value leaves the save
    // counter alone, so an unchanged value is not written again.
    EXPECT_EQ(set_boot_state(1), 0);
    EXPECT_EQ(board.boot_env().get("bootState"), "Done");
    auto counter = board.boot_env().counter;
    EXPECT_EQ(set_boot_state(1), 0);
    EXPECT_EQ(board.boot_env().counter, counter);  // nothing to change
    EXPECT_EQ(set_boot_state(0), 0);
    EXPECT_EQ(board.boot_env().get("bootState"), "None");
    // 0 and 255 are the two ends of the unsigned char range, and each is stored as decimal text.
    for (int delay : {0, 255}) {
        EXPECT_EQ(set_ptb_bootdelay((unsigned char)delay), 0);
        EXPECT_EQ(board.boot_env().get("bootdelay"), std::to_string(delay));
    }
    EXPECT_EQ(set_cmdline_memory(256), 0);
    EXPECT_EQ(board.boot_env().get("bootargs"), "mem=256M console=ttyAMA0 root=/dev/nfs");
    // Only the mem= word is rewritten. A request of 7 is stored as 128M, while 148 is kept as
    // given.
    EXPECT_EQ(set_cmdline_memory(7), 0);
    EXPECT_EQ(board.boot_env().get("bootargs"), "mem=128M console=ttyAMA0 root=/dev/nfs");
    EXPECT_EQ(set_cmdline_memory(148), 0);
    EXPECT_EQ(board.boot_env().get("bootargs"), "mem=148M console=ttyAMA0 root=/dev/nfs");
    // No "uboot" record: one is created under the table's name.
    EXPECT_EQ(set_ptb_uboot_version("9.1.2.3"), 0);
    EXPECT_EQ(board.boot_env().get("uboot"), "name:uboot\tver:0x09010203\tsize:0\tdate:0x00000000 ");
    // Text that is not four numbers of the form xx.xx.xx.xx is refused and
    // nothing is saved.
    counter = board.boot_env().counter;
    // The refused texts have too few parts, letters, nothing at all, trailing text or a space, a
    // sign, a three-digit part, an empty part, or five parts.
    for (const char *text : {"9.1.2", "banana", "", "9.1.2.3x", "9.1.2.3 ", "-9.1.2.3", "9.1.2.345", "9..2.3", "9.1.2.3.4"}) {
        CaptureStdout();
        EXPECT_EQ(set_ptb_uboot_version(text), -1) << text;
        EXPECT_EQ(GetCapturedStdout(), "uboot version format invalid, eg: xx.xx.xx.xx\n") << text;
    }
    EXPECT_EQ(set_ptb_uboot_version(nullptr), -1);
    EXPECT_EQ(board.boot_env().get("uboot"), "name:uboot\tver:0x09010203\tsize:0\tdate:0x00000000 ");
    // The counter is unchanged after all the refusals, so none of them saved anything.
    EXPECT_EQ(board.boot_env().counter, counter);
    EXPECT_EQ(set_ptb_uboot_version("71.9.0.12"), 0);
    EXPECT_TRUE(has(board.boot_env().get("uboot"), "ver:0x4709000c"));
    counter = board.boot_env().counter;
    // These three setters report success, yet the counter does not move, so they store nothing in
    // this environment.
    EXPECT_EQ(set_ptb_autoboot(1), 0);
    EXPECT_EQ(set_ptb_autodownload(1), 0);
    EXPECT_EQ(set_ptb_pri_addr(0x1000), 0);
    EXPECT_EQ(board.boot_env().counter, counter);
    env_deinit();

    sim::InitOptions nomem;
    nomem.env_overrides = {{"bootargs", "console=ttyAMA0"}, {"bootState", ""}};
    TestBoard other(nomem);
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(set_boot_state(1), 0);  // no variable: nothing to do
    CaptureStderr();
    // The boot line has no mem= word to rewrite, so the call fails with -1.
    EXPECT_EQ(set_cmdline_memory(256), -1);
    EXPECT_EQ(GetCapturedStderr(), "unknow memory of env!\n");
    env_deinit();
}

TEST(BootSettings, EverySettingFailsInOrderWithoutAnEnvironment) {
    TestBoard board;
    // This override makes env_init fail, so every setter below runs without a loaded environment.
    board.set_conf("TYPE_OVERRIDE", "mtd1:2");
    CaptureStderr();
    EXPECT_EQ(env_init(), -1);
    auto before = board.flash(1);
    EXPECT_NE(set_ptb_sn("x"), 0);
    EXPECT_NE(set_ptb_cmdline("x"), 0);
    EXPECT_NE(set_ptb_bootdelay(3), 0);
    EXPECT_NE(set_ptb_eth_mac(0, "x"), 0);
    EXPECT_NE(set_ptb_uboot_version("1.2.3.4"), 0);
    EXPECT_NE(set_cmdline_memory(256), 0);
    GetCapturedStderr();
    // Environment flash is byte-identical, so none of the failing setters wrote anything.
    EXPECT_EQ(board.flash(1), before);
}

// A boot line longer than a snapshot holds would be stored back cut short
// (its "root=" lost): the switch and the memory change store nothing.
TEST(BootSwitch, ALineTooLongForTheSnapshotIsNeverStoredCut) {
    // The line is 33 + 485 + 49 = 567 characters, over the 511 a boot line may hold.
    const std::string long_args = "mem=1024M console=ttyAMA0,115200 " + std::string(485, 'q') +
                                  " ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
    ASSERT_EQ(long_args.size(), 567u);
    sim::InitOptions o;
    o.env_overrides = {{"bootargs", long_args}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    auto before = board.flash(1);
    CaptureStderr();
    // The switch's return value is not checked here; only its message and the untouched flash are.
    set_switch_filesys(0);
    EXPECT_EQ(set_cmdline_memory(256), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "bootargs is 567 characters long, more than the 511 a boot line may have; nothing stored\n"
              "bootargs is 567 characters long, more than the 511 a boot line may have; nothing stored\n");
    EXPECT_EQ(board.flash(1), before);
    EXPECT_EQ(board.boot_env().get("bootargs"), long_args);
    env_deinit();
}
