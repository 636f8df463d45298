// A boot line held twice in the environment: the boot loader takes the last
// entry, so nothing that reads the first may install, switch or store the
// lines; --show shows both, and --env_rebuild NAME=first|last keeps one.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "env/env.h"
#include "ptb/ptb.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

const char kKer1[] = "nand read 0x82000000 ker1 0x600000; bootm 0x82000000";
const char kKer2[] = "nand read 0x82000000 ker2 0x600000; bootm 0x82000000";
const char kFs1[] = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
const char kFs2[] = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs";

// The board's environment with a second entry of `line` appended, naming
// copy 2; `crc_ok` false leaves both copies failing their CRC.
sim::EnvVars plant_second(TestBoard &board, const std::string &line, bool crc_ok = true) {
    sim::EnvVars vars = board.boot_env().vars;
    vars.emplace_back(line, line == "bootcmd" ? kKer2 : kFs2);
    auto a = sim::encode_env_block(vars, 2), b = sim::encode_env_block(vars, 1);
    if (!crc_ok) a[0] ^= 1, b[0] ^= 1;
    board.write_env_copies(a, b);
    return vars;
}

std::vector<std::vector<uint8_t>> all_flash(const TestBoard &board) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 10; ++i) out.push_back(board.flash(i));
    return out;
}

std::string image_for(TestBoard &board) {
    return make_test_image(board, "i",
                           {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}});
}

}  // namespace

// Every installation refuses with -4, every switch and line setting with
// -1, before anything is written; the line names the doubled entry.
TEST(DoubledBootLines, NothingInstallsSwitchesOrStoresTheLines) {
    for (const std::string line : {"bootcmd", "bootargs"}) {
        SCOPED_TRACE(line);
        TestBoard board;
        write_startable_copy(board, 2);
        const std::string image = image_for(board);
        plant_second(board, line);
        const auto before = all_flash(board);
        const std::string named = line + " appears 2 times in the boot environment";
        const std::vector<std::vector<std::string>> runs = {
            {"-u", image}, {"-e", "-u", image}, {"--dry-run", "-u", image}, {"-S", "0"}, {"-S", "2"},
            {"-C", kFs1},
        };
        for (const auto &args : runs) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            ProgramRun r = run_program(board.dir(), args);
            EXPECT_EQ(r.status, args.back() == image ? 252 : 255) << r.err;
            EXPECT_TRUE(has(r.err, named)) << r.err;
            EXPECT_EQ(all_flash(board), before);
            EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
        }
        ASSERT_EQ(env_init(), 0);
        Captured c = capture_output([] {
            ptb_snapshot snap;
            get_env_mtd_table(&snap);
            snprintf(snap.bootcmd, sizeof snap.bootcmd, "%s", kKer2);
            return (set_env_boot(0) == -1) + (set_switch_filesys(2) == -1) + (set_cmdline_memory(256) == -1) +
                   (set_ptb_cmdline(kFs1) == -1) + (set_env_cmdline(&snap) == -1);
        });
        EXPECT_EQ(c.result, 5) << c.err;
        EXPECT_TRUE(has(c.err, named)) << c.err;
        EXPECT_EQ(all_flash(board), before);
        EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");
        env_deinit();
    }
}

TEST(DoubledBootLines, ShowShowsBothEntries) {
    TestBoard board;
    plant_second(board, "bootcmd");
    ProgramRun r = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(r.out, std::string("\nbootcmd=") + kKer1 + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, std::string("\nbootcmd=") + kKer2 + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "next boot: unknown")) << r.out;
    EXPECT_FALSE(has(r.out, "(current)")) << r.out;
    r = run_program(board.dir(), {"--show", "--json"});
    EXPECT_EQ(json_query(r.out, "d[\"doubled_boot_lines\"], d[\"next_boot\"]"),
              std::string("{'bootcmd': ['") + kKer1 + "', '" + kKer2 + "']} None");
}

// The way out from an environment whose CRC holds: the entry named is
// kept, nothing else changes, and the recorder installs again.
TEST(DoubledBootLines, TheRebuildKeepsTheEntryNamedFromAnIntactEnvironment) {
    TestBoard board;
    write_startable_copy(board, 2);
    sim::EnvVars vars = plant_second(board, "bootcmd");
    const auto before = board.flash(1);
    for (const char *choice : {"agreed", "1", "bootargs=last", "bootcmd=middle"}) {
        ProgramRun r = run_program(board.dir(), {"--env_rebuild", choice});
        EXPECT_EQ(r.status, 255) << choice;
        EXPECT_EQ(board.flash(1), before) << choice;
    }
    ProgramRun r = run_program(board.dir(), {"--env_rebuild", "agreed"});
    EXPECT_TRUE(has(r.out, std::string("bootcmd appears 2 times:\n  first: bootcmd=") + kKer1 + "\n  last: bootcmd=" +
                               kKer2 + "\n"))
        << r.out;
    EXPECT_TRUE(has(r.err, "Not rebuilt: name the entry to keep")) << r.err;

    r = run_program(board.dir(), {"--env_rebuild", "bootcmd=last"});
    ASSERT_EQ(r.status, 0) << r.err;
    vars.erase(vars.begin() + 1);  // the first bootcmd, second in the board's list
    EXPECT_EQ(board.boot_env().vars, vars);
    r = run_program(board.dir(), {"-u", image_for(board)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("bootcmd"), kKer1);

    // The first, of a doubled kernel line.
    TestBoard other;
    vars = plant_second(other, "bootargs");
    r = run_program(other.dir(), {"--env_rebuild", "bootargs=first"});
    ASSERT_EQ(r.status, 0) << r.err;
    vars.pop_back();
    EXPECT_EQ(other.boot_env().vars, vars);
}

// Damaged copies holding a doubled line: the rebuild asks which entry to
// keep, then rebuilds as before with one entry of each name.
TEST(DoubledBootLines, TheRebuildKeepsTheEntryNamedFromDamagedCopies) {
    TestBoard board;
    sim::EnvVars vars = plant_second(board, "bootcmd", false);
    const auto before = board.flash(1);
    ProgramRun r = run_program(board.dir(), {"--env_rebuild", "agreed"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.out, "bootcmd appears 2 times in copy 0 (0x0):\n")) << r.out;
    EXPECT_TRUE(has(r.err, "Not rebuilt: a boot line is held more than once in a copy")) << r.err;
    EXPECT_EQ(board.flash(1), before);
    r = run_program(board.dir(), {"--env_rebuild", "bootcmd=first"});
    ASSERT_EQ(r.status, 0) << r.err;
    int chosen = -1;
    const auto mended = board.boot_env(&chosen);
    ASSERT_GE(chosen, 0);
    vars.pop_back();
    EXPECT_EQ(mended.vars, vars);
}

// The compatibility check goes by the copy in use, and a confirmation by
// the copies the next boot starts: neither is known while a line is
// doubled, so an installation the check would refuse still ends -4, and
// nothing is confirmed.
TEST(DoubledBootLines, NeitherTheCompatibilityCheckNorAConfirmationReadsTheFirstEntry) {
    TestBoard board;
    const std::string other_platform =
        make_test_image(board, "o", {{0, {3000, v(72, 9, 1, 5)}}, {1, {9000, v(72, 9, 0, 20)}}, {2, {20000, v(72, 9, 0, 20)}}});
    plant_second(board, "bootargs");
    ProgramRun r = run_program(board.dir(), {"-u", other_platform});
    EXPECT_EQ(r.status, 252) << r.err;
    EXPECT_TRUE(has(r.err, "bootargs")) << r.err;
    r = run_program(board.dir(), {"--confirm"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(has(r.err, "bootargs appears 2 times in the boot environment")) << r.err;
}
