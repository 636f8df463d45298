// What a stored entry may hold: no value forges another entry or drives the
// terminal that shows it, no name holds '=', a blank or a control byte; and
// what is already stored is printed with those bytes as escapes.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// A value with a newline followed by a complete bootcmd assignment. Stored or printed raw, it
// would read as a second entry that sets bootcmd to ker2, where the board's own bootcmd (checked
// at 247) uses ker1.
const std::string kForged = "X\nbootcmd=nand read 0x82000000 ker2 0x600000; bootm 0x82000000";

}  // namespace

TEST(EntryText, ValuesThatForgeAnEntryOrDriveATerminalAreRefusedAtEveryDoor) {
    TestBoard board;
    // flash(1) is the environment partition. Each refusal must leave it identical to this
    // snapshot.
    const auto before = board.flash(1);
    // Each option gets a value holding a newline, ESC, CR, DEL (0x7f) or 0x01.
    const std::vector<std::vector<std::string>> runs = {
        {"-N", kForged},
        {"--pri_file", "\x1b[2J"},
        {"-N", "a\rb"},
        {"-N", std::string("a\x7f")},
        {"-N", std::string("a\x01")},
        {"-C", "mem=1024M ubi.mtd=fs1 root=ubi0:rootfs\nbootcmd=reset"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0]);
        ProgramRun r = run_program(board.dir(), args);
        // 255 is -1 as an 8-bit exit status.
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, "refused: it holds")) << r.err;
        // The refusal prints the value with its bytes as escapes.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(board.flash(1), before);
    }
    // Loads the environment so the library setters below work on the board's copies.
    ASSERT_EQ(env_init(), 0);
    // Adds 0x1f and a vertical tab (0x0b) to the earlier bytes; both are control bytes.
    const std::vector<std::string> values = {kForged, "\x1b[31mred", "a\rb", std::string("\x7f"), "a\x1f",
                                             std::string("a\x0b")};
    for (const std::string &value : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        const char *c_value = value.c_str();
        char *fw_args[] = {const_cast<char *>("fw_setenv"), const_cast<char *>("sn"), const_cast<char *>(c_value)};
        Captured c = capture_output([&] {
            // Each refused setter adds 1, so 6 means all six entry points refused the value.
            return (hs_setenv("sn", c_value) == -1) + (bv_setenv("sn", c_value) == -1) +
                   (fw_setenv(3, fw_args) == -1) + (set_ptb_sn(c_value) == -1) + (set_ptb_pri_file(c_value) == -1) +
                   (set_ptb_cmdline(c_value) == -1);
        });
        EXPECT_EQ(c.result, 6) << c.err;
        EXPECT_EQ(c.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(board.flash(1), before);
    }
    // TAB, and bytes from 0x80, are stored as given.
    ASSERT_EQ(hs_setenv("note", "a\tb \xc3\xa9\xff"), 0);
    EXPECT_EQ(board.boot_env().get("note"), "a\tb \xc3\xa9\xff");
    ASSERT_EQ(set_ptb_sn("S\tN"), 0);
    EXPECT_EQ(board.boot_env().get("sn"), "S\tN");
    env_deinit();
}

TEST(EntryText, NamesThatAreEmptyOrHoldEqualsBlanksOrControlBytesAreRefused) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const auto before = board.flash(1);
    // TAB is refused here even though values may hold it (223). The first name is empty, and
    // "bootcmd=reset;" tries to pass an assignment through the name.
    for (const std::string name : std::vector<std::string>{"", "bootcmd=reset;", "a b", "a\tb", "a\nb", "a\x1b", "a\x7f"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        char *fw_args[] = {const_cast<char *>("fw_setenv"), const_cast<char *>(name.c_str()),
                           const_cast<char *>("x")};
        Captured c = capture_output([&] {
            return (hs_setenv(name.c_str(), "x") == -1) + (bv_setenv(name.c_str(), "x") == -1) +
                   (fw_setenv(3, fw_args) == -1);
        });
        // The three setters that take a name must each refuse it.
        EXPECT_EQ(c.result, 3) << c.err;
        EXPECT_TRUE(has(c.err, "variable name")) << c.err;
        EXPECT_EQ(c.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(board.flash(1), before);
    }
    // The "bootcmd=reset;" attempt left the real bootcmd as it was.
    EXPECT_EQ(board.boot_env().get("bootcmd"), "nand read 0x82000000 ker1 0x600000; bootm 0x82000000");
    env_deinit();
}

// Entries stored before these rules (by another tool, or an older release)
// print as one line each, with no byte that reaches the terminal as is.
TEST(EntryText, TheReportsPrintStoredControlBytesAsEscapes) {
    TestBoard board;
    sim::EnvVars vars = board.boot_env().vars;
    vars.emplace_back("sn", kForged);
    // These bytes skip the checks by being encoded straight into both copies. Copy 0 gets counter
    // 2 and copy 1 counter 1, so copy 0 is the one loaded.
    vars.emplace_back("bootfile", "\x1b[2Jx\r\x7f\x01");
    vars.emplace_back("note", "a\tb \xc3\xa9");
    board.write_env_copies(sim::encode_env_block(vars, 2), sim::encode_env_block(vars, 1));
    const std::string sn = "sn=X\\nbootcmd=nand read 0x82000000 ker2 0x600000; bootm 0x82000000\n";
    // Each control byte prints as an escape: newline as \n, CR as \r, ESC, DEL and 0x01 as \xNN.
    // TAB and bytes from 0x80 print as they are.
    const std::string bootfile = "bootfile=\\x1b[2Jx\\r\\x7f\\x01\n";
    const std::string note = "note=a\tb \xc3\xa9\n";
    ProgramRun r = run_program(board.dir(), {"--show"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Prefixing "\n" checks that each entry begins its own line rather than continuing a forged
    // one.
    for (const std::string &line : {sn, bootfile, note}) EXPECT_TRUE(has(r.out, "\n" + line)) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    ASSERT_EQ(env_init(), 0);
    char *all[] = {const_cast<char *>("fw_printenv")};
    char *named[] = {const_cast<char *>("fw_printenv"), const_cast<char *>("sn"), const_cast<char *>("bootfile")};
    char *value[] = {const_cast<char *>("fw_printenv"), const_cast<char *>("-n"), const_cast<char *>("bootfile")};
    Captured c = capture_output([] { return hs_printenv(); });
    EXPECT_TRUE(has(c.out, sn) && has(c.out, bootfile) && has(c.out, note)) << c.out;
    c = capture_output([&] { return fw_printenv(1, all); });
    EXPECT_TRUE(has(c.out, sn) && has(c.out, bootfile)) << c.out;
    c = capture_output([&] { return fw_printenv(3, named); });
    // Named lookup prints exactly the entries asked for, in the order given, each escaped.
    EXPECT_EQ(c.out, sn + bootfile);
    c = capture_output([&] { return fw_printenv(3, value); });
    // With -n only the value is printed, still escaped.
    EXPECT_EQ(c.out, "\\x1b[2Jx\\r\\x7f\\x01\n");
    env_deinit();
}
