// A seeded random walk over a recorder's life: installations of good and
// broken images, switches, command lines and settings, faults of the flash
// and power cuts anywhere. After every step the copies the boot lines name
// must be copies the recorder can start: records not torn, the kernel a boot
// image the boot command reads whole, the root file system UBI for this
// flash that the kernel attaches with its root volume.
//
// Some steps run the program as the field runs it, in its own process, and
// land a real signal at a random flash operation: a stop (SIGTERM, SIGINT)
// ends the run between steps, a dropped terminal (SIGHUP) or a reader gone
// away (a closed pipe) ends nothing.
//
// UPDATE_RANDOM_SEED=N runs one seed (the seed of a failure is printed with
// it); UPDATE_RANDOM_STEPS=N makes the walks longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <mtd/ubi-user.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "boot/boot.h"
#include "engine/engine.h"
#include "env/env.h"
#include "platform/os.h"
#include "startable/startable.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

using platform::os;

long env_number(const char *name, long fallback) {
    const char *text = getenv(name);
    return text && *text ? strtol(text, nullptr, 0) : fallback;
}

char digit_after(const std::string &line, const char *key) {
    const size_t at = line.find(key);
    return at == std::string::npos || at + strlen(key) >= line.size() ? 0 : line[at + strlen(key)];
}

// Whether the kernel attaches `dev` and shows `volume` on it, asked the way
// the kernel is asked; the answer in *why.
bool attaches_with(const char *dev, const std::string &volume, std::string *why) {
    platform::unique_fd ctrl(os().open("/dev/ubi_ctrl", O_RDONLY));
    if (!ctrl.valid()) return true;  // a kernel without UBI
    ubi_attach_req req{};
    req.ubi_num = UBI_DEV_NUM_AUTO;
    req.mtd_num = startable::mtd_number(dev);
    if (os().ioctl(ctrl.get(), UBI_IOCATT, &req) != 0) {
        *why = std::string("attach: ") + strerror(errno);
        return false;
    }
    const bool there = startable::has_volume(req.ubi_num, volume);
    int32_t number = req.ubi_num;
    os().ioctl(ctrl.get(), UBI_IOCDET, &number);
    if (!there) *why = "no volume " + volume;
    return there;
}

// The copies the boot loader would start, as it would start them.
void expect_named_copies_start(TestBoard &board, const std::string &step) {
    int chosen = -1;
    const sim::DecodedEnv env = board.boot_env(&chosen);
    ASSERT_GE(chosen, 0) << step << ": no environment copy holds";
    const std::string bootargs = env.get("bootargs"), bootcmd = env.get("bootcmd");
    const char ker = digit_after(bootcmd, "ker"), fs = digit_after(bootargs, "=fs");
    ASSERT_TRUE((ker == '1' || ker == '2') && (fs == '1' || fs == '2')) << step << ": " << bootcmd << " / " << bootargs;
    const std::string kernel_copy = std::string("ker") + ker, rootfs_copy = std::string("fs") + fs;
    const std::string kernel_dev = std::string("/dev/mtd") + (ker == '1' ? "3" : "4"),
                      rootfs_dev = std::string("/dev/mtd") + (fs == '1' ? "5" : "6");
    for (const std::string &copy : {kernel_copy, rootfs_copy}) {
        const std::string record = env.get(copy);
        EXPECT_FALSE(record.size() >= 8 && record.compare(record.size() - 8, 8, " writing") == 0)
            << step << ": " << copy << " is named while being written";
    }
    startable::PartitionBytes kernel;
    const status::Status kernel_open = kernel.open(kernel_dev.c_str());
    ASSERT_TRUE(kernel_open.ok()) << kernel_open.cause();
    const status::Status kernel_verdict = startable::check_kernel(kernel, kernel_copy.c_str(), bootcmd.c_str());
    EXPECT_TRUE(kernel_verdict.ok()) << step << ": " << kernel_copy << ": " << kernel_verdict.cause();
    startable::PartitionBytes rootfs;
    const status::Status rootfs_open = rootfs.open(rootfs_dev.c_str());
    ASSERT_TRUE(rootfs_open.ok()) << rootfs_open.cause();
    startable::UbiGeometry geo;
    const status::Status geometry =
        startable::ubi_geometry(rootfs_dev.c_str(), rootfs_copy.c_str(), bootargs.c_str(), &geo);
    ASSERT_TRUE(geometry.ok()) << geometry.cause();
    const status::Status rootfs_verdict =
        startable::check_ubi_copy(rootfs, geo, startable::root_volume(bootargs.c_str()));
    EXPECT_TRUE(rootfs_verdict.ok()) << step << ": " << rootfs_copy << ": " << rootfs_verdict.cause();
    std::string why;
    EXPECT_TRUE(attaches_with(rootfs_dev.c_str(), startable::root_volume(bootargs.c_str()), &why))
        << step << ": " << rootfs_copy << ": " << why;
}

class Walk {
public:
    Walk(uint32_t seed) : rng_(seed) {}

    void run(long steps) {
        expect_named_copies_start(board_, "as the recorder leaves the factory");
        for (long i = 0; i < steps && !testing::Test::HasFatalFailure(); ++i) {
            std::string step = std::to_string(i) + " ";
            one_step(&step);
            expect_named_copies_start(board_, step);
        }
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    // A fault of the flash that the product must ride out, for one step.
    std::pair<std::string, std::string> fault(std::string *step) {
        static const char *const parts[] = {"mtd3", "mtd4", "mtd5", "mtd6"};
        const std::string part = parts[pick(4)];
        const uint32_t page = pick(48) * 2048;
        switch (pick(6)) {
        case 0: *step += "worn page " + part + " "; return {"WORN_PAGES", part + ":" + std::to_string(page)};
        case 1: *step += "weak page " + part + " "; return {"WEAK_PAGES", part + ":" + std::to_string(page)};
        case 2: *step += "erase fails " + part + " "; return {"ERASE_FAIL", part};
        case 3: *step += "environment unwritable "; return {"IO_ERROR", "mtd1:write"};
        default: *step += "power cut "; return {"POWER_CUT_AFTER", std::to_string(1 + pick(400))};
        }
    }

    void one_step(std::string *step) {
        if (pick(4) == 0) return signalled(step);
        std::pair<std::string, std::string> faulty;
        if (pick(3) == 0) {
            faulty = fault(step);
            board_.set_conf(faulty.first, faulty.second);
        }
        ASSERT_EQ(env_init(), 0);
        act(step);
        env_deinit();
        if (!faulty.first.empty()) board_.set_conf(faulty.first, "");  // and the recorder restarts
        board_.reboot();
    }

    void act(std::string *step) {
        const uint32_t seed = ++images_;
        switch (pick(6)) {
        case 0:
        case 1: {
            *step += "good image";
            install({{1, {2000 + pick(300000), 0, seed}}, {2, {pick(900000), 0, seed}}});
            break;
        }
        case 2: {
            TestPayload kernel = {2000 + pick(300000), 0, seed}, rootfs = {pick(600000), 0, seed};
            switch (pick(4)) {
            case 0: *step += "kernel of random bytes"; kernel.raw = true; break;
            case 1: *step += "file system of random bytes"; rootfs.size = 300000; rootfs.raw = true; break;
            case 2: {
                *step += "UBI for another sub-page";
                auto shape = board_ubi_spec(board_, seed);
                shape.vid_hdr_offset = 2048;
                rootfs.bytes = sim::make_ubi_image(shape);
                break;
            }
            default: *step += "UBI with damaged volume tables"; rootfs.bytes = ubi_with_damaged_tables(board_, 300000, seed);
            }
            install({{1, kernel}, {2, rootfs}});
            break;
        }
        case 3: {
            const unsigned index = pick(3);
            *step += "-S " + std::to_string(index);
            capture_output([&] { return set_switch_filesys(index); });
            break;
        }
        case 4: {
            const int copy = 1 + int(pick(2));
            *step += "-C onto fs" + std::to_string(copy);
            const std::string line = "mem=1024M console=ttyAMA" + std::to_string(pick(2)) + ",115200 ubi.mtd=fs" +
                                     std::to_string(copy) + " root=ubi0:rootfs rw rootfstype=ubifs";
            capture_output([&] { return set_ptb_cmdline(line.c_str()); });
            break;
        }
        default:
            *step += "settings";
            capture_output([&] { return set_ptb_bootdelay((unsigned char)pick(256)) | set_ptb_sn("BV0123"); });
        }
    }

    // The program in its own process, paused at a random flash operation,
    // gets a signal there and is let go on.
    void signalled(std::string *step) {
        struct Kind {
            const char *name;
            int sig;  // 0: the reader of standard output goes away
            bool stops;
        };
        static const Kind kinds[] = {
            {"SIGTERM", SIGTERM, true}, {"SIGINT", SIGINT, true}, {"SIGHUP", SIGHUP, false}, {"closed pipe", 0, false}};
        const Kind &kind = kinds[pick(4)];
        std::vector<std::string> args;
        const bool installs = pick(2) == 0;
        long at;
        if (installs) {
            const uint32_t seed = ++images_;
            // Versions the program's compatibility check takes for this
            // board, and a boot loader newer than its own.
            const std::map<int, TestPayload> slots = {{0, {3000, v(71, 9, 1, 5), seed}},
                                                      {1, {2000 + pick(300000), v(71, 9, 0, 20), seed}},
                                                      {2, {pick(900000), v(71, 9, 0, 20), seed}}};
            args = {"-u", make_test_image(board_, "walk", slots)};
            at = 1 + pick(300);
            *step += "good image ";
        } else {
            switch (pick(3)) {
            case 0: args = {"-S", std::to_string(1 + pick(2))}; break;
            case 1: args = {"-S", std::to_string(1 + pick(2)), "-D", std::to_string(pick(10))}; break;
            default: args = {"-N", "BV" + std::to_string(pick(1000)), "-D", std::to_string(pick(10)), "--serverip", "10.0.0.9"};
            }
            for (const auto &a : args) *step += a + " ";
            at = 1 + pick(3);
        }
        *step += "in its own process, " + std::string(kind.name) + " at flash operation " + std::to_string(at);
        board_.set_conf("PAUSE_AT", std::to_string(at));
        const sim::DecodedEnv before = board_.boot_env();
        const std::string log_before = board_.exists("/mnt/nand/upfw.log") ? board_.read_file("/mnt/nand/upfw.log") : "";
        const std::string reboots_before = read_host_file(board_.dir() + "/reboot.log");

        StartedProgram started = start_program(board_.dir(), args, "walk", kind.sig == 0);
        ProgramRun run;
        const bool landed = wait_for_pause(started, &run);
        if (landed) {
            if (kind.sig) {
                kill(started.pid, kind.sig);
            } else {
                close(started.out_pipe);
                started.out_pipe = -1;
            }
            kill(started.pid, SIGCONT);
            run = finish_program(started);
        } else {
            *step += " (ended before it)";
        }
        board_.set_conf("PAUSE_AT", "");
        SCOPED_TRACE(*step);

        EXPECT_EQ(run.signal, 0) << "the program died of signal " << run.signal << "\n" << run.err;
        const bool stopped = has(run.err, "Stopped on request");
        EXPECT_TRUE(!stopped || (landed && kind.stops)) << run.err;
        const std::string log = board_.exists("/mnt/nand/upfw.log") ? board_.read_file("/mnt/nand/upfw.log") : "";
        if (installs) {
            // A good image installs, or a stop ends it between steps with
            // the old boot lines, or it fails as it would without a signal
            // (the blocks worn by earlier steps may leave no room): the
            // log holds the code the run exited with, never a success of a
            // run that did not succeed.
            EXPECT_EQ(run.status == 240, stopped) << run.err;
            EXPECT_EQ(log.substr(0, log.find('\n')), std::to_string(int(int8_t(run.status)))) << run.err;
            EXPECT_EQ(has(log, "update success!"), run.status == 0) << log;
            if (stopped) {
                EXPECT_EQ(log, "-16\nupdate stopped!\n");
                EXPECT_EQ(board_.boot_env().get("bootcmd"), before.get("bootcmd"));
                EXPECT_EQ(board_.boot_env().get("bootargs"), before.get("bootargs"));
            }
        } else {
            // A switch may be refused for a copy that cannot start; a
            // stop leaves later settings unstored (-1), and the switch,
            // when stored, takes effect at the next boot, not by a reboot.
            EXPECT_TRUE(run.status == 0 || run.status == 255) << run.status << "\n" << run.err;
            EXPECT_EQ(log, log_before) << "a settings run wrote the result log";
            const bool switch_stored_by_stopped_run =
                landed && kind.stops && has(run.err, "the switch takes effect at the next boot");
            if (stopped || switch_stored_by_stopped_run) {
                EXPECT_EQ(read_host_file(board_.dir() + "/reboot.log"), reboots_before) << run.err;
            }
        }
        board_.reboot();
    }

    void install(const std::map<int, TestPayload> &slots) {
        const std::string image = make_test_image(board_, "walk", slots);
        capture_output([&] { return UPFW_run_update(image.c_str()); });
    }

    std::mt19937 rng_;
    TestBoard board_;
    uint32_t images_ = 0;
};

}  // namespace

TEST(StartableRandom, EveryStepLeavesTheBootLinesOnCopiesThatCanStart) {
    const long steps = env_number("UPDATE_RANDOM_STEPS", 40);
    std::vector<uint32_t> seeds = {1, 2, 3, 4};
    if (getenv("UPDATE_RANDOM_SEED")) seeds = {uint32_t(env_number("UPDATE_RANDOM_SEED", 1))};
    for (uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (UPDATE_RANDOM_SEED=" + std::to_string(seed) + ")");
        Walk(seed).run(steps);
        if (HasFailure()) break;
    }
}
