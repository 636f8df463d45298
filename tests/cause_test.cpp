// Why an installation failed, in words: the cause travels from the step
// that failed to the edges (the JSON line of -u --json, the C result of
// UPFW_install), while the printed lines, the result log and the codes
// stay as they are.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}};

std::string last_line(const std::string &out) {
    if (out.empty()) return "";
    size_t from = out.rfind('\n', out.size() - 2);
    return out.substr(from == std::string::npos ? 0 : from + 1);
}

// The text of the JSON line's "cause" member as printed (no escapes occur
// in the causes below).
std::string json_cause(const std::string &line) {
    const std::string key = "\"cause\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "(no cause member)";
    const size_t end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

struct Failure {
    const char *what;
    std::vector<std::pair<std::string, std::string>> conf;
    bool missing_image;
    int code;               // the result code
    const char *message;    // as logged
    std::string cause;      // the cause, or how it begins
    bool whole_cause;       // `cause` is all of it
    std::string ending;     // how the cause ends, when it is not whole
};

// A program failure on the file-system copy being written (its device
// refuses every write), and an image that is not there at all.
const Failure kFailures[] = {
    {"fs2 refuses writes", {{"IO_ERROR", "mtd6:write"}}, false, -9, "update filesys partition faild!\n",
     "every program of fs2 fails with Input/output error; no block was marked bad; the boot lines still name ker1 "
     "and fs1",
     true, ""},
    {"no image file", {}, true, UPFW_MISMATCH, "firmware mismatch!\n",
     "cannot open /dev/shm/x.bin: No such file or directory", true, ""},
};

void expect_cause(const Failure &f, const std::string &cause) {
    if (f.whole_cause) {
        EXPECT_EQ(cause, f.cause) << f.what;
    } else {
        EXPECT_EQ(cause.compare(0, f.cause.size(), f.cause), 0) << f.what << ": " << cause;
        EXPECT_GT(cause.size(), f.cause.size()) << f.what << ": the cause says why";
        EXPECT_TRUE(cause.size() >= f.ending.size() &&
                    cause.compare(cause.size() - f.ending.size(), f.ending.size(), f.ending) == 0)
            << f.what << ": " << cause;
    }
}

}  // namespace

TEST(Cause, ReachesTheJsonLineAndNothingElseChanges) {
    for (const Failure &f : kFailures) {
        sim::InitOptions o;
        o.conf = f.conf;
        TestBoard with_json(o), without(o);
        const std::string image = f.missing_image ? "/dev/shm/x.bin" : make_test_image(with_json, "i", kImage);
        if (!f.missing_image) make_test_image(without, "i", kImage);
        const std::string image_without = f.missing_image ? image : without.dir() + "/i.img";
        ProgramRun j = run_program(with_json.dir(), {"-u", "--json", image});
        ProgramRun t = run_program(without.dir(), {"-u", image_without});
        EXPECT_EQ(j.status, f.code & 0xFF) << f.what << j.err;
        // The text and the result log are those of a run without --json: the
        // cause is no line of its own.
        const std::string line = last_line(j.out);
        EXPECT_EQ(j.err, t.err) << f.what;
        EXPECT_EQ(with_json.read_file("/mnt/nand/upfw.log"), std::to_string(f.code) + "\n" + f.message) << f.what;
        EXPECT_TRUE(has(line, "\"status\":" + std::to_string(f.code) + ",")) << line;
        expect_cause(f, json_cause(line));
    }
    // Success: an empty cause.
    TestBoard board;
    ProgramRun j = run_program(board.dir(), {"-u", "--json", make_test_image(board, "i", kImage)});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(json_cause(last_line(j.out)), "");
}

// The C result carries the cause to the recorder's application; a caller
// built before `cause` existed (its size ends before it) never has those
// bytes written.
TEST(Cause, ReachesTheCResultOnlyWhenTheCallerHasRoomForIt) {
    for (const Failure &f : kFailures) {
        sim::InitOptions o;
        o.conf = f.conf;
        TestBoard board(o);
        const std::string image = f.missing_image ? "/dev/shm/x.bin" : make_test_image(board, "i", kImage);

        upfw_install_result result;
        memset(&result, 0xA5, sizeof result);
        result.size = sizeof result;
        Captured r = capture_output([&] { return UPFW_install(image.c_str(), 0, &result); });
        EXPECT_EQ(r.result, f.code) << f.what << r.err;
        EXPECT_EQ(result.status, f.code);
        EXPECT_STREQ(result.message, f.message);
        ASSERT_NE(memchr(result.cause, '\0', sizeof result.cause), nullptr);
        expect_cause(f, result.cause);

        struct {
            upfw_install_result r;
            unsigned char after[8];
        } older;
        memset(&older, 0xA5, sizeof older);
        older.r.size = offsetof(upfw_install_result, cause);
        r = capture_output([&] { return UPFW_install(image.c_str(), 0, &older.r); });
        EXPECT_EQ(r.result, f.code) << f.what;
        EXPECT_EQ(older.r.status, f.code);
        EXPECT_STREQ(older.r.message, f.message);
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&older);
        bool untouched = true;
        for (size_t i = offsetof(upfw_install_result, cause); i < sizeof older; ++i)
            untouched = untouched && bytes[i] == 0xA5;
        EXPECT_TRUE(untouched) << f.what << ": written beyond the size the caller set";
        env_deinit();
    }
    TestBoard board;
    upfw_install_result result;
    memset(&result, 0xA5, sizeof result);
    result.size = sizeof result;
    const std::string image = make_test_image(board, "i", kImage);
    Captured r = capture_output([&] { return UPFW_install(image.c_str(), 0, &result); });
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_STREQ(result.cause, "");
    env_deinit();
}
