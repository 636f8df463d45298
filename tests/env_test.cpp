// The boot environment on flash: choosing a copy, saving byte-exact blocks,
// power cuts during saves, failed loads, the variable operations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "env/env.h"
#include "tests/test_board.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

const sim::EnvVars kVars = {{"bootdelay", "1"}, {"bootcmd", "run ker1"}, {"baudrate", "115200"}};

std::vector<uint8_t> block(const sim::EnvVars &vars, uint8_t counter) {
    return sim::encode_env_block(vars, counter);
}

std::vector<uint8_t> bad_block() {
    auto b = block({{"x", "1"}}, 3);
    b[10] ^= 0xFF;
    return b;
}

sim::DecodedEnv copy_on_flash(TestBoard &board, int copy) {
    auto part = board.flash(1);
    return sim::decode_env_block(part.data() + copy * sim::kEnvBlockSize);
}

std::string value_of(const char *name) {
    const char *v = hs_getenv(name);
    return v ? v : "<null>";
}

}  // namespace

TEST(EnvLoad, ChoosesTheCopyByCrcAndSaveCounter) {
    struct Case {
        int counter0, counter1;
        bool bad0, bad1;
        const char *want;
    } cases[] = {
        {5, 6, false, false, "copy1"}, {6, 5, false, false, "copy0"}, {7, 7, false, false, "copy0"},
        {255, 0, false, false, "copy1"}, {0, 255, false, false, "copy0"}, {9, 1, true, false, "copy1"},
        {1, 9, false, true, "copy0"},
    };
    TestBoard board;
    for (const auto &c : cases) {
        board.write_env_copies(c.bad0 ? bad_block() : block({{"which", "copy0"}}, uint8_t(c.counter0)),
                               c.bad1 ? bad_block() : block({{"which", "copy1"}}, uint8_t(c.counter1)));
        CaptureStderr();
        ASSERT_EQ(env_init(), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(value_of("which"), c.want) << c.counter0 << "/" << c.counter1;
    }
    env_deinit();
}

TEST(EnvLoad, BothCopiesBadGiveTheDefaultEnvironmentWithoutTouchingFlash) {
    TestBoard board;
    board.write_env_copies(bad_block(), bad_block());
    auto before = board.flash(1);
    CaptureStderr();
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(GetCapturedStderr(), "Warning: Bad CRC, using default environment\n");
    EXPECT_EQ(value_of("bootdelay"), "5");
    EXPECT_EQ(value_of("baudrate"), "115200");
    EXPECT_EQ(value_of("bootcmd").substr(0, 14), "bootp; setenv ");
    EXPECT_EQ(board.flash(1), before);
    // The copies still hold an entry that reads: the default is not saved
    // over them.
    CaptureStderr();
    EXPECT_EQ(hs_setenv("bootdelay", "3"), -1);
    EXPECT_TRUE(has(GetCapturedStderr(), "Both copies of the boot environment are damaged"));
    EXPECT_EQ(board.flash(1), before);
    env_deinit();
    // Copies never saved (erased) hold nothing to lose: the first save
    // writes the default text with the change.
    board.write_env_copies(std::vector<uint8_t>(sim::kEnvBlockSize, 0xFF),
                           std::vector<uint8_t>(sim::kEnvBlockSize, 0xFF));
    CaptureStderr();
    ASSERT_EQ(env_init(), 0);
    GetCapturedStderr();
    ASSERT_EQ(hs_setenv("bootdelay", "3"), 0);
    auto env = board.boot_env();
    ASSERT_EQ(env.vars.size(), 3u);
    EXPECT_EQ(env.vars[0].first, "bootcmd");
    EXPECT_EQ(env.vars[1].first, "baudrate");
    EXPECT_EQ(env.vars[2], (std::pair<std::string, std::string>("bootdelay", "3")));
    env_deinit();
}

TEST(EnvSave, WritesByteExactBlocksOtherCopyFirstWithRaisedCounters) {
    TestBoard board;
    board.write_env_copies(block(kVars, 9), block(kVars, 8));
    ASSERT_EQ(env_init(), 0);
    ASSERT_EQ(hs_setenv("bootdelay", "4"), 0);
    auto c0 = copy_on_flash(board, 0), c1 = copy_on_flash(board, 1);
    EXPECT_TRUE(c0.crc_ok);
    EXPECT_TRUE(c1.crc_ok);
    EXPECT_EQ(c1.counter, 10);
    EXPECT_EQ(c0.counter, 11);
    sim::EnvVars want = {{"bootcmd", "run ker1"}, {"baudrate", "115200"}, {"bootdelay", "4"}};
    EXPECT_EQ(c0.vars, want);
    EXPECT_EQ(c1.vars, want);
    // The product's block is exactly the fixture's encoding plus the stale
    // bytes the deletion left behind, all covered by the CRC.
    auto part = board.flash(1);
    std::vector<uint8_t> copy0(part.begin(), part.begin() + sim::kEnvBlockSize);
    EXPECT_EQ(sim::fixture_crc32(copy0.data() + 4, 0xFFFC),
              uint32_t(copy0[0] | copy0[1] << 8 | copy0[2] << 16 | uint32_t(copy0[3]) << 24));
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(value_of("bootdelay"), "4");
    env_deinit();
}

TEST(EnvSave, CounterWrapsAndTheCurrentCopyStaysChosen) {
    TestBoard board;
    board.write_env_copies(block(kVars, 254), block(kVars, 253));
    ASSERT_EQ(env_init(), 0);
    ASSERT_EQ(hs_setenv("a", "1"), 0);
    EXPECT_EQ(copy_on_flash(board, 1).counter, 255);
    EXPECT_EQ(copy_on_flash(board, 0).counter, 0);
    int chosen;
    board.boot_env(&chosen);
    EXPECT_EQ(chosen, 0);
    env_deinit();
}

TEST(EnvSave, APowerCutAtAnyPointLeavesExactlyTheOldOrTheNewEnvironment) {
    // Count the flash operations of two saves in a row, then cut at each.
    long ops_per_run;
    {
        TestBoard board;
        ASSERT_EQ(env_init(), 0);
        ASSERT_EQ(hs_setenv("bootdelay", "7"), 0);
        ASSERT_EQ(hs_setenv("ethaddr", "00:11:22:33:44:55"), 0);
        ops_per_run = board.os().flash_operations();
        env_deinit();
    }
    // Per save and copy: the erase of its one sector, then the text (with
    // the CRC before it) and the save counter programmed, the 0xFF between
    // them left as the erase left it.
    ASSERT_EQ(ops_per_run, 12);
    for (long cut = 1; cut <= ops_per_run; ++cut) {
        TestBoard board;
        auto original = board.boot_env().vars;
        board.set_conf("POWER_CUT_AFTER", std::to_string(cut));
        ASSERT_EQ(env_init(), 0);
        hs_setenv("bootdelay", "7");
        auto after_first = original;
        for (auto &v : after_first)
            if (v.first == "bootdelay") v.second = "7";
        // a set moves the variable to the end
        after_first.erase(std::find_if(after_first.begin(), after_first.end(),
                                       [](auto &v) { return v.first == "bootdelay"; }));
        after_first.emplace_back("bootdelay", "7");
        auto after_second = after_first;
        after_second.emplace_back("ethaddr", "00:11:22:33:44:55");
        hs_setenv("ethaddr", "00:11:22:33:44:55");
        env_deinit();
        board.set_conf("POWER_CUT_AFTER", "");
        int chosen;
        auto seen = board.boot_env(&chosen).vars;
        ASSERT_NE(chosen, -1) << "no valid copy after a cut at " << cut;
        if (cut <= ops_per_run / 2)
            EXPECT_TRUE(seen == original || seen == after_first) << cut;
        else
            EXPECT_TRUE(seen == after_first || seen == after_second) << cut;
        // and the product loads the same thing
        ASSERT_EQ(env_init(), 0);
        EXPECT_EQ(value_of("bootdelay"), cut <= ops_per_run / 2 && seen == original ? "1" : "7");
        env_deinit();
    }
}

TEST(EnvLoad, AShortReadOfThePartitionNamesItsCause) {
    TestBoard board;
    std::string parts = sim::BoardConfig::load(board.dir()).get("PARTITIONS");
    parts.replace(parts.find("env:0x20000"), 11, "env:0x18000");
    board.set_conf("PARTITIONS", parts);
    errno = ENOENT;  // what a call before may leave behind
    CaptureStderr();
    EXPECT_EQ(env_init(), -1);
    EXPECT_EQ(GetCapturedStderr(), "Read error on /dev/mtd1: unexpected end of the partition\n");
}

TEST(EnvLoad, AFailedLoadLeavesNothingToReadAndNothingIsSaved) {
    TestBoard board;
    // Before any load at all.
    EXPECT_EQ(hs_getenv("bootdelay"), nullptr);
    EXPECT_EQ(hs_setenv("bootdelay", "2"), -1);
    EXPECT_EQ(hs_printenv(), -1);
    EXPECT_EQ(bv_setenv("x", "1"), -1);
    auto before = board.flash(1);
    board.set_conf("TYPE_OVERRIDE", "mtd1:2");
    CaptureStderr();
    EXPECT_EQ(env_init(), -1);
    EXPECT_EQ(GetCapturedStderr(), "Unsupported flash type 2\n");
    EXPECT_EQ(hs_getenv("bootdelay"), nullptr);
    EXPECT_EQ(hs_setenv("bootdelay", "2"), -1);
    EXPECT_EQ(hs_printenv(), -1);
    EXPECT_EQ(board.flash(1), before);
    board.set_conf("TYPE_OVERRIDE", "");
    ASSERT_EQ(env_init(), 0);  // a later good load works again
    EXPECT_EQ(value_of("bootdelay"), "1");
    env_deinit();
    EXPECT_EQ(hs_getenv("bootdelay"), nullptr);
}

TEST(EnvVars, SetMovesToTheEndEmptyValuesAndStalePointers) {
    TestBoard board;
    board.write_env_copies(block(kVars, 1), block(kVars, 0));
    ASSERT_EQ(env_init(), 0);
    char *baud = hs_getenv("baudrate");
    ASSERT_EQ(hs_setenv("bootdelay", ""), 0);
    EXPECT_EQ(value_of("bootdelay"), "");
    EXPECT_STRNE(baud, "115200");  // the entries after the changed one moved
    EXPECT_EQ(hs_getenv("boot"), nullptr);
    EXPECT_EQ(hs_getenv("bootcmdx"), nullptr);
    CaptureStdout();
    EXPECT_EQ(hs_printenv(), 0);
    EXPECT_EQ(GetCapturedStdout(), "bootcmd=run ker1\nbaudrate=115200\nbootdelay=\n");
    env_deinit();
}

TEST(EnvVars, RoomIsCheckedExactlyAndAnOverflowLosesNothing) {
    TestBoard board;
    board.write_env_copies(block(kVars, 1), block(kVars, 0));
    ASSERT_EQ(env_init(), 0);
    // list: 3 entries + closing NUL; text area 65531 bytes
    size_t used = strlen("bootdelay=1") + strlen("bootcmd=run ker1") + strlen("baudrate=115200") + 3;
    // "big=" + value + NUL + closing NUL must end exactly at the last text byte
    std::string fits(65531 - used - 4 - 2, 'v');
    ASSERT_EQ(hs_setenv("big", fits.c_str()), 0);
    ASSERT_EQ(hs_setenv("big", (fits + "w").c_str()) , -1);
    EXPECT_EQ(value_of("big"), fits);  // replacing counts the room the old entry frees
    CaptureStderr();
    EXPECT_EQ(hs_setenv("bootcmd", "run ker1 and more"), -1);
    EXPECT_EQ(GetCapturedStderr(), "Error: environment overflow, \"bootcmd\" deleted\n");
    EXPECT_EQ(value_of("bootcmd"), "run ker1");
    // A later successful set keeps the first variable's old value on flash.
    ASSERT_EQ(hs_setenv("big", "small"), 0);
    ASSERT_EQ(hs_setenv("bootdelay", "9"), 0);
    EXPECT_EQ(board.boot_env().get("bootcmd"), "run ker1");
    env_deinit();
}

TEST(EnvVars, TextRunningIntoTheSaveCounterIsNotTerminated) {
    TestBoard board;
    auto b = block({}, 1);
    memset(b.data() + 4, 'a', 0xFFFF - 4);
    b[4 + 1] = '=';
    uint32_t crc = sim::fixture_crc32(b.data() + 4, 0xFFFC);
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(crc >> (8 * i));
    board.write_env_copies(b, b);
    ASSERT_EQ(env_init(), 0);
    CaptureStderr();
    EXPECT_EQ(hs_getenv("a"), nullptr);
    EXPECT_EQ(hs_printenv(), -1);
    errno = 0;
    EXPECT_EQ(hs_setenv("a", "1"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(GetCapturedStderr(), "## Error: environment not terminated\n"
                                       "## Error: environment not terminated\n"
                                       "## Error: environment not terminated\n");
    env_deinit();
}

TEST(EnvCommandLine, FwSetenvJoinsWordsProtectsSerialAndDeletes) {
    TestBoard board;
    board.write_env_copies(block(kVars, 1), block(kVars, 0));
    char p[] = "x", n1[] = "bootargs", a1[] = "a=1", a2[] = "b";
    char *set_args[] = {p, n1, a1, a2};
    ASSERT_EQ(fw_setenv(4, set_args), 0);
    EXPECT_EQ(board.boot_env().get("bootargs"), "a=1 b");
    char sn[] = "serial#", v[] = "123";
    char *serial[] = {p, sn, v};
    ASSERT_EQ(fw_setenv(3, serial), 0);
    CaptureStderr();
    errno = 0;
    EXPECT_EQ(fw_setenv(3, serial), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(GetCapturedStderr(), "Can't overwrite \"serial#\"\n");
    char *del[] = {p, n1};
    auto counter_before = board.boot_env().counter;
    ASSERT_EQ(fw_setenv(2, del), 0);
    bool found;
    board.boot_env().get("bootargs", &found);
    EXPECT_FALSE(found);
    char absent[] = "nothing";
    char *del_absent[] = {p, absent};
    ASSERT_EQ(fw_setenv(2, del_absent), 0);  // still rewrites both copies
    EXPECT_EQ(board.boot_env().counter, uint8_t(counter_before + 4));
    errno = 0;
    EXPECT_EQ(fw_setenv(1, del), -1);
    EXPECT_EQ(errno, EINVAL);
    env_deinit();
}

TEST(EnvCommandLine, FwPrintenvAndGetenv) {
    TestBoard board;
    board.write_env_copies(block(kVars, 1), block(kVars, 0));
    char p[] = "x", dash_n[] = "-n", bd[] = "bootdelay", missing[] = "missing";
    struct Case {
        std::vector<char *> args;
        int result;
        const char *out, *err;
    } cases[] = {
        {{p, dash_n, bd}, 0, "1\n", ""},
        {{p, dash_n}, -1, "", "## Error: `-n' option requires exactly one argument\n"},
        {{p, dash_n, bd, missing}, -1, "", "## Error: `-n' option requires exactly one argument\n"},
        {{p, bd, missing}, -1, "bootdelay=1\n", "## Error: \"missing\" not defined\n"},
        {{p}, 0, "bootdelay=1\nbootcmd=run ker1\nbaudrate=115200\n", ""},
    };
    for (auto &c : cases) {
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(fw_printenv(int(c.args.size()), c.args.data()), c.result);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(GetCapturedStderr(), c.err);
    }
    ASSERT_NE(fw_getenv("bootcmd"), nullptr);
    EXPECT_STREQ(fw_getenv("bootcmd"), "run ker1");
    EXPECT_STREQ(bv_getenv("baudrate"), "115200");
    EXPECT_EQ(bv_setenv("x", "y"), 0);
    EXPECT_EQ(bv_env_deinit(), 0);
    EXPECT_EQ(bv_env_init(), 0);
    EXPECT_STREQ(bv_getenv("x"), "y");
    env_deinit();
}

// The environment partition on NAND: bad blocks and failures at each copy.
TEST(EnvNand, BadBlocksAndFailuresOfEitherCopy) {
    sim::InitOptions o;
    o.env_on_nand = true;
    {
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);  // reads through the bad-block checks
        ASSERT_EQ(hs_setenv("bootdelay", "2"), 0);
        EXPECT_EQ(board.boot_env().get("bootdelay"), "2");
        env_deinit();
        board.set_conf("BAD_BLOCKS", "mtd1:1");
        CaptureStderr();
        EXPECT_EQ(env_init(), -1);
        EXPECT_EQ(GetCapturedStderr(), "Too few good blocks within range\n");
    }
    // Copy 0 is current, so copy 1 is written first. When copy 1 fails, the
    // boot loader keeps the old value and the setting fails; when only copy
    // 0 fails, copy 1 holds the new value and is the one the boot loader
    // takes: the setting is done, with a warning naming copy 0.
    const struct {
        const char *fault;
        int result;
        const char *seen;
        const char *line;
    } faults[] = {
        {"ERASE_FAIL=mtd1:1", -1, "1", "Error: can't write fw_env to flash"},
        {"ERASE_FAIL=mtd1:0", 0, "3",
         "Warning: environment copy at 0x0 of /dev/mtd1 not written; the boot loader takes the copy at 0x10000, "
         "which holds the new values; the next save writes both\n"},
        {"IO_ERROR=mtd1:write", -1, "1", "Error: can't write fw_env to flash"},
    };
    for (const auto &c : faults) {
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string f = c.fault;
        board.set_conf(f.substr(0, f.find('=')), f.substr(f.find('=') + 1));
        CaptureStderr();
        int r = hs_setenv("bootdelay", "3");
        std::string err = GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.fault;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.fault << ": " << err;
        EXPECT_EQ(board.boot_env().get("bootdelay"), c.seen) << c.fault;
        env_deinit();
    }
}

// A copy that cannot be stored, or that reads back wrong, never costs the
// other: whatever fails and wherever the power goes, the boot loader finds
// one intact copy and never falls back to its built-in environment.
TEST(EnvSave, AFaultyCopyNeverCostsTheOtherOne) {
    // Copy 0 is current: a fault in copy 1 (written first) fails the save,
    // one in copy 0 alone leaves copy 1 holding the new values.
    const struct {
        const char *first, *second;
        bool done;
    } faults[] = {
        {"IO_ERROR", "mtd1:write", false}, {"WEAK_PAGES", "mtd1:0x10100", false}, {"WEAK_PAGES", "mtd1:0x100", true},
        {"ERASE_FAIL", "mtd1:1", false},   {"ERASE_FAIL", "mtd1:0", true},
    };
    for (bool nand : {false, true}) {
        sim::InitOptions o;
        o.env_on_nand = nand;
        for (const auto &fault : faults) {
            const std::string what = std::string(nand ? "NAND " : "NOR ") + fault.first + "=" + fault.second;
            // Two saves in a row with the fault; the first is checked without a
            // cut, then the power is cut at every flash operation of both.
            long operations;
            sim::EnvVars original, after_first, after_second;
            {
                TestBoard board(o);
                original = board.boot_env().vars;
                board.set_conf(fault.first, fault.second);
                ASSERT_EQ(env_init(), 0);
                CaptureStderr();
                const int r = hs_setenv("bootdelay", "7");
                std::string err = GetCapturedStderr();
                EXPECT_NE(err.find("/dev/mtd1"), std::string::npos) << what << ": " << err;
                // The status says whether the boot loader sees the setting.
                EXPECT_EQ(r, fault.done ? 0 : -1) << what << ": " << err;
                EXPECT_EQ(board.boot_env().get("bootdelay"), fault.done ? "7" : "1") << what;
                CaptureStderr();
                hs_setenv("ethaddr", "00:11:22:33:44:55");
                GetCapturedStderr();
                operations = board.os().flash_operations();
                env_deinit();
                after_first = original;
                after_first.erase(std::find_if(after_first.begin(), after_first.end(),
                                               [](auto &v) { return v.first == "bootdelay"; }));
                after_first.emplace_back("bootdelay", "7");
                after_second = after_first;
                after_second.emplace_back("ethaddr", "00:11:22:33:44:55");
                int chosen;
                auto seen = board.boot_env(&chosen).vars;
                EXPECT_NE(chosen, -1) << what;
                EXPECT_TRUE(seen == original || seen == after_first || seen == after_second) << what;
            }
            for (long cut = 1; cut <= operations; ++cut) {
                TestBoard board(o);
                board.set_conf(fault.first, fault.second);
                board.set_conf("POWER_CUT_AFTER", std::to_string(cut));
                ASSERT_EQ(env_init(), 0);
                CaptureStderr();
                hs_setenv("bootdelay", "7");
                hs_setenv("ethaddr", "00:11:22:33:44:55");
                GetCapturedStderr();
                env_deinit();
                board.set_conf("POWER_CUT_AFTER", "");
                int chosen;
                auto seen = board.boot_env(&chosen).vars;
                ASSERT_NE(chosen, -1) << what << ": no intact copy after a cut at " << cut;
                EXPECT_TRUE(seen == original || seen == after_first || seen == after_second)
                    << what << ", cut at " << cut;
            }
        }
    }
}
