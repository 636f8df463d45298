// The verdict of a run reaches the person who ran it even when the result
// log cannot be written: the line saying why the log failed, then the
// result message, and the run's own status.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// A boot loader newer than the board's, a kernel, a file system and the
// update program: the run writes them and switches.
const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}, {3, {4000, v(0, 1, 0, 1)}}};
// Of another platform: refused before anything is written.
const std::map<int, TestPayload> kOtherPlatform = {
    {0, {3000, v(72, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}};

TEST(Verdict, ShownWhenTheResultLogCannotBeWritten) {
    struct Case {
        const char *what;
        const char *conf_key, *conf_value;
        bool no_mnt_nand;  // the directory of the log is missing
        std::vector<std::string> args;  // "GOOD" and "OTHER" stand for the images' paths
        int status;
        const char *err_end;  // how standard error ends
    };
    const Case cases[] = {
        {"a full /mnt/nand, an installation", "NO_SPACE", "/mnt/nand", false, {"-u", "GOOD"}, 0,
         "write /mnt/nand/upfw.log: No space left on device\nupdate success!\n"},
        {"a full /mnt/nand, a refused image", "NO_SPACE", "/mnt/nand", false, {"-u", "OTHER"}, 242,
         "write /mnt/nand/upfw.log: No space left on device\nfirmware mismatch!\n"},
        {"no /mnt/nand, an installation", "NO_SPACE", "", true, {"-u", "GOOD"}, 0,
         "open /mnt/nand/upfw.log: No such file or directory\nupdate success!\n"},
        {"no /mnt/nand, an unpacking that fails", "NO_SPACE", "/dev/shm", true, {"-a", "GOOD"}, 255,
         "open /mnt/nand/upfw.log: No such file or directory\nAnalysis GOOD faild!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        const std::string good = make_test_image(board, "good", kImage);
        const std::string other = make_test_image(board, "other", kOtherPlatform);
        board.write_file("/mnt/nand/upfw.log", "0\nupdate success!\n");
        board.set_conf(c.conf_key, c.conf_value);
        if (c.no_mnt_nand) ASSERT_EQ(system(("rm -rf '" + board.path("/mnt/nand") + "'").c_str()), 0);
        std::vector<std::string> args = c.args;
        for (auto &a : args) a = a == "GOOD" ? good : a == "OTHER" ? other : a;
        const ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string err_end = c.err_end;
        const size_t at = err_end.find("GOOD");
        if (at != std::string::npos) err_end.replace(at, 4, good);
        ASSERT_GE(r.err.size(), err_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - err_end.size()), err_end) << r.err;
        // A refused image leaves the log of the run before; an installation
        // removed it at its first change, as it could not say it was under way.
        if (!c.no_mnt_nand)
            EXPECT_EQ(board.exists("/mnt/nand/upfw.log"), c.status != 0) << board.read_file("/mnt/nand/upfw.log");
    }
}

}  // namespace
