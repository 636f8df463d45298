// The release floor: what it admits and refuses, the confirmation that
// raises it only once the copies the boot lines name are running, the
// boot-line writers held to it, the mends that keep it, the reports that
// show it, and a recorder that trusts no key and keeps none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "boot/boot.h"
#include "env/env.h"
#include "rollback/rollback.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// A minisign public key: its presence alone makes the recorder check
// signatures, and so keep a floor.
const char kPublicKey[] =
    "untrusted comment: minisign public key 807060504030201\nRWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n";

const char kFs1Line[] = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
const char kFs2Line[] = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs";
const char kKer2Command[] = "nand read 0x82000000 ker2 0x600000; bootm 0x82000000";

void trust_a_key(TestBoard &board) {
    ASSERT_EQ(::system(("mkdir -p '" + board.path("/etc/update/keys.d") + "'").c_str()), 0);
    board.write_file("/etc/update/keys.d/release.pub", kPublicKey);
}

// Both copies startable, copy 1 running; the entries given set after the
// defaults. The floor is kept when `trusting`.
std::unique_ptr<TestBoard> recorder(const sim::EnvVars &entries, bool trusting = true) {
    sim::InitOptions o;
    o.env_overrides = entries;
    auto board = std::make_unique<TestBoard>(o);
    write_startable_copy(*board, 1);
    write_startable_copy(*board, 2);
    if (trusting) trust_a_key(*board);
    return board;
}

const sim::EnvVars kVersions = {{"sec_ker1", "2"}, {"sec_fs1", "3"}, {"sec_ker2", "7"}, {"sec_fs2", "6"}};

// A reboot of the board: what its boot lines name starts.
void boot(TestBoard &board) {
    std::string error;
    ASSERT_TRUE(sim::boot_board(board.dir(), &error)) << error;
    board.reboot();
}

std::string entry(const TestBoard &board, const char *name) {
    bool found = false;
    const std::string value = board.boot_env().get(name, &found);
    return found ? value : "(none)";
}


}  // namespace

TEST(ReleaseFloor, AdmissionAndCopiesAreHeldToTheFloor) {
    struct Case {
        const char *floor;  // null: no entry
        bool trusting;
        unsigned image;
        int code;
        const char *cause;
    } cases[] = {
        {nullptr, true, 0, 0, ""},
        {"5", true, 5, 0, ""},
        {"5", true, 9, 0, ""},
        {"5", true, 4, -14, "security version 4 is below this recorder's floor 5"},
        {"5", false, 0, 0, ""},  // an unsigned number proves nothing
        {"200", true, 199, -14, "security version 199 is below this recorder's floor 200"},
        // A damaged floor opens nothing: it counts as the highest.
        {"5x", true, 254, -14, "security version 254 is below this recorder's floor 255"},
        {"256", true, 255, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.floor ? c.floor : "none") + " " + std::to_string(c.image));
        sim::InitOptions o;
        if (c.floor) o.env_overrides = {{"sec_floor", c.floor}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        const status::Status s = rollback::admit(c.image, c.trusting);
        EXPECT_EQ(s.code(), c.code);
        EXPECT_EQ(s.cause().substr(0, strlen(c.cause)), c.cause);
        env_deinit();
    }

    // The copies: each against the floor, one without an entry as 0.
    sim::EnvVars entries = {{"sec_floor", "5"}, {"sec_ker1", "5"}, {"sec_fs1", "7"}, {"sec_ker2", "3"}};
    sim::InitOptions o;
    o.env_overrides = entries;
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    EXPECT_TRUE(rollback::check_copies("ker1", "fs1", true).ok());
    status::Status s = rollback::check_copies("ker2", "fs1", true);
    EXPECT_EQ(s.code(), -1);
    EXPECT_EQ(s.cause(), "ker2 is recorded at security version 3, below this recorder's floor 5");
    s = rollback::check_copies("ker1", "fs2", true);
    EXPECT_EQ(s.cause(), "fs2 records no security version, below this recorder's floor 5");
    EXPECT_TRUE(rollback::check_copies("ker2", "fs2", false).ok());
    EXPECT_TRUE(rollback::check_copies(nullptr, "fs1", true).ok());
    EXPECT_EQ(rollback::check_copies("ker3", "fs1", true).code(), -1);

    // A copy's version is noted in the loaded environment, and reaches flash
    // only with the save that follows it (the copy's record).
    EXPECT_EQ(rollback::note_copy("fs2", 8), 0);
    EXPECT_STREQ(hs_getenv("sec_fs2"), "8");
    EXPECT_EQ(entry(board, "sec_fs2"), "(none)");
    EXPECT_TRUE(rollback::check_copies("ker1", "fs2", true).ok());
    EXPECT_EQ(rollback::note_copy("uboot", 8), -1);
    EXPECT_EQ(rollback::note_copy("fs1", 256), -1);
    EXPECT_EQ(hs_setenv("sn", "X"), 0);
    EXPECT_EQ(entry(board, "sec_fs2"), "8");
    env_deinit();
}

// The floor rises when the copies the boot lines name are the running ones
// and are confirmed; a switch not booted yet is not confirmed; the floor
// never falls; a switch to a copy below it is refused.
TEST(ReleaseFloor, ConfirmRaisesTheFloorOnlyOnceTheNamedCopiesRun) {
    auto board = recorder(kVersions);
    EXPECT_EQ(read_host_file(board->path("/proc/cmdline")), std::string(kFs1Line) + "\n");

    ProgramRun r = run_program(board->dir(), {"--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Confirmed ker1 and fs1: the floor rose from 0 to 2")) << r.out;
    EXPECT_EQ(entry(*board, "sec_floor"), "2");

    r = run_program(board->dir(), {"-S", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Switched, not booted: fs1 still runs.
    const auto before = board->flash(1);
    r = run_program(board->dir(), {"--confirm"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "Not confirmed: fs1 is running, but the boot lines name ker2 and fs2: a switch waits for "
                           "its boot"))
        << r.err;
    EXPECT_EQ(board->flash(1), before);

    boot(*board);
    EXPECT_EQ(read_host_file(board->path("/proc/cmdline")), std::string(kFs2Line) + "\n");
    // The exported confirmation, as the recorder's application calls it.
    Captured c = capture_output([] { return upfw_confirm(); });
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_TRUE(has(c.out, "Confirmed ker2 and fs2: the floor rose from 2 to 6")) << c.out;
    EXPECT_EQ(entry(*board, "sec_floor"), "6");
    env_deinit();

    // Back to copy 1, now below the floor: refused, nothing stored, no reboot.
    const auto reboots = read_host_file(board->dir() + "/reboot.log");
    r = run_program(board->dir(), {"-S", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "Refused: ker1 is recorded at security version 2, below this recorder's floor 6")) << r.err;
    EXPECT_TRUE(has(board->boot_env().get("bootcmd"), " ker2 "));
    EXPECT_EQ(read_host_file(board->dir() + "/reboot.log"), reboots);

    // Copies recorded lower than the floor (the environment rewritten by
    // hand) confirm nothing lower: the floor stays.
    ASSERT_EQ(env_init(), 0);
    ASSERT_EQ(hs_setenv("sec_fs2", "4"), 0);
    env_deinit();
    r = run_program(board->dir(), {"--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "(security version 4): the floor stays at 6")) << r.out;
    EXPECT_EQ(entry(*board, "sec_floor"), "6");
}

// Every boot-line writer of the settings names no copy below the floor:
// the switch, the kernel command line, the memory size on the line.
TEST(ReleaseFloor, BootLineWritersRefuseACopyBelowTheFloor) {
    sim::EnvVars entries = kVersions;
    entries.push_back({"sec_floor", "5"});
    entries.push_back({"bootcmd", kKer2Command});
    entries.push_back({"bootargs", kFs2Line});
    auto board = recorder(entries);
    const auto before = board->flash(1);
    struct Case {
        std::vector<std::string> args;
        const char *cause;
    } cases[] = {
        {{"-S", "1"}, "ker1 is recorded at security version 2, below this recorder's floor 5"},
        {{"-S", "0"}, "ker1 is recorded at security version 2, below this recorder's floor 5"},
        {{"-C", kFs1Line}, "fs1 is recorded at security version 3, below this recorder's floor 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProgramRun r = run_program(board->dir(), c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.err, std::string("Refused: ") + c.cause)) << r.err;
        EXPECT_EQ(board->flash(1), before);
    }
    ASSERT_EQ(env_init(), 0);
    Captured c = capture_output([] { return (set_switch_filesys(1) == -1) + (set_env_boot(0) == -1); });
    EXPECT_EQ(c.result, 2) << c.err;
    EXPECT_EQ(board->flash(1), before);
    // The copies above the floor take every writer as before.
    EXPECT_EQ(set_cmdline_memory(256), 0);
    EXPECT_EQ(set_ptb_cmdline(kFs2Line), 0);
    env_deinit();
    EXPECT_EQ(board->boot_env().get("bootargs"), kFs2Line);
}

// --show and --show --json: the running copies beside the next boot, the
// floor and what each copy is recorded at.
TEST(ReleaseFloor, ShowNamesTheRunningCopiesAndTheFloor) {
    sim::EnvVars entries = kVersions;
    entries.push_back({"sec_floor", "2"});
    auto board = recorder(entries);
    ProgramRun r = run_program(board->dir(), {"-S", "2"});
    ASSERT_EQ(r.status, 0) << r.err;

    r = run_program(board->dir(), {"--show"});
    EXPECT_TRUE(has(r.out, "Running: unknown, fs1; next boot: ker2, fs2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Release floor: 2 (ker1 2, ker2 7, fs1 3, fs2 6)\n")) << r.out;
    r = run_program(board->dir(), {"--show", "--json"});
    EXPECT_EQ(json_query(r.out, "d[\"running\"], d[\"next_boot\"]"),
              "{'kernel': None, 'filesys': 'fs1'} {'kernel': 'ker2', 'filesys': 'fs2'}");
    EXPECT_EQ(json_query(r.out, "d[\"keeps_floor\"], d[\"floor\"]"),
              "True {'security_version': 2, 'readable': True, 'copies': {'ker1': 2, 'ker2': 7, 'fs1': 3, 'fs2': 6}}");

    boot(*board);
    r = run_program(board->dir(), {"--show"});
    EXPECT_TRUE(has(r.out, "Running: ker2, fs2; next boot: ker2, fs2\n")) << r.out;
    r = run_program(board->dir(), {"--show", "--json"});
    EXPECT_EQ(json_query(r.out, "d[\"running\"]"), "{'kernel': 'ker2', 'filesys': 'fs2'}");

    // A kernel command line that names no copy: nothing is known to run.
    board->write_file("/proc/cmdline", "root=/dev/nfs\n");
    r = run_program(board->dir(), {"--show", "--json"});
    EXPECT_EQ(json_query(r.out, "d[\"running\"]"), "{'kernel': None, 'filesys': None}");
    r = run_program(board->dir(), {"--confirm"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.err, "Not confirmed: the running copies are not known (/proc/cmdline names no file-system copy)"))
        << r.err;
}

// Without a trusted key there is no floor: nothing is refused, --show says
// so, and a confirmation raises nothing.
TEST(ReleaseFloor, ARecorderThatTrustsNoKeyKeepsNone) {
    sim::EnvVars entries = kVersions;
    entries.push_back({"sec_floor", "9"});
    auto board = recorder(entries, false);
    ProgramRun r = run_program(board->dir(), {"--show"});
    EXPECT_TRUE(has(r.out, "Running: ker1, fs1; next boot: ker1, fs1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Release floor: none (this recorder trusts no key)\n")) << r.out;
    r = run_program(board->dir(), {"--show", "--json"});
    EXPECT_EQ(json_query(r.out, "d[\"keeps_floor\"], d[\"floor\"], d[\"running\"][\"kernel\"]"), "False None ker1");
    r = run_program(board->dir(), {"--confirm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "trusts no key and keeps no floor")) << r.out;
    EXPECT_EQ(entry(*board, "sec_floor"), "9");
    r = run_program(board->dir(), {"-S", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(board->boot_env().get("bootargs"), "ubi.mtd=fs2"));
}

namespace {

// Both copies with broken CRCs (every entry still readable), each holding
// the defaults and `entries`.
void damaged_copies(TestBoard &board, const sim::EnvVars &copy0, const sim::EnvVars &copy1) {
    const sim::EnvVars defaults = board.boot_env().vars;
    auto block = [&](const sim::EnvVars &extra, uint8_t counter) {
        sim::EnvVars vars = defaults;
        for (const auto &e : extra) {
            bool replaced = false;
            for (auto &v : vars)
                if (v.first == e.first) v.second = e.second, replaced = true;
            if (!replaced) vars.push_back(e);
        }
        auto bytes = sim::encode_env_block(vars, counter);
        bytes[0] ^= 0xFF;
        return bytes;
    };
    board.write_env_copies(block(copy0, 3), block(copy1, 4));
}

}  // namespace

// Both mends keep the higher floor of the two damaged copies, whichever
// copy is taken for the rest, and the lower version each copy is recorded
// at; a mend whose lines would name a copy below that floor stores nothing.
TEST(ReleaseFloor, MendsKeepTheHighestFloorOfTheDamagedCopies) {
    struct Case {
        std::vector<std::string> args;
        sim::EnvVars copy0, copy1;
        const char *floor, *fs2;  // as mended; null: the mend is refused
        const char *refusal;
    } cases[] = {
        {{"--env_rebuild", "0"}, {{"sec_floor", "6"}, {"sec_fs2", "8"}}, {{"sec_floor", "4"}, {"sec_fs2", "9"}}, "6",
         "8", ""},
        {{"--env_rebuild", "1"}, {{"sec_floor", "4"}, {"sec_fs2", "9"}}, {{"sec_floor", "6"}, {"sec_fs2", "8"}}, "6",
         "8", ""},
        // A floor one copy lacks, or cannot read, yields to the other's.
        {{"--env_rebuild", "agreed"}, {{"sec_fs2", "8"}}, {{"sec_floor", "3"}, {"sec_fs2", "8"}}, "3", "8", ""},
        {{"--env_rebuild", "agreed"}, {{"sec_floor", "9x"}}, {{"sec_floor", "3"}}, "3", "6", ""},
        {{"--env_default", "2"}, {{"sec_floor", "5"}}, {{"sec_floor", "6"}}, "6", "6", ""},
        {{"--env_default", "1"}, {{"sec_floor", "5"}}, {{"sec_floor", "4"}}, nullptr, nullptr,
         "Refused: ker1 is recorded at security version 2, below this recorder's floor 5"},
        // Copy 1 records fs2 lower: the lower is kept, and the lines name it.
        {{"--env_rebuild", "1"}, {{"sec_floor", "6"}}, {{"sec_fs2", "5"}}, nullptr, nullptr,
         "Refused: fs2 is recorded at security version 5, below this recorder's floor 6"},
    };
    // Both copies' lines name copy 2.
    sim::EnvVars entries = kVersions;
    entries.push_back({"bootargs", kFs2Line});
    entries.push_back({"bootcmd", kKer2Command});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + std::to_string(&c - cases));
        auto board = recorder(entries);
        damaged_copies(*board, c.copy0, c.copy1);
        const auto before = board->flash(1);
        ProgramRun r = run_program(board->dir(), c.args);
        if (!c.floor) {
            EXPECT_EQ(r.status, 255);
            EXPECT_TRUE(has(r.err, c.refusal)) << r.err;
            EXPECT_EQ(board->flash(1), before);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(entry(*board, "sec_floor"), c.floor);
        EXPECT_EQ(entry(*board, "sec_fs2"), c.fs2);
    }
}

// boardsim boot plays a reboot: the boot lines become the kernel's command
// line, the boot id is new, UBI's running root follows the file system.
TEST(ReleaseFloor, BoardsimBootStartsWhatTheBootLinesName) {
    sim::InitOptions o;
    o.conf = {{"UBI", "1"}, {"UBI_ATTACHED", "mtd5"}};
    TestBoard board(o);
    write_startable_copy(board, 2);
    const std::string first_id = board.read_file("/proc/sys/kernel/random/boot_id");
    EXPECT_EQ(first_id.size(), 37u) << first_id;
    EXPECT_EQ(first_id[14], '4');
    EXPECT_EQ(board.read_file("/proc/cmdline"), board.boot_env().get("bootargs") + "\n");

    ProgramRun r = run_program(board.dir(), {"-S", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A reboot asked for is not yet a boot.
    EXPECT_EQ(board.read_file("/proc/cmdline"), std::string(kFs1Line) + "\n");
    ASSERT_EQ(::system((std::string(BOARDSIM_PATH) + " boot '" + board.dir() + "'").c_str()), 0);
    EXPECT_EQ(board.read_file("/proc/cmdline"), std::string(kFs2Line) + "\n");
    EXPECT_NE(board.read_file("/proc/sys/kernel/random/boot_id"), first_id);
    EXPECT_EQ(sim::BoardConfig::load(board.dir()).get("UBI_ATTACHED"), "mtd6");
    EXPECT_NE(::system((std::string(BOARDSIM_PATH) + " boot '" + board.dir() + "/none' 2>/dev/null").c_str()), 0);
}
