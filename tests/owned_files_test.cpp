// The files the program writes on the recorder's flash file system (the
// result log, its temporary, the compatibility marker) are its own: never
// written through a link planted in their place, 0644 whatever the umask,
// and made by the program itself rather than by a shell command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"
#include "engine/installation.h"

namespace {

// A file outside the recorder's trees that a planted link points at.
struct Target {
    explicit Target(const TestBoard &board) : path(board.dir() + "/elsewhere") {
        write_host_file(path, kContent);
    }
    bool unchanged() const { return read_host_file(path) == kContent; }
    static constexpr const char *kContent = "someone else's file\n";
    std::string path;
};

// The mode bits and type of a recorder path, not followed.
struct stat lstat_of(const TestBoard &board, const std::string &recorder_path) {
    struct stat st {};
    EXPECT_EQ(::lstat(board.path(recorder_path).c_str(), &st), 0) << recorder_path;
    return st;
}

void expect_own_regular_file(const TestBoard &board, const std::string &recorder_path) {
    const struct stat st = lstat_of(board, recorder_path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << recorder_path << " is not a regular file";
    EXPECT_EQ(st.st_mode & 07777, 0644u) << recorder_path;
    EXPECT_EQ(st.st_uid, geteuid()) << recorder_path;
}

// Runs `call` with the given umask, then puts the old one back.
template <typename Call>
auto with_umask(mode_t mask, Call call) {
    const mode_t old = ::umask(mask);
    auto r = call();
    ::umask(old);
    return r;
}

const std::map<int, TestPayload> kRefusedImage = {
    // A boot loader of another platform: the compatibility check refuses it.
    {0, {3000, v(70, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}};

}  // namespace

// A refused installation writes "-14\nfirmware mismatch!" into the log; a
// link planted at the log's temporary or at the log itself must take none
// of it to its target, and the log ends a regular 0644 file of its own.
TEST(OwnedFiles, TheResultLogIsNeverWrittenThroughALink) {
    for (const char *planted : {"/mnt/nand/upfw.log.tmp", "/mnt/nand/upfw.log"}) {
        TestBoard board;
        const Target target(board);
        ASSERT_EQ(::symlink(target.path.c_str(), board.path(planted).c_str()), 0);
        std::string image = make_test_image(board, "r", kRefusedImage);
        board.write_file("/dev/shm/updateFM.bin", read_host_file(image));
        const ProgramRun r = with_umask(0, [&] { return run_program(board.dir(), {"-u"}); });
        EXPECT_NE(r.status, 0) << planted;
        EXPECT_TRUE(target.unchanged()) << planted << ": the link's target was written: "
                                        << read_host_file(target.path);
        EXPECT_EQ(board.read_file("/mnt/nand/upfw.log"), "-14\nfirmware mismatch!\n") << planted;
        expect_own_regular_file(board, "/mnt/nand/upfw.log");
        EXPECT_FALSE(board.exists("/mnt/nand/upfw.log.tmp")) << planted;
        EXPECT_TRUE(has(r.err, std::string(planted) + " was a symbolic link")) << planted << ": " << r.err;
    }
}

// A leftover temporary of a killed run (with a mode a umask of 000 gave
// it) is replaced, not reused; the log is 0644 under any umask.
TEST(OwnedFiles, TheResultLogIs0644WhateverTheUmask) {
    TestBoard board;
    board.write_file("/mnt/nand/upfw.log.tmp", "half a log of a killed run");
    ASSERT_EQ(::chmod(board.path("/mnt/nand/upfw.log.tmp").c_str(), 0666), 0);
    char message[] = "update success!\n";
    const Captured c = with_umask(0, [&] { return capture_output([&] { return UPFW_log(0, message); }); });
    EXPECT_EQ(c.result, 16);
    EXPECT_EQ(c.err, message) << "a run's own leftover is no stranger's file";
    EXPECT_EQ(board.read_file("/mnt/nand/upfw.log"), "0\nupdate success!\n");
    expect_own_regular_file(board, "/mnt/nand/upfw.log");
}

namespace {

// The compatibility check of a 7.x recorder asked about an 8.x image: it
// passes and leaves the marker.
std::pair<int, std::string> check_seven_to_eight(TestBoard &board) {
    EXPECT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "c", {{0, {100, v(71, 9, 1, 4)}}, {2, {100, v(71, 8, 0, 10)}}});
    const Captured c = with_umask(0, [&] {
        return capture_output([&] { return UPFW_version_check(image.c_str()); });
    });
    env_deinit();
    return {c.result, c.err};
}

sim::InitOptions seven_board() {
    sim::InitOptions o;
    o.env_overrides = {{"fs1", sim::record_text("fs1", v(71, 7, 0, 20), 1, 1)}};
    return o;
}

}  // namespace

// The marker, made by the program: through no link, by no shell command,
// 0644 under a umask of 000; what was in its place is replaced and named.
TEST(OwnedFiles, TheCompatibilityMarkerIsTheProgramsOwn) {
    struct Case {
        const char *what;
        std::function<void(TestBoard &, const Target &)> plant;
        const char *line;  // what stderr must say ("" for nothing)
    };
    const std::string marker = "/mnt/nand/updb.cfg";
    const std::vector<Case> cases = {
        {"nothing there", [](TestBoard &, const Target &) {}, ""},
        {"a link to a file elsewhere",
         [&](TestBoard &b, const Target &t) { ASSERT_EQ(::symlink(t.path.c_str(), b.path(marker).c_str()), 0); },
         "was a symbolic link"},
        {"a dangling link, where touch would create a file",
         [&](TestBoard &b, const Target &t) {
             ASSERT_EQ(::symlink((t.path + ".new").c_str(), b.path(marker).c_str()), 0);
         },
         "was a symbolic link"},
        {"another owner's file",
         [&](TestBoard &b, const Target &) {
             b.write_file(marker, "");
             ASSERT_EQ(::chown(b.path(marker).c_str(), 65534, 65534), 0);
         },
         "was another owner's file"},
        {"its own marker of an earlier run, 0666",
         [&](TestBoard &b, const Target &) {
             b.write_file(marker, "");
             ASSERT_EQ(::chmod(b.path(marker).c_str(), 0666), 0);
         },
         ""},
    };
    for (const Case &c : cases) {
        if (geteuid() != 0 && has(c.what, "another owner")) continue;  // chown needs root
        TestBoard board(seven_board());
        const Target target(board);
        c.plant(board, target);
        const auto [result, err] = check_seven_to_eight(board);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_TRUE(target.unchanged()) << c.what;
        EXPECT_FALSE(::access((target.path + ".new").c_str(), F_OK) == 0) << c.what << ": created through a link";
        expect_own_regular_file(board, marker);
        EXPECT_FALSE(has(board.commands(), "touch")) << c.what << ": " << board.commands();
        if (*c.line)
            EXPECT_TRUE(has(err, c.line)) << c.what << ": " << err;
        else
            EXPECT_EQ(err, "") << c.what;
    }
}
