// Runs beside each other on one recorder, each in its own process: runs that
// change the recorder wait for each other in real time, and a report never
// writes over an installation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}, {3, {4000, v(0, 1, 0, 1)}}};

// A run of the program in a forked child, on the test's own simulated board,
// that stops at a known point until the test lets it go on.
class PausedRun {
public:
    // `arm` installs the hooks on the child's Os; they call pause().
    template <typename Arm>
    PausedRun(TestBoard &board, std::vector<std::string> args, Arm arm) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) abort();
        fflush(nullptr);
        pid_ = fork();
        if (pid_ != 0) {
            close(ready_[1]);
            close(go_[0]);
            return;
        }
        close(ready_[0]);
        close(go_[1]);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(100);
        child_ = this;
        arm(board.os());
        platform::set_os(&board.os());
        args.insert(args.begin(), "update");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        update_main(int(args.size()), argv.data());
        _exit(101);
    }
    ~PausedRun() {
        if (pid_ > 0) {
            close(ready_[0]);
            close(go_[1]);
        }
    }

    // In the child, the first time only: tells the test it stands here,
    // then waits for it.
    static void pause() {
        static bool paused_before = false;
        if (paused_before) return;
        paused_before = true;
        char c = 'p';
        if (write(child_->ready_[1], &c, 1) != 1 || read(child_->go_[0], &c, 1) != 1) _exit(102);
    }
    // In the test: true when the child paused, false when it ended first.
    bool paused() {
        char c;
        return read(ready_[0], &c, 1) == 1;
    }
    void go() {
        char c = 'g';
        if (write(go_[1], &c, 1) != 1) ADD_FAILURE() << "the child is gone";
    }
    int status() {
        int raw = 0;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000;
    }

private:
    static PausedRun *child_;
    int pid_ = -1;
    int ready_[2], go_[2];
};
PausedRun *PausedRun::child_ = nullptr;

}  // namespace

// A report whose boot-loader record needs the fix-up from "ver" loads the
// environment while an installation runs. Were it to store its image after
// the installation's final save, the recorder would boot the old pair with
// new records. It must leave the installation's environment alone.
TEST(RunsBesideEachOther, AReportNeverUndoesAnInstallation) {
    // A boot loader whose version text has no minor field: every load of
    // the records makes the fix-up again.
    sim::InitOptions o;
    o.env_overrides = {{"uboot", "name:uboot\tver:0x47090004\tsize:262144\tdate:0x07e80111 "},
                       {"ver", "U-Boot 2010.06 (Jan 17 2024 - 10:00:00) 71.9.0.4"}};
    TestBoard board(o);
    std::string image = make_test_image(board, "g", kImage);
    board.write_file("/dev/shm/updateFM.bin", read_host_file(image));

    // The installation holds the lock and stops at its first erase.
    PausedRun install(board, {"-u"}, [](sim::SimOs &os) {
        os.on_erase([](int device, uint32_t) {
            if (device >= 2) PausedRun::pause();  // a NAND partition's first erase
        });
    });
    ASSERT_TRUE(install.paused());
    // The report loads the environment now; should it change flash, it
    // stops there until the installation has finished.
    PausedRun report(board, {"--show"}, [](sim::SimOs &os) {
        os.on_flash_change([](long) { PausedRun::pause(); });
    });
    const bool report_stores = report.paused();
    install.go();
    EXPECT_EQ(install.status(), 0);
    if (report_stores) report.go();
    EXPECT_EQ(report.status(), 0);
    EXPECT_FALSE(report_stores) << "a report changed the environment while an installation held the lock";

    auto env = board.boot_env();
    EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs2")) << env.get("bootargs");
    EXPECT_TRUE(has(env.get("bootcmd"), " ker2 ")) << env.get("bootcmd");
    EXPECT_TRUE(has(env.get("fs2"), "ver:0x47090014")) << env.get("fs2");
    EXPECT_TRUE(has(env.get("uboot"), "ver:0x47090004")) << env.get("uboot");
}

// An installation and twelve settings started back to back: each waits for
// the one before it (in real time), none is refused, none is lost, and the
// installation switches the recorder to the new pair.
TEST(RunsBesideEachOther, SettingsStartedDuringAnInstallationAllLand) {
    TestBoard board;
    std::string image = make_test_image(board, "g", kImage);
    board.write_file("/dev/shm/updateFM.bin", read_host_file(image));
    const std::vector<std::pair<std::vector<std::string>, std::pair<std::string, std::string>>> settings = {
        {{"-N", "SN-0042"}, {"sn", "SN-0042"}},
        {{"-D", "7"}, {"bootdelay", "7"}},
        {{"--pri_file", "boot.img"}, {"bootfile", "boot.img"}},
        {{"--serverip", "10.1.2.3"}, {"serverip", "10.1.2.3"}},
        {{"-E", "00:11:22:33:44:55"}, {"ethaddr", "00:11:22:33:44:55"}},
        {{"--eth0_ip", "10.1.2.4"}, {"ipaddr", "10.1.2.4"}},
        {{"--eth0_mask", "255.255.0.0"}, {"netmask", "255.255.0.0"}},
        {{"--eth0_gw", "10.1.0.1"}, {"gateway", "10.1.0.1"}},
        {{"-W", "66:77:88:99:aa:bb"}, {"wifimac", "66:77:88:99:aa:bb"}},
        {{"--wifi0_ip", "10.9.0.2"}, {"wifiip", "10.9.0.2"}},
        {{"--wifi0_mask", "255.255.255.0"}, {"wifinm", "255.255.255.0"}},
        {{"--wifi0_gw", "10.9.0.1"}, {"wifigw", "10.9.0.1"}},
    };
    std::vector<StartedProgram> runs;
    runs.push_back(start_program(board.dir(), {"-u"}, "install"));
    for (size_t i = 0; i < settings.size(); ++i)
        runs.push_back(start_program(board.dir(), settings[i].first, std::to_string(i)));
    for (size_t i = 0; i < runs.size(); ++i) {
        ProgramRun r = finish_program(runs[i]);
        EXPECT_EQ(r.status, 0) << (i == 0 ? "-u" : settings[i - 1].first[0]) << ": " << r.err;
    }
    auto env = board.boot_env();
    for (const auto &s : settings) EXPECT_EQ(env.get(s.second.first), s.second.second) << s.second.first;
    EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs2"));
    EXPECT_TRUE(has(env.get("bootcmd"), " ker2 "));
    EXPECT_EQ(board.read_file("/mnt/nand/upfw.log"), "0\nupdate success!\n");
}

// The lock file also carries a whole-file flock, so that a fleet script's
// `flock /run/update.lock CMD` and update keep each other out, each way.
TEST(RunsBesideEachOther, AScriptsFlockAndUpdateKeepEachOtherOut) {
    TestBoard board;
    board.set_conf("LOCK_WAIT_LIMIT", "1");  // the refusal after a real wait, shortened
    const std::string lock_file = board.path("/run/update.lock");
    const std::string flock_tool = "flock -n '" + lock_file + "' true";

    // A script holds the flock: a setting waits, then gives up unchanged.
    {
        const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const auto env_before = board.flash(1);
        ProgramRun r = run_program(board.dir(), {"-N", "X"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Another program holds /run/update.lock (flock)\n");
        EXPECT_EQ(board.flash(1), env_before);
        // Reports neither wait nor change anything.
        r = run_program(board.dir(), {"--show"});
        EXPECT_EQ(r.status, 0) << r.err;
        ::close(fd);
    }
    ProgramRun r = run_program(board.dir(), {"-N", "X"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.boot_env().get("sn"), "X");

    // update (here this process, as the application would) holds the lock:
    // the script's flock is kept out until it is released.
    ASSERT_EQ(upfw_lock(), 0);
    EXPECT_NE(::system(flock_tool.c_str()), 0) << "flock got the lock while update held it";
    ASSERT_EQ(upfw_unlock(), 0);
    EXPECT_EQ(::system(flock_tool.c_str()), 0);
    ASSERT_EQ(upfw_try_lock(), 0);
    EXPECT_NE(::system(flock_tool.c_str()), 0) << "flock got the lock while a report held it";
    ASSERT_EQ(upfw_unlock(), 0);
}
