// The command line is read whole before anything acts: a mistake anywhere
// on it stores nothing. Every setting, the switch, the mends and the
// confirmation are checked in order before the first is stored, and the
// dry run of each ends as the real run does and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/engine.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// One bit flipped in each environment copy: neither CRC holds, both still read.
void damage_both_copies(TestBoard &board) {
    for (uint32_t copy : {0u, 0x10000u}) flip_env_bit(board, copy, "bootdelay=", 10, 0x02);
}

}  // namespace

// A typo, a word where a number belongs or an empty serial number anywhere
// on the line: nothing stored, nothing switched, no reboot.
TEST(CommandLine, AMistakeAnywhereStoresNothing) {
    struct Case {
        std::vector<std::string> args;
        const char *line;  // on standard error
    } cases[] = {
        {{"-D", "9", "--dryrun"}, "unrecognized option '--dryrun'\nError: Unknow option\n"},
        {{"-S", "0", "--dryrun"}, "unrecognized option '--dryrun'\nError: Unknow option\n"},
        {{"-N", "SN-X", "-D"}, "option requires an argument -- 'D'\nError: Unknow option\n"},
        {{"-D", "4", "-B", "Done"}, "--bootState \"Done\" refused: not a number\nset boot state faild.\n"},
        {{"-N", ""}, "--sn \"\" refused: empty: a recorder is told apart by its serial number\nupdate sn faild.\n"},
        {{"-S", "1", "-D", "300"}, "--delay \"300\" refused: more than 255\n"},
        {{"-D", "4", "-E", "zz:11:22:33:44:55"}, "--eth0_mac \"zz:11:22:33:44:55\" refused"},
    };
    sim::InitOptions o;
    o.env_overrides = {{"bootState", "Done"}, {"sn", "SN-1"}};
    TestBoard board(o);
    write_startable_copy(board, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto before = board_files(board.dir());
        const ProgramRun r = run_program(board.dir(), c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        EXPECT_TRUE(board_files(board.dir()) == before);
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
    }
    EXPECT_EQ(board.boot_env().get("bootState"), "Done");
    EXPECT_EQ(board.boot_env().get("sn"), "SN-1");
    // Numbers as -D reads them.
    ProgramRun r = run_program(board.dir(), {"-B", "0x0", "--auto_dl", "010"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("bootState"), "None");
}

// Only a failure while the settings are stored (a save the flash refuses)
// can leave some of them undone: the lines say which were stored. A setting
// that changes nothing is not saved again.
TEST(CommandLine, AStoreThatFailsSaysWhatWasStored) {
    TestBoard board;
    board.set_conf("IO_ERROR", "mtd1:write");
    ProgramRun r = run_program(board.dir(), {"-N", "SN-2", "-D", "3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "update sn faild.\nStored: nothing\nNot stored: --sn --delay\n")) << r.err;
    board.set_conf("IO_ERROR", "");
    r = run_program(board.dir(), {"-N", "SN-2", "-D", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("sn"), "SN-2");
    EXPECT_EQ(board.boot_env().get("bootdelay"), "3");
    const auto env_before = board.flash(1);
    r = run_program(board.dir(), {"-D", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(board.flash(1) == env_before);
}

// The dry run of every setting, the switch, the mends and the confirmation
// ends with the real run's status, changes nothing, and says what it would
// store without a line that says it stored it.
TEST(DryRun, EverySettingAgreesWithTheRealRun) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        bool damaged = false;
        std::vector<std::string> setup = {};
        bool copy2_startable = true;
    };
    const std::string line = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
    const Case cases[] = {
        {"the boot state", {"-B", "1"}, 0},
        {"the serial number", {"-N", "SN-DRY"}, 0},
        {"the kernel command line", {"-C", line + " quiet"}, 0},
        {"a kernel command line naming an erased copy", {"-C", "console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs"}, 255,
         false, {}, false},
        {"the boot delay", {"-D", "0x10"}, 0},
        {"auto boot, auto download, the load address", {"--auto_boot", "1", "--auto_dl", "0", "--pri_addr", "0x100"}, 0},
        {"the boot file", {"--pri_file", "boot.bin"}, 0},
        {"the addresses", {"--serverip", "10.0.0.2", "--eth0_ip", "10.0.0.9", "--eth0_mask", "255.0.0.0",
                           "--eth0_gw", "10.0.0.1", "--wifi0_ip", "1.1.1.1", "--wifi0_mask", "255.255.0.0",
                           "--wifi0_gw", "1.1.0.1"}, 0},
        {"the MACs", {"-E", "00:11:22:33:44:55", "-W", "66:77:88:99:aa:bb"}, 0},
        {"the boot loader's version", {"--uboot_ver", "71.9.1.7"}, 0},
        {"a version that does not read", {"--uboot_ver", "1.2"}, 255},
        {"a switch to the other copy", {"-S", "0"}, 0},
        {"a switch to an erased copy", {"-S", "2"}, 255, false, {}, false},
        {"a switch then a setting", {"-S", "2", "-D", "5"}, 0},
        {"a setting on damaged copies", {"-D", "5"}, 255, true},
        {"the boot state on damaged copies", {"-B", "1"}, 255, true},
        {"a rebuild of damaged copies", {"--env_rebuild", "0"}, 0, true},
        {"the default of damaged copies", {"--env_default", "1"}, 0, true},
        {"a rebuild of an intact environment", {"--env_rebuild", "0"}, 255},
        {"a confirmation without keys", {"--confirm"}, 0},
        {"a confirmation while a switch waits for its boot", {"--confirm"}, 255, false, {"-S", "2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        if (c.copy2_startable) write_startable_copy(board, 2);
        if (!c.setup.empty()) ASSERT_EQ(run_program(board.dir(), c.setup).status, 0);
        if (c.damaged) damage_both_copies(board);
        std::vector<std::string> dry = c.args;
        dry.push_back("--dry-run");
        const auto before = board_files(board.dir());
        const std::string reboots = read_host_file(board.dir() + "/reboot.log");
        const ProgramRun d = run_program(board.dir(), dry);
        EXPECT_EQ(d.status, c.status) << d.out << d.err;
        EXPECT_TRUE(board_files(board.dir()) == before);
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), reboots);
        for (const char *claim : {"and saved", "was saved", "will switch", "the floor rose", "Confirmed"})
            EXPECT_FALSE(has(d.out + d.err, claim)) << claim << ":\n" << d.out << d.err;
        if (c.status == 0)
            EXPECT_TRUE(has(d.out, "Dry run: would ") &&
                        has(d.out, "Dry run: every setting was checked; nothing was stored\n"))
                << d.out;
        else
            EXPECT_TRUE(has(d.err, "Dry run: the run would end with -1; nothing was changed\n")) << d.err;
        const ProgramRun r = run_program(board.dir(), c.args);
        EXPECT_EQ(r.status, d.status) << r.out << r.err;
    }
}

// The C dry run says its verdict in the status and the cause; its message
// stays empty, as nothing was logged.
TEST(DryRun, TheCResultLogsNothing) {
    TestBoard board;
    const std::string image = make_test_image(
        board, "i", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}});
    upfw_install_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    Captured c = capture_output([&] { return UPFW_install(image.c_str(), UPFW_INSTALL_DRY_RUN, &result); });
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_STREQ(result.message, "");
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));
    c = capture_output([&] { return UPFW_install("/dev/shm/none.bin", UPFW_INSTALL_DRY_RUN, &result); });
    EXPECT_EQ(c.result, UPFW_MISMATCH);
    EXPECT_STREQ(result.message, "");
    EXPECT_STRNE(result.cause, "");
}

// The compatibility marker of a move from 7.x is a step of the run: it is
// written only once the installation's plan has been checked whole, never
// for an image the plan refuses, and never by a dry run.
TEST(Installation, TheMarkerComesAfterThePlanIsChecked) {
    sim::InitOptions o;
    o.env_overrides = {{"fs1", sim::record_text("fs1", v(71, 7, 0, 20), 1, 1)}};
    TestBoard board(o);
    const std::string too_big = make_test_image(
        board, "b", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {0x4000000, v(71, 9, 0, 20)}}});
    ProgramRun r = run_program(board.dir(), {"-u", too_big});
    EXPECT_EQ(r.status, 247) << r.err;  // -9: the file system does not fit fs2
    EXPECT_FALSE(board.exists("/mnt/nand/updb.cfg"));
    const std::string fits = make_test_image(
        board, "f", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}});
    r = run_program(board.dir(), {"-u", fits, "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Dry run: would write the compatibility marker /mnt/nand/updb.cfg\n")) << r.out;
    EXPECT_FALSE(board.exists("/mnt/nand/updb.cfg"));
    r = run_program(board.dir(), {"-u", fits});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(board.exists("/mnt/nand/updb.cfg"));
}

// Reports act in their place before the image actions when the line stores
// nothing: a refused image does not swallow the --show before it.
TEST(CommandLine, AReportBeforeARefusedImageStillShows) {
    TestBoard board;
    const ProgramRun r = run_program(board.dir(), {"--show", "-u", "/dev/shm/none.bin"});
    EXPECT_EQ(r.status, UPFW_MISMATCH & 0xFF);
    EXPECT_TRUE(has(r.out, "More details:")) << r.out;
    EXPECT_LT(r.out.find("More details:"), r.out.find("Begin update") == std::string::npos ? r.out.size()
                                                                                          : r.out.find("Begin update"));
}
