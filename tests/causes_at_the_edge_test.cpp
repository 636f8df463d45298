// Every failure's cause reaches the edge: the line printed, the JSON
// line's "cause" and upfw_install_result.cause say the same thing, and say
// what is so (an environment both of whose copies are damaged, a copy UBI
// holds, a check that refused), not a step further down that failed
// because of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "trust/trust.h"
#include "tests/program.h"

namespace {

const char kDamaged[] = "Both copies of the boot environment are damaged (neither CRC holds): nothing was stored.";

const std::map<int, TestPayload> kImage = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}};

// Neither CRC holds; both copies still read.
void damage_both_copies(TestBoard &board) {
    flip_env_bit(board, 0, "baudrate=115200", 9, 0x80);
    flip_env_bit(board, 0x10000, "baudrate=115200", 9, 0x80);
}

// Member `name` of the JSON line that ends `out`: a string as it reads,
// anything else as JSON writes it ("null", "true").
std::string member(const std::string &out, const std::string &name) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t start = text.rfind('\n');
    const std::string line = (start == std::string::npos ? text : text.substr(start + 1)) + "\n";
    const std::string m = "d.get(\"" + name + "\")";
    return json_query(line, "(" + m + " if isinstance(" + m + ", str) else json.dumps(" + m + "))");
}

upfw_install_result install_through_library(const std::string &image, unsigned flags, Captured *captured = nullptr) {
    upfw_install_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    EXPECT_EQ(env_init(), 0);
    Captured c = capture_output([&] { return UPFW_install(image.c_str(), flags, &result); });
    env_deinit();
    if (captured) *captured = c;
    return result;
}

}  // namespace

// The installation, the switch, the kernel line and the setters all refuse
// with the damaged environment as their cause and the way to mend it, and
// change nothing.
TEST(CausesAtTheEdge, ADamagedEnvironmentIsTheCauseOfEveryRefusal) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kImage);
    damage_both_copies(board);
    const auto before = board.flash(1);
    const std::vector<std::vector<std::string>> runs = {
        {"-u", "--json", image}, {"-e", "-u", "--json", image}, {"-S", "1"}, {"-S", "0"},
        {"-C", "root=/dev/nfs"}, {"-N", "FOO"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, 255 & (args.back() == image ? -4 : -1)) << r.err;
        EXPECT_TRUE(has(r.err, kDamaged)) << r.err;
        EXPECT_TRUE(has(r.err, "update --env_rebuild")) << r.err;
        EXPECT_FALSE(has(r.err, "bootargs not find fs")) << r.err;
        EXPECT_FALSE(has(r.err, "Can't find kernel partition")) << r.err;
        // Said once.
        const size_t first = r.err.find(kDamaged);
        EXPECT_EQ(r.err.find(kDamaged, first + 1), std::string::npos) << r.err;
        if (args.back() == image) {
            EXPECT_TRUE(has(member(r.out, "cause"), kDamaged)) << r.out;
            EXPECT_FALSE(has(r.out, "Update ker2")) << r.out;
        }
        EXPECT_EQ(board.flash(1), before);
    }
    for (unsigned flags : {0u, unsigned(UPFW_INSTALL_SKIP_COMPATIBILITY)}) {
        const upfw_install_result result = install_through_library(image, flags);
        EXPECT_EQ(result.status, -4);
        EXPECT_TRUE(has(result.cause, kDamaged)) << result.cause;
    }
    EXPECT_EQ(board.flash(1), before);
}

// --show and --show --json agree on their ending: both end 0 on a damaged
// environment and say so in what they print.
TEST(CausesAtTheEdge, ShowEndsAlikeOnADamagedEnvironment) {
    TestBoard board;
    damage_both_copies(board);
    ProgramRun text = run_program(board.dir(), {"--show"});
    ProgramRun json = run_program(board.dir(), {"--show", "--json"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(has(text.out, "Both environment copies are damaged")) << text.out;
    EXPECT_EQ(member(json.out, "environment_damaged"), "true") << json.out;
    EXPECT_TRUE(has(json.out, "\"damaged_copies\":[")) << json.out;
    TestBoard healthy;
    json = run_program(healthy.dir(), {"--show", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(member(json.out, "environment_damaged"), "false") << json.out;
}

// Each refusal of the compatibility check carries its own line as the cause.
TEST(CausesAtTheEdge, ACompatibilityRefusalSaysWhy) {
    TestBoard board;
    const std::string other = make_test_image(
        board, "o", {{0, {3000, v(72, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}});
    ProgramRun r = run_program(board.dir(), {"-u", "--json", other});
    EXPECT_EQ(r.status, UPFW_MISMATCH & 0xFF) << r.err;
    EXPECT_EQ(member(r.out, "cause"), "platform dismatch !") << r.out;
    const upfw_install_result result = install_through_library(other, 0);
    EXPECT_EQ(result.status, UPFW_MISMATCH);
    EXPECT_STREQ(result.cause, "platform dismatch !");
}

// An unsigned image on a recorder that trusts a key: the cause names the
// signature.
TEST(CausesAtTheEdge, ASignatureRefusalSaysWhy) {
    char pattern[] = "/tmp/updatekeys.XXXXXX";
    const std::string keys = mkdtemp(pattern);
    ASSERT_EQ(::system(("minisign -G -W -p '" + keys + "/k.pub' -s '" + keys + "/k.key' >/dev/null 2>&1 </dev/null")
                           .c_str()),
              0);
    sim::InitOptions o;
    o.trusted_keys = {keys + "/k.pub"};
    TestBoard board(o);
    ::system(("rm -rf '" + keys + "'").c_str());
    const std::string image = make_test_image(board, "u", kImage);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-u", "--json", image}, std::vector<std::string>{"-e", "-u", "--json", image}}) {
        ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, UPFW_NOT_TRUSTED & 0xFF) << r.err;
        const std::string cause = member(r.out, "cause");
        EXPECT_TRUE(has(cause, "signature")) << r.out;
        EXPECT_TRUE(has(r.err, cause)) << r.err;
    }
    const upfw_install_result result = install_through_library(image, 0);
    EXPECT_EQ(result.status, UPFW_NOT_TRUSTED);
    EXPECT_TRUE(has(result.cause, "signature")) << result.cause;
}

// A target copy that UBI holds is not a bad payload: the cause says it is
// attached, and nothing is written.
TEST(CausesAtTheEdge, AnAttachedTargetIsNamedAsAttached) {
    sim::InitOptions o;
    o.conf = {{"UBI_ATTACHED", "mtd6"}};
    TestBoard board(o);
    const std::string image = make_test_image(board, "a", kImage);
    ProgramRun r = run_program(board.dir(), {"-e", "-u", "--json", image});
    EXPECT_EQ(r.status, -9 & 0xFF) << r.err;
    const std::string cause = member(r.out, "cause");
    EXPECT_EQ(cause, "fs2 (/dev/mtd6) is attached as ubi0: not written while UBI uses it") << r.out;
    EXPECT_TRUE(has(r.err, cause + "\n")) << r.err;
    EXPECT_FALSE(has(r.err, "payload")) << r.err;
    EXPECT_FALSE(has(r.out, "Update ker2")) << r.out;
}

// Blocks retired while the file system was written reach the JSON line and
// the C result even when its attach then fails.
TEST(CausesAtTheEdge, BlocksRetiredBeforeAFailedAttachAreReported) {
    sim::InitOptions o;
    o.conf = {{"WORN_PAGES", "mtd6:0x20800"}, {"UBI_DETACH_FAIL", "1"}};
    TestBoard board(o);
    const std::string image = make_test_image(
        board, "r", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {3 * 0x20000, v(71, 9, 0, 20)}}});
    ProgramRun r = run_program(board.dir(), {"-e", "-u", "--json", image});
    ASSERT_EQ(r.status, -9 & 0xFF) << r.err;
    EXPECT_TRUE(has(r.err, "fs2: block at 0x20000 retired")) << r.err;
    EXPECT_TRUE(has(r.out, "\"partition\":\"fs2\",\"bytes\":393216,\"retired\":[131072]")) << r.out;
    EXPECT_EQ(member(r.out, "switched_to"), "null") << r.out;

    // The library's result, on fs1's worn block.
    TestBoard again(o);
    again.set_conf("WORN_PAGES", "mtd6:0x20800");
    const std::string image2 = make_test_image(
        again, "r", {{0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {3 * 0x20000, v(71, 9, 0, 20)}}});
    const upfw_install_result result = install_through_library(image2, UPFW_INSTALL_SKIP_COMPATIBILITY);
    ASSERT_EQ(result.status, -9) << result.cause;
    bool found = false;
    for (uint32_t i = 0; i < result.written_count; ++i) {
        if (strcmp(result.written[i].partition, "fs2") != 0) continue;
        found = true;
        EXPECT_EQ(result.retired[i], 1u);
        EXPECT_EQ(result.retired_at[i][0], 0x20000u);
    }
    EXPECT_TRUE(found);
}

// A result log that could not be written: said in the JSON line and in
// the C result, beside the run's own outcome.
TEST(CausesAtTheEdge, AResultLogNotWrittenIsInTheResults) {
    sim::InitOptions o;
    o.conf = {{"NO_SPACE", "/mnt/nand"}};
    TestBoard board(o);
    const std::string image = make_test_image(board, "l", kImage);
    ProgramRun r = run_program(board.dir(), {"-e", "-u", "--json", image});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = member(r.out, "log_failure");
    EXPECT_TRUE(has(log, "upfw.log: No space left on device")) << r.out;
    EXPECT_TRUE(has(r.err, log)) << r.err;

    TestBoard again(o);
    const std::string image2 = make_test_image(again, "l", kImage);
    upfw_install_result result = install_through_library(image2, UPFW_INSTALL_SKIP_COMPATIBILITY);
    EXPECT_EQ(result.status, 0) << result.cause;
    EXPECT_TRUE(has(result.log_failure, "upfw.log: No space left on device")) << result.log_failure;
    // Written, nothing to say.
    TestBoard fine;
    const std::string image3 = make_test_image(fine, "l", kImage);
    r = run_program(fine.dir(), {"-e", "-u", "--json", image3});
    EXPECT_EQ(member(r.out, "log_failure"), "null") << r.out;
    result = install_through_library(image3, UPFW_INSTALL_SKIP_COMPATIBILITY);
    EXPECT_STREQ(result.log_failure, "");
}

// The default booting a named copy keeps what both damaged copies hold
// alike (the serial number, the addresses, the partition records) and
// names what it could not keep.
TEST(CausesAtTheEdge, TheDefaultKeepsWhatBothCopiesAgreeOn) {
    sim::InitOptions o;
    o.env_overrides = {{"ethaddr", "00:11:22:33:44:55"}, {"sn", "SN0001"}};
    TestBoard board(o);
    const auto intact = board.boot_env();
    flip_env_bit(board, 0, "baudrate=115200", 9, 0x80);
    flip_env_bit(board, 0x10000, "sn=SN0001", 8, 0x01);  // SN0001 -> SN0000 in copy 1
    ProgramRun r = run_program(board.dir(), {"--env_default", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto env = board.boot_env();
    EXPECT_EQ(env.get("ethaddr"), "00:11:22:33:44:55");
    for (const char *record : {"uboot", "ker1", "fs1"}) EXPECT_EQ(env.get(record), intact.get(record)) << record;
    EXPECT_EQ(env.get("sn"), "");
    EXPECT_TRUE(has(r.out, "Not kept (the damaged copies differ on them, or only one holds them): sn")) << r.out;
    EXPECT_EQ(env.get("bootargs"), "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs");
}

// A run that ends before it began writing the file-system copy leaves that
// copy marked (it must not start beside the kernel the run may have
// written) but not called torn; the kernel copy it began is.
TEST(CausesAtTheEdge, OnlyACopyWhoseWritingBeganDidNotFinish) {
    sim::InitOptions o;
    o.conf = {{"IO_ERROR", "mtd4:write"}};
    TestBoard board(o);
    const std::string image = make_test_image(board, "k", kImage);
    ProgramRun r = run_program(board.dir(), {"-e", "-u", image});
    ASSERT_EQ(r.status, -8 & 0xFF) << r.err;
    ProgramRun show = run_program(board.dir(), {"--show"});
    EXPECT_TRUE(has(show.out, "ker2:(being written: an update did not finish; not started)\n")) << show.out;
    EXPECT_TRUE(has(show.out, "fs2:(not written: an update ended before it; not started)\n")) << show.out;
    ProgramRun json = run_program(board.dir(), {"--show", "--json"});
    EXPECT_TRUE(has(json.out, "{\"name\":\"fs2\",\"version\":\"0.0.0.0\",\"version_word\":0,\"size\":0,"
                              "\"date\":\"0/0/0\",\"date_word\":0,\"mark\":\"not_written\"}"))
        << json.out;
    EXPECT_TRUE(has(json.out, "\"name\":\"ker2\",\"version\":\"0.0.0.0\",\"version_word\":0,\"size\":0,"
                              "\"date\":\"0/0/0\",\"date_word\":0,\"mark\":\"being_written\"}"))
        << json.out;
    // Neither is switched to.
    board.set_conf("IO_ERROR", "");
    r = run_program(board.dir(), {"-S", "2"});
    EXPECT_EQ(r.status, 255) << r.err;
    // The next installation writes both and clears the marks.
    r = run_program(board.dir(), {"-e", "-u", image});
    EXPECT_EQ(r.status, 0) << r.err;
    show = run_program(board.dir(), {"--show"});
    EXPECT_FALSE(has(show.out, "not started")) << show.out;
}
