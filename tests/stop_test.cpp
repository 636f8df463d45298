// Signals and the reboot of -S against the update program in its own
// process: the run pauses at a chosen flash operation (PAUSE_AT), real
// signals land there, and the run is let go on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "env/env.h"
#include "engine/engine.h"
#include "lock/lock.h"
#include "platform/signals.h"
#include "progress/progress.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// The boot loader (newer than the board's), a kernel and a file system:
// the run writes uboot, ker2 and fs2, in that order, then switches.
const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}, {3, {4000, v(0, 1, 0, 1)}}};

// The program started beside the test; its standard output goes to a file,
// or to a pipe the test holds the reading end of.
using Child = StartedProgram;

Child start(const std::string &dir, const std::vector<std::string> &args, bool output_to_pipe = false) {
    return start_program(dir, args, "stop", output_to_pipe);
}

// True when the child stopped itself at its pause; false when it ended.
bool paused(const Child &child) {
    int raw = 0;
    return waitpid(child.pid, &raw, WUNTRACED) == child.pid && WIFSTOPPED(raw);
}

// The status the parent sees, or 1000 + the signal that ended the child.
int finish(Child &child, std::string *err = nullptr) {
    int raw = 0;
    waitpid(child.pid, &raw, 0);
    if (child.out_pipe >= 0) close(child.out_pipe);
    if (err) *err = read_host_file(child.err_path);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 1000 + WTERMSIG(raw) : -1;
}

// Sends `sig` to a paused child, lets it go on and waits for its end.
int signal_and_finish(Child &child, int sig, std::string *err = nullptr) {
    if (sig) kill(child.pid, sig);
    kill(child.pid, SIGCONT);
    return finish(child, err);
}

// Where each partition's writing (its first erase) and the switch of the
// boot lines begin, counted in flash operations; counted on a twin board
// in this process, whose runs count alike. The library, called as the
// recorder's application calls it, leaves the caller's signals alone.
struct Operations {
    std::map<std::string, long> first;
    long switch_begins = 0;
    sim::SimOs *os = nullptr;
};

Operations count_operations(const std::map<int, TestPayload> &payloads) {
    TestBoard twin;
    const std::string image = make_test_image(twin, "i", payloads);
    Operations ops;
    ops.os = &twin.os();
    upfw_set_progress(
        [](const upfw_progress *p, void *context) {
            auto *o = static_cast<Operations *>(context);
            if (p->phase == UPFW_PHASE_ERASING && !o->first.count(p->partition))
                o->first[p->partition] = o->os->flash_operations() + 1;
            if (p->phase == UPFW_PHASE_SWITCHING) o->switch_begins = o->os->flash_operations() + 1;
        },
        &ops);
    sigset_t mask_before, mask_after;
    sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    struct sigaction before[4], after[4];
    const int kinds[4] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    for (int i = 0; i < 4; ++i) sigaction(kinds[i], nullptr, &before[i]);
    EXPECT_EQ(env_init(), 0);
    Captured run = capture_output([&] { return UPFW_run_update(image.c_str()); });
    env_deinit();
    upfw_set_progress(nullptr, nullptr);
    EXPECT_EQ(run.result, 0) << run.err;
    sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    for (int i = 0; i < 4; ++i) {
        sigaction(kinds[i], nullptr, &after[i]);
        EXPECT_EQ(after[i].sa_handler, before[i].sa_handler) << kinds[i];
        EXPECT_EQ(sigismember(&mask_after, kinds[i]), sigismember(&mask_before, kinds[i])) << kinds[i];
    }
    EXPECT_TRUE(ops.first.count("uboot") && ops.first.count("ker2") && ops.first.count("fs2") && ops.switch_begins)
        << "the run's steps were not all seen";
    return ops;
}

std::string log_of(const TestBoard &board) { return board.read_file("/mnt/nand/upfw.log"); }

bool is_erased(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes)
        if (b != 0xFF) return false;
    return true;
}

bool starts_with(const std::vector<uint8_t> &flash, const std::vector<uint8_t> &payload) {
    return flash.size() >= payload.size() && std::equal(payload.begin(), payload.end(), flash.begin());
}

}  // namespace

// SIGTERM or SIGINT in the middle of a step: the step ends whole, with its
// record, and the run stops before the next one with the old boot lines,
// its own code in the log and a line saying what was written. A stop
// during the switch, the last step, lets the run succeed.
TEST(Stops, AStopEndsTheInstallationBetweenSteps) {
    const Operations ops = count_operations(kImage);
    struct Case {
        const char *what;
        int sig;
        long at;
        int status;
        const char *line;  // on standard error
    };
    const Case cases[] = {
        {"SIGTERM while ker2 is erased", SIGTERM, ops.first.at("ker2") + 2, 240,
         "Stopped on request before writing fs2; written: uboot, ker2; the boot lines still name ker1 and fs1\n"},
        {"SIGINT while the boot loader is written", SIGINT, ops.first.at("uboot"), 240,
         "Stopped on request before writing ker2; written: uboot; the boot lines still name ker1 and fs1\n"},
        {"SIGTERM while fs2 is written", SIGTERM, ops.switch_begins - 1, 240,
         "Stopped on request before the boot lines were switched; written: uboot, ker2, fs2; the boot lines "
         "still name ker1 and fs1\n"},
        {"SIGTERM while the boot lines are switched", SIGTERM, ops.switch_begins, 0, "update success!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        const std::string image = make_test_image(board, "i", kImage);
        board.set_conf("PAUSE_AT", std::to_string(c.at));
        Child child = start(board.dir(), {"-u", image});
        ASSERT_TRUE(paused(child));
        std::string err;
        EXPECT_EQ(signal_and_finish(child, c.sig, &err), c.status);
        EXPECT_TRUE(has(err, c.line)) << err;
        const auto env = board.boot_env();
        const bool stopped = c.status != 0;
        EXPECT_EQ(log_of(board), stopped ? "-16\nupdate stopped!\n" : "0\nupdate success!\n");
        EXPECT_EQ(has(err, "update stopped!\n"), stopped) << err;
        EXPECT_TRUE(has(env.get("bootargs"), stopped ? "ubi.mtd=fs1" : "ubi.mtd=fs2"));
        EXPECT_TRUE(has(env.get("bootcmd"), stopped ? " ker1 " : " ker2 "));
        // The step the signal landed in is whole: its payload and record.
        EXPECT_TRUE(starts_with(board.flash(0), image_payload(image, 0)));
        const bool ker_written = c.at > ops.first.at("uboot");
        EXPECT_EQ(starts_with(board.flash(4), image_payload(image, 1)), ker_written);
        EXPECT_EQ(is_erased(board.flash(4)), !ker_written);
        bool recorded = false;
        env.get("ker2", &recorded);
        EXPECT_EQ(recorded, ker_written);
        const bool fs_written = c.at >= ops.first.at("fs2");
        EXPECT_EQ(holds_payload(board.flash(6), image_payload(image, 2)), fs_written);
        EXPECT_EQ(is_erased(board.flash(6)), !fs_written);
    }
}

// A dropped terminal (SIGHUP) or a reader that went away (SIGPIPE) in the
// middle of the flash work: the output is lost, the installation is not.
TEST(Stops, HangupAndClosedPipeDoNotStopTheInstallation) {
    const Operations ops = count_operations(kImage);
    for (bool hangup : {true, false}) {
        SCOPED_TRACE(hangup ? "SIGHUP" : "closed pipe");
        TestBoard board;
        const std::string image = make_test_image(board, "i", kImage);
        board.set_conf("PAUSE_AT", std::to_string(ops.first.at("ker2") + 2));
        Child child = start(board.dir(), {"-u", image}, !hangup);
        ASSERT_TRUE(paused(child));
        if (!hangup) {
            close(child.out_pipe);
            child.out_pipe = -1;
        }
        std::string err;
        EXPECT_EQ(signal_and_finish(child, hangup ? SIGHUP : 0, &err), 0) << err;
        EXPECT_EQ(log_of(board), "0\nupdate success!\n");
        EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
        EXPECT_TRUE(holds_payload(board.flash(6), image_payload(image, 2)));
    }
}

// The program's standard output read as `head -n 1` reads it: the first
// line, then the reader goes away while the program still has output to
// write. Enough --show reports come first that the pipe fills, so the
// program is still writing when the reader has gone.
ProgramRun run_into_head(const std::string &dir, std::vector<std::string> args) {
    args.insert(args.begin(), 200, "--show");  // some 240 KB, past a pipe's 64 KiB
    // The test's own handling of SIGPIPE, whatever the runner set, is not
    // the program's: it starts with the default, as from a shell.
    struct sigaction default_action = {}, before;
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGPIPE, &default_action, &before);
    Child child = start(dir, args, true);
    sigaction(SIGPIPE, &before, nullptr);
    std::string first;
    char c;
    while (read(child.out_pipe, &c, 1) == 1 && c != '\n') first += c;
    close(child.out_pipe);
    child.out_pipe = -1;
    ProgramRun run = finish_program(child);
    run.out = first;
    return run;
}

// A reader that goes away (update -u | head -n 1) is nobody asking the run
// to stop: before its first change as after it, the run goes on, with
// settings as with an installation, and its result log says what it did.
TEST(Stops, AReaderThatGoesAwayDoesNotEndTheRun) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kImage);
    ProgramRun r = run_into_head(board.dir(), {"-D", "7"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Brennvik update version", 0), 0u) << "the reader read the first line: " << r.out;
    EXPECT_EQ(board.boot_env().get("bootdelay"), "7");

    r = run_into_head(board.dir(), {"-u", image});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "update success!\n")) << r.err;
    EXPECT_EQ(log_of(board), "0\nupdate success!\n");
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
    EXPECT_TRUE(holds_payload(board.flash(6), image_payload(image, 2)));
}

// Whether the process `pid` has the file at `path` open (/proc/PID/fd).
bool has_open(int pid, const std::string &path) {
    char wanted[PATH_MAX];
    if (!realpath(path.c_str(), wanted)) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == wanted) found = true;
    }
    closedir(dir);
    return found;
}

// A terminal dropped while the run waits for another run's lock, before
// anything changed: the run goes on once the lock is free.
TEST(Stops, AHangupBeforeTheFirstChangeDoesNotEndTheRun) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kImage);
    ASSERT_EQ(upfw_lock(), 0);  // this test process holds it, as another run would
    Child child = start(board.dir(), {"-u", image});
    // The hangup comes once the program waits for the lock: boardsim's own
    // process (not the test's copy before it starts boardsim, which has the
    // test's lock file open) with the lock file open.
    const std::string lock_file = board.path("/run/update.lock");
    auto waiting = [&] {
        const std::string cmdline = read_host_file("/proc/" + std::to_string(child.pid) + "/cmdline");
        return cmdline.find(std::string("\0--\0", 4)) != std::string::npos && has_open(child.pid, lock_file);
    };
    for (int i = 0; i < 1000 && !waiting(); ++i) usleep(10000);
    kill(child.pid, SIGHUP);
    usleep(50000);
    ASSERT_EQ(upfw_unlock(), 0);
    std::string err;
    EXPECT_EQ(finish(child, &err), 0) << err;
    EXPECT_EQ(log_of(board), "0\nupdate success!\n");
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs2"));
}

// Until the first change SIGHUP and SIGPIPE are caught and let pass; the
// children the run starts get them back at their default, so a command
// whose reader is gone still ends. From the first change they are ignored,
// in the children too. One already ignored when the program started
// (nohup) stays ignored.
TEST(Stops, HangupAndClosedPipeAreLetPassThenIgnored) {
    const pid_t pid = fork();
    if (pid == 0) {
        auto check = [](bool holds, int code) {
            if (!holds) _exit(code);
        };
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        check(platform::let_hangup_and_closed_pipe_pass() == 0, 10);
        raise(SIGPIPE);
        raise(SIGHUP);
        // A child's SIGPIPE ends it.
        const int child = system("kill -PIPE $$; exit 3");
        check(WIFSIGNALED(child) && WTERMSIG(child) == SIGPIPE, 11);
        check(platform::hold_stop_signals() == 0, 12);
        raise(SIGPIPE);
        raise(SIGHUP);
        const int ignoring = system("kill -PIPE $$; kill -HUP $$; exit 3");
        check(WIFEXITED(ignoring) && WEXITSTATUS(ignoring) == 3, 13);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "the check that failed";

    const pid_t nohup = fork();
    if (nohup == 0) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        platform::let_hangup_and_closed_pipe_pass();
        struct sigaction hup, pipe;
        sigaction(SIGHUP, nullptr, &hup);
        sigaction(SIGPIPE, nullptr, &pipe);
        _exit(hup.sa_handler == SIG_IGN && pipe.sa_handler != SIG_DFL && pipe.sa_handler != SIG_IGN ? 0 : 1);
    }
    ASSERT_EQ(waitpid(nohup, &raw, 0), nohup);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

// Settings are one save each: a stop asked for during one lets it end and
// stores none after it; the lines say which were stored, no result log is
// written, and the status is -1. A switch whose save was the last step
// stands, without the reboot.
TEST(Stops, SettingsStopBetweenSaves) {
    TestBoard board;
    write_startable_copy(board, 2);
    board.set_conf("PAUSE_AT", "1");
    Child child = start(board.dir(), {"-N", "SN7", "-D", "9", "--serverip", "10.0.0.9"});
    ASSERT_TRUE(paused(child));
    std::string err;
    EXPECT_EQ(signal_and_finish(child, SIGTERM, &err), 255);
    EXPECT_TRUE(has(err, "Stopped on request before --delay\nStored: --sn\nNot stored: --delay --serverip\n")) << err;
    auto env = board.boot_env();
    EXPECT_EQ(env.get("sn"), "SN7");
    EXPECT_EQ(env.get("bootdelay"), "1");
    bool serverip = false;
    env.get("serverip", &serverip);
    EXPECT_FALSE(serverip);
    EXPECT_FALSE(board.exists("/mnt/nand/upfw.log"));

    // The switch, then a setting it never reaches: stored, not rebooted.
    child = start(board.dir(), {"-S", "2", "-D", "9", "-l"});
    ASSERT_TRUE(paused(child));
    EXPECT_EQ(signal_and_finish(child, SIGINT, &err), 255);
    EXPECT_TRUE(has(err, "Stopped on request before --delay\nStored: --system\nNot stored: --delay\n"
                         "Not run: the image actions\nNot rebooted: a stop was asked for; the switch takes effect at the next boot\n"))
        << err;
    EXPECT_TRUE(has(board.boot_env().get("bootcmd"), " ker2 "));
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");

    // The switch alone: its save is the last step.
    child = start(board.dir(), {"-S", "1"});
    ASSERT_TRUE(paused(child));
    EXPECT_EQ(signal_and_finish(child, SIGTERM, &err), 0);
    EXPECT_TRUE(has(err, "Not rebooted: a stop was asked for; the switch takes effect at the next boot\n")) << err;
    EXPECT_TRUE(has(board.boot_env().get("bootcmd"), " ker1 "));
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "ubi.mtd=fs1"));
    EXPECT_EQ(read_host_file(board.dir() + "/reboot.log"), "");

    // A stop during the settings before an installation: it writes nothing.
    const std::string image = make_test_image(board, "i", kImage);
    const auto ker2 = board.flash(4);
    child = start(board.dir(), {"-N", "SN8", "-u", image});
    ASSERT_TRUE(paused(child));
    EXPECT_EQ(signal_and_finish(child, SIGTERM, &err), 240);
    EXPECT_TRUE(has(err, "Stopped on request before writing uboot; written: nothing; the boot lines still name ker1 "
                         "and fs1\nupdate stopped!\n"))
        << err;
    EXPECT_EQ(board.boot_env().get("sn"), "SN8");
    EXPECT_EQ(log_of(board), "-16\nupdate stopped!\n");
    EXPECT_EQ(board.flash(4), ker2);
}

// The reboot -S asks for comes after everything else the command line
// asked for, and not at all when any of it failed; a switch on a line
// that is refused before anything acts is not stored either.
TEST(Stops, TheRebootComesLast) {
    struct Case {
        const char *what;
        std::vector<std::string> args;  // "IMAGE" stands for the image's path
        bool image_installs;
        int status;
    };
    const Case cases[] = {
        {"a switch and an installation", {"-S", "2", "-u", "IMAGE"}, true, 0},
        {"an installation that fails", {"-S", "2", "-e", "-u", "NOFS"}, false, 247},
        {"a setting that fails after the switch", {"-S", "2", "-C", std::string(600, 'c')}, false, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        write_startable_copy(board, 2);
        const std::string image = make_test_image(board, "i", kImage);
        const std::string no_fs = make_test_image(board, "n", {{0, {100, v(71, 9, 1, 5)}}, {1, {100}}});
        std::vector<std::string> args = c.args;
        for (auto &a : args) a = a == "IMAGE" ? image : a == "NOFS" ? no_fs : a;
        ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string commands = board.commands();
        const std::string reboots = read_host_file(board.dir() + "/reboot.log");
        if (c.status == 0) {
            EXPECT_EQ(reboots, "reboot\n");
            ASSERT_GE(commands.size(), 7u);
            EXPECT_EQ(commands.substr(commands.size() - 7), "reboot\n") << commands;
            EXPECT_EQ(commands.find("reboot"), commands.size() - 7) << commands;
        } else {
            EXPECT_EQ(reboots, "") << commands;
            EXPECT_FALSE(has(r.err, "the switch takes effect at the next boot\n")) << r.err;
        }
        // The installation's copies: it ran after the switch to copy 2. The
        // other lines were refused before the switch was stored.
        EXPECT_TRUE(has(board.boot_env().get("bootcmd"), " ker1 "));
    }
}

// Before its first erase an installation says in the result log that it is
// under way: a run that dies there leaves no success of the run before.
// When that entry cannot be written (a full /mnt/nand) the old log goes.
TEST(Stops, NoStaleSuccessInTheResultLog) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kImage);
    ProgramRun r = run_program(board.dir(), {"-u", image});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(log_of(board), "0\nupdate success!\n");
    board.set_conf("PAUSE_AT", "1");
    Child child = start(board.dir(), {"-u", image});
    ASSERT_TRUE(paused(child));
    EXPECT_EQ(signal_and_finish(child, SIGKILL), 1000 + SIGKILL);
    EXPECT_EQ(log_of(board), "-17\nupdate in progress!\n");

    const std::string log = board.path("/mnt/nand/upfw.log");
    board.write_file("/mnt/nand/upfw.log", "0\nupdate success!\n");
    board.set_conf("NO_SPACE", "/mnt/nand");  // a full file system: no entry can be written
    child = start(board.dir(), {"-u", image});
    ASSERT_TRUE(paused(child));
    struct stat st;
    EXPECT_NE(lstat(log.c_str(), &st), 0) << "the old log is still there before the first erase";
    EXPECT_EQ(signal_and_finish(child, SIGKILL), 1000 + SIGKILL);
    EXPECT_NE(lstat(log.c_str(), &st), 0);
}
