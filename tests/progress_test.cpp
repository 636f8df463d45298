// Progress of an installation: the callback's sequence and bounds, the
// status lines on a terminal (and nothing added elsewhere), and the
// simulator's estimate of the flash time on the recorder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "engine/engine.h"
#include "env/env.h"
#include "progress/progress.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

struct Event {
    upfw_phase phase;
    std::string partition;
    uint64_t phase_done, phase_total, run_done, run_total;
};

// Payloads are filled up to whole 2048-byte units in the image.
uint64_t padded(uint64_t n) { return (n + 2047) / 2048 * 2048; }

void record(const upfw_progress *p, void *context) {
    static_cast<std::vector<Event> *>(context)->push_back(
        {p->phase, p->partition, p->phase_done, p->phase_total, p->run_done, p->run_total});
}

const std::map<int, TestPayload> kImage = {
    {0, {70000, v(71, 9, 1, 5)}}, {1, {300000, v(71, 9, 0, 20)}}, {2, {700000, v(71, 9, 0, 20)}},
    {3, {5000, v(0, 1, 0, 1)}},   {4, {20000, v(71, 9, 0, 3)}},
};

}  // namespace

// An install with a factory bad block and a block written again (a page
// reading back wrong) in the file system's copy.
TEST(Progress, PhasesInOrderEveryPercentAndNeverBackwards) {
    sim::InitOptions o;
    o.conf = {{"BAD_BLOCKS", "mtd6:1"}, {"WEAK_PAGES", "mtd6:0x41000"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "p", kImage);
    std::vector<Event> events;
    upfw_set_progress(record, &events);
    auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
    upfw_set_progress(nullptr, nullptr);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(read_host_file(board.dir() + "/flash/badblocks"), "mtd6:2\n");  // the rewrite happened

    // Checking: from 0 to the payloads' whole size, run size not known yet.
    size_t i = 0;
    uint64_t last = 0;
    for (; i < events.size() && events[i].phase == UPFW_PHASE_CHECKING; ++i) {
        EXPECT_GE(events[i].phase_done, last);
        EXPECT_EQ(events[i].run_total, 0u);
        last = events[i].phase_done;
    }
    ASSERT_GT(i, 1u);
    EXPECT_EQ(events[i - 1].phase_done, events[i - 1].phase_total);
    EXPECT_EQ(events[i - 1].phase_total, padded(70000) + padded(300000) + padded(700000) + padded(5000) + padded(20000));

    // Each partition: erased, then written from 0 to the whole payload.
    const uint64_t run_total = padded(70000) + padded(300000) + padded(700000) + padded(20000);
    uint64_t run_done = 0;
    const std::pair<const char *, uint64_t> partitions[] = {
        {"uboot", padded(70000)}, {"ker2", padded(300000)}, {"fs2", padded(700000)}, {"logo", padded(20000)}};
    for (const auto &part : partitions) {
        ASSERT_LT(i + 1, events.size());
        EXPECT_EQ(events[i].phase, UPFW_PHASE_ERASING);
        EXPECT_EQ(events[i].partition, part.first);
        EXPECT_EQ(events[i].phase_done, 0u);
        EXPECT_EQ(events[i + 1].phase, UPFW_PHASE_ERASING);
        EXPECT_EQ(events[i + 1].phase_done, events[i + 1].phase_total);
        i += 2;
        std::set<uint64_t> percents;
        uint64_t done = 0;
        size_t calls = 0;
        for (; i < events.size() && events[i].phase == UPFW_PHASE_WRITING; ++i, ++calls) {
            const Event &e = events[i];
            EXPECT_EQ(e.partition, part.first);
            EXPECT_EQ(e.phase_total, part.second);
            EXPECT_GE(e.phase_done, done) << part.first << ": backwards";
            EXPECT_GE(e.run_done, run_done);
            EXPECT_LE(e.run_done, run_total);
            EXPECT_EQ(e.run_total, run_total);
            done = e.phase_done;
            run_done = e.run_done;
            percents.insert(e.phase_done * 100 / e.phase_total);
        }
        EXPECT_EQ(done, part.second) << part.first;
        EXPECT_LE(calls, 102u) << part.first;
        if (part.second / 2048 >= 100) {  // a page is less than a percent: every percent is heard
            EXPECT_EQ(percents.size(), 101u) << part.first;
        }
    }
    EXPECT_EQ(run_done, run_total);
    ASSERT_EQ(events.size(), i + 2);
    EXPECT_EQ(events[i].phase, UPFW_PHASE_SWITCHING);
    EXPECT_EQ(events[i + 1].phase, UPFW_PHASE_DONE);
    EXPECT_EQ(events[i + 1].run_done, run_total);
    env_deinit();
}

TEST(Progress, AFailedRunEndsWithFailed) {
    sim::InitOptions o;
    o.conf = {{"ERASE_FAIL", "mtd6"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "p", {{1, {4096}}, {2, {4096}}});
    std::vector<Event> events;
    upfw_set_progress(record, &events);
    auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
    upfw_set_progress(nullptr, nullptr);
    EXPECT_EQ(r.result, -9);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, UPFW_PHASE_FAILED);
    EXPECT_EQ(events.back().run_done, 4096u);  // the kernel was written
    env_deinit();
}

namespace {

// Runs the program with standard error on a pseudo-terminal; what the
// terminal showed.
std::string run_on_terminal(const std::string &dir, const std::string &args) {
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    pid_t child = fork();
    if (child == 0) {
        dup2(slave, 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(master);
        std::string cmd = std::string(BOARDSIM_PATH) + " run '" + dir + "' -- " + args;
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(master);
    waitpid(child, nullptr, 0);
    return text;
}

}  // namespace

TEST(Progress, StatusLinesOnATerminalOnly) {
    TestBoard board;
    std::string image = make_test_image(board, "t", kImage);
    board.write_file("/dev/shm/updateFM.bin", read_host_file(image));
    std::string shown = run_on_terminal(board.dir(), "-u");
    // The terminal turns "\n" into "\r\n".
    EXPECT_TRUE(has(shown, "\rfs2    0%  0.0 MB of 0.7 MB  0:0")) << shown;
    EXPECT_TRUE(has(shown, "\rfs2   50%  0.3 MB of 0.7 MB  0:0")) << shown;
    EXPECT_TRUE(has(shown, "\rfs2  100%  0.7 MB of 0.7 MB  0:0")) << shown;
    EXPECT_TRUE(has(shown, "\rker2  100%  0.3 MB of 0.3 MB  0:0")) << shown;
    EXPECT_TRUE(has(shown, "\033[K\r\nupdate success!")) << shown;
    // Through a pipe nothing is added: the same run's standard error is
    // the result message alone.
    ProgramRun r = run_program(board.dir(), {"-u"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "update success!\n");
}

// A message printed while a status line is drawn stands on its own line,
// and in a log of both streams boardsim's estimate follows the program's
// last line instead of landing inside it.
TEST(Progress, MessagesNeverLandInsideAnotherLine) {
    TestBoard board;
    board.set_conf("BAD_BLOCKS", "mtd6:2");
    std::string image = make_test_image(board, "t", kImage);
    board.write_file("/dev/shm/updateFM.bin", read_host_file(image));
    std::string shown = run_on_terminal(board.dir(), "-u");
    EXPECT_TRUE(has(shown, "\033[K\r\nBad block at 40000, 1 block(s) from 40000 will be skipped\r\n")) << shown;
    EXPECT_FALSE(has(shown, "0:00Bad block")) << shown;

    TestBoard refusing;
    const std::string other_platform =
        make_test_image(refusing, "p", {{0, {100, v(9, 9, 1, 5)}}, {1, {100}}, {2, {100}}});
    refusing.write_file("/dev/shm/updateFM.bin", read_host_file(other_platform));
    FILE *pipe = popen((std::string(BOARDSIM_PATH) + " run '" + refusing.dir() + "' -- -D 3 -u 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string log;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) log.append(buffer, n);
    pclose(pipe);
    // The reason, then the verdict; the setting before it on the line is
    // not stored for an image the recorder refuses.
    EXPECT_TRUE(has(log, "platform dismatch !\nfirmware mismatch!\n")) << log;
    EXPECT_EQ(refusing.boot_env().get("bootdelay"), "1");
}

TEST(Progress, FlashTimeEstimateOfASmallBoard) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "e", {{1, {4096}}, {2, {6144}}});
    board.reboot();  // count from here
    ASSERT_EQ(env_init(), 0);
    auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
    ASSERT_EQ(r.result, 0) << r.err;
    // NAND: ker2 (8 blocks of 128 KiB) and fs2 (16) erased block by block;
    // 2 + 25 pages of payload programmed (the smallest UBI image: the two
    // layout blocks' headers and tables, the first volume block's headers)
    // and an erase-counter header in each of fs2's 13 empty blocks, read
    // back; the attach scans fs2. SPI NOR: four saves of the environment
    // (the copies marked being written, two records, the boot lines), two
    // copies each, each copy its one 64 KiB sector erased and only its text
    // and counter programmed.
    // 40 x 250 + 214 x 80 + 24 x 2000 + 4728 x 2.7 + 8 x 150000 us = 1.29 s
    EXPECT_EQ(board.os().flash_time_estimate(),
              "boardsim: on the recorder this run's flash operations take about 1.3 s (NAND: 40 pages programmed, 214 "
              "read, 24 blocks erased; SPI NOR: 4834 bytes programmed, 8 sectors erased)\n");
    env_deinit();
    // A setting with a timing model of the board's own: one save of two
    // copies, 2 x 100000 + 1188 x 1 us = 0.20 s.
    board.set_conf("NOR_SECTOR_ERASE_US", "100000");
    board.set_conf("NOR_BYTE_PROGRAM_NS", "1000");
    ProgramRun run = run_program(board.dir(), {"-N", "X"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.estimate,
              "boardsim: on the recorder this run's flash operations take about 0.2 s (NAND: 0 pages programmed, 0 "
              "read, 0 blocks erased; SPI NOR: 1230 bytes programmed, 2 sectors erased)\n");
    // 4 KiB sectors: each copy's text and its counter lie in two sectors of
    // 45 ms each. 4 x 45000 + 1188 x 2.7 us = 0.18 s
    board.set_conf("NOR_ERASE", "4096");
    board.set_conf("NOR_SECTOR_ERASE_US", "");
    board.set_conf("NOR_BYTE_PROGRAM_NS", "");
    run = run_program(board.dir(), {"-N", "Y"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.estimate,
              "boardsim: on the recorder this run's flash operations take about 0.2 s (NAND: 0 pages programmed, 0 "
              "read, 0 blocks erased; SPI NOR: 1230 bytes programmed, 4 sectors erased)\n");
    EXPECT_EQ(run_program(board.dir(), {"--help"}).estimate, "");
}
