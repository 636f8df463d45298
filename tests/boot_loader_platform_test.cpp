// A boot loader reaches uboot only when it is built for this recorder's
// platform (field a of the uboot record's version): one of another platform
// never starts, and a recorder with it in uboot never boots again. The
// compatibility check passes an image when either boot loader is this
// platform's, and -e (UPFW_INSTALL_SKIP_COMPATIBILITY) skips it; neither
// lets a foreign boot loader through. The rest of the run goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

constexpr int kUboot = 0, kBld = 0, kBld2 = 5;

// The kernel and file system every case carries, so that the run has
// something to install besides its boot loaders.
std::map<int, TestPayload> with_copies(std::map<int, TestPayload> loaders) {
    loaders[1] = {9000, v(71, 9, 0, 20)};
    loaders[2] = {20000, v(71, 9, 0, 20)};
    return loaders;
}

bool starts_with(const std::vector<uint8_t> &chip, const std::vector<uint8_t> &payload) {
    return chip.size() >= payload.size() && std::equal(payload.begin(), payload.end(), chip.begin());
}

}  // namespace

// A fresh simulated recorder has uboot 71.9.1.4.
TEST(BootLoaderPlatform, OnlyThisRecordersPlatformIsWrittenWhateverTheCheckSays) {
    struct Case {
        const char *what;
        const char *model;
        std::vector<std::string> args;
        std::map<int, TestPayload> loaders;
        int written;                     // the slot found in uboot afterwards, -1: uboot as it was
        std::vector<const char *> lines;  // on standard output
    } cases[] = {
        {"another platform's bld passes the check on bld2's platform", "BVN3144 NVR", {"-u"},
         {{kBld, {3000, v(72, 9, 1, 5)}}, {kBld2, {3000, v(71, 9, 1, 4)}}}, -1,
         {"bld: platform 72 is not this recorder's (71): not written\n"}},
        {"the check skipped, no loader of this platform", "BVN3144 NVR", {"-e", "-u"},
         {{kBld, {3000, v(70, 9, 1, 5)}}}, -1, {"bld: platform 70 is not this recorder's (71): not written\n"}},
        {"both of other platforms, the check skipped", "BVN3144 NVR", {"-e", "-u"},
         {{kBld, {3000, v(72, 9, 1, 5)}}, {kBld2, {3000, v(70, 9, 1, 9)}}}, -1,
         {"bld: platform 72 is not this recorder's (71): not written\n",
          "bld2: platform 70 is not this recorder's (71): not written\n"}},
        {"this platform's bld", "BVN3144 NVR", {"-u"}, {{kBld, {3000, v(71, 9, 1, 5)}}}, kBld, {}},
        {"this platform's bld2 beside another's bld", "BVN3144 NVR", {"-u"},
         {{kBld, {3000, v(72, 9, 1, 5)}}, {kBld2, {3000, v(71, 9, 1, 6)}}}, kBld2,
         {"bld: platform 72 is not this recorder's (71): not written\n"}},
        // The BVN4166 boots bld2 and takes any newer one of its own line
        // or another; never one of another platform.
        {"BVN4166, bld2 of another platform", "BVN4166", {"-e", "-u"},
         {{kBld, {3000, v(71, 9, 1, 5)}}, {kBld2, {3000, v(72, 9, 7, 5)}}}, -1,
         {"bld2: platform 72 is not this recorder's (71): not written\n"}},
        {"BVN4166, bld2 of this platform", "BVN4166", {"-e", "-u"},
         {{kBld, {3000, v(72, 9, 1, 5)}}, {kBld2, {3000, v(71, 9, 7, 5)}}}, kBld2,
         {"bld: platform 72 is not this recorder's (71): not written\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::InitOptions o;
        o.model_line = c.model;
        TestBoard board(o);
        const std::string image = make_test_image(board, "p", with_copies(c.loaders));
        const auto uboot = board.flash(kUboot);
        const std::string uboot_record = board.boot_env().get("uboot");
        std::vector<std::string> args = c.args;
        args.push_back(image);
        const ProgramRun r = run_program(board.dir(), args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char *line : c.lines) EXPECT_TRUE(has(r.out, line)) << line << r.out;
        if (c.lines.empty()) {
            EXPECT_FALSE(has(r.out, "is not this recorder's")) << r.out;
        }
        const auto env = board.boot_env();
        if (c.written < 0) {
            EXPECT_TRUE(board.flash(kUboot) == uboot) << "uboot was written";
            EXPECT_EQ(env.get("uboot"), uboot_record);
        } else {
            EXPECT_TRUE(starts_with(board.flash(kUboot), image_payload(image, c.written)));
        }
        // The copies not in use are written and switched to all the same.
        EXPECT_TRUE(starts_with(board.flash(4), image_payload(image, 1)));
        EXPECT_TRUE(has(env.get("bootcmd"), " ker2 ")) << env.get("bootcmd");
    }
}

TEST(BootLoaderPlatform, TheLibrarySkippingTheCheckKeepsAnotherPlatformsLoaderOut) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const std::string image = make_test_image(board, "l", with_copies({{kBld, {3000, v(70, 9, 1, 5)}}}));
    const auto uboot = board.flash(kUboot);
    upfw_install_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    Captured c = capture_output([&] { return UPFW_install(image.c_str(), UPFW_INSTALL_SKIP_COMPATIBILITY, &result); });
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_TRUE(has(c.out, "bld: platform 70 is not this recorder's (71): not written\n")) << c.out;
    EXPECT_TRUE(board.flash(kUboot) == uboot) << "uboot was written";
    EXPECT_STREQ(result.switched_filesys, "fs2");
    env_deinit();
}

TEST(BootLoaderPlatform, TheDryRunsPlanGivesThePlatformAsTheReason) {
    TestBoard board;
    const std::string image =
        make_test_image(board, "d", with_copies({{kBld, {3000, v(72, 9, 1, 5)}}, {kBld2, {3000, v(71, 9, 1, 4)}}}));
    const ProgramRun d = run_program(board.dir(), {"-u", image, "--dry-run"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(has(d.out, "Dry run: would leave bld as it is: platform 72 is not this recorder's (71)\n")) << d.out;
    EXPECT_TRUE(has(d.out, "Dry run: would leave bld2 as it is: not newer than the boot loader installed\n")) << d.out;
    const ProgramRun j = run_program(board.dir(), {"--json", "--dry-run", "-u", image});
    EXPECT_TRUE(has(j.out, "{\"slot\":\"bld\",\"skipped\":\"platform 72 is not this recorder's (71)\"}")) << j.out;
}
