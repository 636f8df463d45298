// Partition records and the two boot lines.
#include <gtest/gtest.h>

#include <cstring>

#include "env/env.h"
#include "lock/lock.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "tests/test_board.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

void load_env(TestBoard &board, const sim::EnvVars &vars) {
    // Both environment copies get the same variables and differ only in the counter passed to
    // encode_env_block (1 for the first, 0 for the second). This lets env_init pick a copy by its
    // counter.
    board.write_env_copies(sim::encode_env_block(vars, 1), sim::encode_env_block(vars, 0));
    // Because this is an ASSERT inside a void helper, a failure ends only the helper and the
    // calling test keeps running.
    ASSERT_EQ(env_init(), 0);
}

// The trailing blank is part of the record text. The round trip at the end of the first test
// expects it back unchanged.
const std::string kFs1Text = "name:fs1\tver:0x47090013\tsize:52428800\tdate:0x07e80111 ";

}  // namespace

TEST(PtbLoad, RecordsAndLinesFromTheEnvironment) {
    TestBoard board;
    load_env(board, {{"fs1", kFs1Text},
                     {"ker1", "name:ker1\tver:zz"},
                     {"logo", "name:logo ver:0x00000001size:5"},
                     {"bootargs", "console=ttyAMA0 ubi.mtd=fs1"},
                     {"uboot", "name:uboot\tver:0x47090104\tsize:1\tdate:0x2 "}});
    ptb_snapshot snap;
    // Filling with 0x5A makes any field the loader leaves unwritten show up. The checks on part[4]
    // and bootcmd therefore prove the loader clears rows and lines that have no variable.
    memset(&snap, 0x5A, sizeof snap);
    ASSERT_EQ(get_env_mtd_table(&snap), 0);
    EXPECT_STREQ(snap.part[5].name, "fs1");
    EXPECT_EQ(snap.part[5].size, 52428800u);
    EXPECT_EQ(snap.part[5].ver, 0x47090013u);
    EXPECT_EQ(snap.part[5].date, 0x07E80111u);
    // "ver:zz" fails the hex field, so parsing stops there: the name is kept and ver, like every
    // later field, stays 0.
    EXPECT_STREQ(snap.part[3].name, "ker1");  // stops at the first mismatch
    EXPECT_EQ(snap.part[3].ver, 0u);
    // In "ver:0x00000001size:5" the hex read stops at 's', so ver is 1 and the following size
    // field still matches.
    EXPECT_EQ(snap.part[2].ver, 1u);
    EXPECT_EQ(snap.part[2].size, 5u);  // a TAB of the format matches no white space too
    // No variable names this row, so it comes back with an empty name and zero size.
    EXPECT_STREQ(snap.part[4].name, "");
    EXPECT_EQ(snap.part[4].size, 0u);
    EXPECT_STREQ(snap.bootargs, "console=ttyAMA0 ubi.mtd=fs1");
    EXPECT_STREQ(snap.bootcmd, "");
    // Storing a record gives back the same text, trailing blank included.
    ASSERT_EQ(set_env_partition(&snap.part[5]), 0);
    // Storing fs1's row writes text equal to kFs1Text, trailing blank included.
    EXPECT_EQ(board.boot_env().get("fs1"), kFs1Text);
    env_deinit();
}

TEST(PtbLoad, BootLoaderVersionFallsBackToVerAndIsStored) {
    struct Case {
        const char *uboot;  // record text, or null for none
        const char *ver;
        uint32_t want;
        bool stored;
    } cases[] = {
        {"name:uboot\tver:0x00000000\tsize:1\tdate:0x1 ", "U-Boot 71.1.2.27 x", 0x4701021B, true},
        {nullptr, "U-Boot (71.9.0.4)", 0x47090004, true},  // created under the table's name
        {"name:uboot\tver:0x07010213\tsize:1\tdate:0x1 ", "71.1.2.27", 0x07010213, false},
        {"name:uboot\tver:0x07010013\tsize:1\tdate:0x1 ", "71.1.2.27", 0x4701021B, true},
        {nullptr, "no version here", 0, false},
    };
    // Each case uses a fresh board. The rows read: a zero record version takes the parsed "ver"
    // text; a missing record is created; a usable record version is left alone; text with no
    // version gives 0.
    for (const auto &c : cases) {
        TestBoard board;
        sim::EnvVars vars = {{"ver", c.ver}};
        if (c.uboot) vars.emplace_back("uboot", c.uboot);
        load_env(board, vars);
        ptb_snapshot snap;
        // Without the lock the fix-up is read but not stored ...
        CaptureStdout();
        // Stdout is captured only to keep whatever the fix-up prints out of the test log.
        get_env_mtd_table(&snap);
        GetCapturedStdout();
        EXPECT_EQ(snap.part[0].ver, c.want) << c.ver;
        bool found;
        // The uboot variable is unchanged after a read: absent stays absent (""), and a planted
        // record keeps its text.
        EXPECT_EQ(board.boot_env().get("uboot", &found), c.uboot ? c.uboot : "");
        // ... nor with it: reading changes nothing. The next save of a run
        // that changes the recorder carries it.
        ASSERT_EQ(upfw_lock(), 0);
        CaptureStdout();
        get_env_mtd_table(&snap);
        GetCapturedStdout();
        EXPECT_EQ(board.boot_env().get("uboot", &found), c.uboot ? c.uboot : "");
        CaptureStdout();
        // A save made under the lock carries the fix-up, and this setting gives one such save.
        EXPECT_EQ(hs_setenv("bootdelay", "2"), 0);
        GetCapturedStdout();
        upfw_unlock();
        std::string stored = board.boot_env().get("uboot", &found);
        if (c.stored) {
            char want[32];
            // Builds the expected field with eight hex digits, e.g. 0x4701021B becomes
            // "ver:0x4701021b".
            snprintf(want, sizeof want, "ver:0x%08x", c.want);
            EXPECT_NE(stored.find(want), std::string::npos) << stored;
            // The first 11 characters are "name:uboot\t", so a record created from nothing is
            // stored under the table's name.
            EXPECT_EQ(stored.substr(0, 11), "name:uboot\t");
        } else {
            // When nothing is stored, the variable exists exactly when a record was planted.
            EXPECT_EQ(found, c.uboot != nullptr);
        }
        env_deinit();
    }
}

TEST(PtbStore, AllRecordsNamelessRecordsAndPartNames) {
    TestBoard board;
    load_env(board, {{"ker1", "name:ker1\tver:0x1\tsize:2\tdate:0x3 "}, {"fs1", kFs1Text}});
    ptb_snapshot snap;
    get_env_mtd_table(&snap);
    auto counter = board.boot_env().counter;
    ASSERT_EQ(set_env_mtd_table(&snap), 0);
    // Each save advances the counter by 2, wrapping as uint8_t, so +4 means the two named rows
    // were saved and the nameless ones were skipped.
    EXPECT_EQ(board.boot_env().counter, uint8_t(counter + 4));  // exactly two stores
    // Only ker1 and fs1 exist afterwards, so nameless rows create no variables.
    EXPECT_EQ(board.boot_env().vars.size(), 2u);
    CaptureStderr();
    EXPECT_EQ(set_env_partition(&snap.part[4]), -1);  // no name: nothing stored
    EXPECT_NE(GetCapturedStderr(), "");
    EXPECT_EQ(board.boot_env().vars.size(), 2u);
    // "keep" shows whether a refused call leaves the buffer as it was.
    char out[8] = "keep";
    EXPECT_EQ(get_part_name(9, out), 0);
    EXPECT_STREQ(out, "rsd");
    // Only indices 0 through 9 are rows; 10 and -1 return -1 and leave out holding "rsd".
    EXPECT_EQ(get_part_name(10, out), -1);
    EXPECT_EQ(get_part_name(-1, out), -1);
    EXPECT_STREQ(out, "rsd");
    env_deinit();
}

TEST(PtbVersionText, ParsesFourFieldsOfTwoDigits) {
    struct Case {
        const char *text;
        uint32_t want;
        bool message;
    } cases[] = {{"7.1.2.27", 0x0701021B, false}, {"71.1.2.27", 0x4701021B, false},
                 {" 9.1.2.3 tail", 0x09010203, false}, {"7.1.2", 0, true}, {"123.1.2.3", 0, true}};
    for (const auto &c : cases) {
        CaptureStdout();
        EXPECT_EQ(ptb::parse_version_text(c.text), c.want) << c.text;
        EXPECT_EQ(GetCapturedStdout(), c.message ? "uboot version format invalid, eg: xx.xx.xx.xx\n" : "");
    }
}

TEST(BootLines, TheCopiesTheLinesNameAndNothingElse) {
    using L = ptb::BootLines;
    struct Case {
        const char *what, *bootargs, *bootcmd;
        L::Named kernel, filesys;
        bool nfs;
        const char *current;  // the partitions named, blank-separated
    } cases[] = {
        {"the usual pair", "mem=1024M ubi.mtd=fs1 root=ubi0:rootfs", "nand read 0x82000000 ker1 0x600000; bootm",
         L::Copy1, L::Copy1, false, "ker1 fs1"},
        {"partition list after the copy", "ubi.mtd=fs1 mtdparts=hinand:1M(uboot),32M(fs1),32M(fs2)",
         "nand read 0x82000000 ker2", L::Copy2, L::Copy1, false, "ker2 fs1"},
        {"partition list before the copy", "mtdparts=hinand:4M(ker1),4M(ker2),32M(fs1),32M(fs2) ubi.mtd=fs2",
         "nand read 0x82000000 ker1", L::Copy1, L::Copy2, false, "ker1 fs2"},
        {"both names: the first counts", "ubi.mtd=fs2 rootfs_alt=fs1", "nand read ker2; nand read ker1", L::Copy2,
         L::Copy2, false, "ker2 fs2"},
        {"root over NFS", "root=/dev/nfs nfsroot=${serverip}:${rootpath}", "bootp; bootm", L::None, L::None, true,
         ""},
        {"digits it does not know", "ubi.mtd=fs3", "kernel=ker1", L::Unknown, L::Unknown, false, ""},
        {"no lines", "", "", L::None, L::None, false, ""},
    };
    for (const auto &c : cases) {
        // The lines are classified once at construction, and every query below reads that result.
        const L lines(c.bootargs, c.bootcmd);
        EXPECT_EQ(lines.kernel(), c.kernel) << c.what;
        EXPECT_EQ(lines.filesys(), c.filesys) << c.what;
        EXPECT_EQ(lines.nfs(), c.nfs) << c.what;
        std::string current;
        // Walks every table name and keeps those the lines name, in table order, joined by blanks.
        for (const char *name : g_part_str)
            if (lines.names(name)) current += (current.empty() ? "" : " ") + std::string(name);
        EXPECT_EQ(current, c.current) << c.what;
    }
}

TEST(PtbCmdline, LongLinesAreCutAndBothLinesGoOutInOneSave) {
    TestBoard board;
    std::string long_line(600, 'x');
    load_env(board, {{"bootargs", long_line}, {"bootcmd", "nand read ker1"}});
    ptb_snapshot snap;
    get_env_mtd_table(&snap);
    // A 600-character bootargs is cut to 511 characters when loaded.
    EXPECT_EQ(strlen(snap.bootargs), 511u);
    strcpy(snap.bootargs, "ubi.mtd=fs2");
    strcpy(snap.bootcmd, "nand read ker2");
    auto counter = board.boot_env().counter;
    ASSERT_EQ(set_env_cmdline(&snap), 0);
    auto env = board.boot_env();
    // +2 is one save, so bootargs and bootcmd went out together.
    EXPECT_EQ(env.counter, uint8_t(counter + 2));  // one save
    EXPECT_EQ(env.get("bootargs"), "ubi.mtd=fs2");
    EXPECT_EQ(env.get("bootcmd"), "nand read ker2");
    snap.bootargs[0] = snap.bootcmd[0] = '\0';
    EXPECT_EQ(set_env_cmdline(&snap), 0);
    // With both lines empty there is nothing to store, and the counter does not move.
    EXPECT_EQ(board.boot_env().counter, uint8_t(counter + 2));  // nothing to store
    env_deinit();
}

TEST(PtbCmdline, APowerCutNeverSplitsTheKernelFromItsFileSystem) {
    // The simulated power cut comes after write step 1, 2, 3 or 4, one step per run.
    for (long cut = 1; cut <= 4; ++cut) {
        TestBoard board;
        ASSERT_EQ(env_init(), 0);
        board.set_conf("POWER_CUT_AFTER", std::to_string(cut));
        ptb_snapshot snap;
        get_env_mtd_table(&snap);
        // The default lines must name fs1 and ker1; index 3 of "=fs1" and of "ker1" is the digit
        // changed to 2.
        char *fs = strstr(snap.bootargs, "=fs1");
        char *ker = strstr(snap.bootcmd, "ker1");
        ASSERT_TRUE(fs && ker);
        fs[3] = '2';
        ker[3] = '2';
        set_env_cmdline(&snap);
        env_deinit();
        // The cut is cleared before reading back, so reading the flash is not itself cut.
        board.set_conf("POWER_CUT_AFTER", "");
        auto env = board.boot_env();
        bool new_fs = env.get("bootargs").find("=fs2") != std::string::npos;
        bool new_ker = env.get("bootcmd").find("ker2") != std::string::npos;
        // After any cut, bootargs and bootcmd both name copy 2 or both still name copy 1.
        EXPECT_EQ(new_fs, new_ker) << "cut at " << cut;
    }
}
