// A dry run makes every check the real run makes before its first change
// and changes nothing: for each refusal it ends with the real run's code,
// the board (flash, environment, result log, every file) stays as it was
// byte for byte, and the real run that follows on the same board agrees.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/engine.h"
#include "env/env.h"
#include "tests/image_helpers.h"
#include "tests/program.h"

namespace {

// The image most cases share: three payloads keyed 0, 1 and 2. A case that needs a different image
// lists only the payloads it wants, so any key it leaves out is absent from that image.
const std::map<int, TestPayload> kGood = {
    {0, {3000, v(71, 9, 1, 5)}}, {1, {9000, v(71, 9, 0, 20)}}, {2, {20000, v(71, 9, 0, 20)}}};

// A UBI image whose volume reserves 12 blocks: it needs 16 good ones.
std::vector<uint8_t> twelve_volume_blocks() {
    sim::UbiSpec shape;
    shape.volume_lebs = 12;
    return sim::make_ubi_image(shape);
}

// One scenario. It is brace-initialised in field order (what, args, image, conf, env,
// flip_last_byte), and the defaults let a case stop after its args.
struct Case {
    const char *what;
    std::vector<std::string> args;  // "IMAGE" stands for the case's image
    // Built only when args holds the "IMAGE" placeholder, so cases such as "-S 2" never build an
    // image.
    std::map<int, TestPayload> image = kGood;
    std::vector<std::pair<std::string, std::string>> conf = {};
    std::vector<std::pair<std::string, std::string>> env = {};
    bool flip_last_byte = false;  // a payload that fails its CRC-32
};

}  // namespace

TEST(DryRun, EndsAsTheRealRunWouldAndChangesNothing) {
    // Each name in `what` must also be a key of kCodes, because the loop reads the expected code
    // with kCodes.at(), which throws on a missing name.
    const Case cases[] = {
        {"an image that installs", {"-u", "IMAGE"}},
        {"without the compatibility check", {"-e", "-u", "IMAGE"}},
        {"a payload that fails its CRC-32", {"-u", "IMAGE"}, kGood, {}, {}, true},
        {"an image for another platform", {"-u", "IMAGE"},
         {{1, {9000, v(1, 9, 0, 20)}}, {2, {20000, v(1, 9, 0, 20)}}}},
        {"no file-system payload", {"-e", "-u", "IMAGE"}, {{1, {9000, v(71, 9, 0, 20)}}}},
        {"a kernel the boot loader cannot start", {"-e", "-u", "IMAGE"},
         {{1, {9000, v(71, 9, 0, 20), 1, true}}, {2, {20000, v(71, 9, 0, 20)}}}},
        {"a file system past the good blocks", {"-e", "-u", "IMAGE"},
         {{1, {9000, v(71, 9, 0, 20)}}, {2, {0x1D0000, v(71, 9, 0, 20)}}}, {{"BAD_BLOCKS", "mtd6:3,mtd6:9"}}},
        {"a network root file system", {"-e", "-u", "IMAGE"}, kGood, {},
         {{"bootargs", "root=/dev/nfs nfsroot=1.2.3.4:/x"}}},
        {"a UBI image that needs more good blocks than fs2 has", {"-e", "-u", "IMAGE"},
         {{1, {9000, v(71, 9, 0, 20)}}, {2, {0, v(71, 9, 0, 20), 1, false, twelve_volume_blocks()}}},
         {{"BAD_BLOCKS", "mtd6:1"}}},
        {"a switch to an erased copy", {"-S", "2"}},
        {"an address that does not read", {"-E", "zz:11:22:33:44:55"}},
        {"an empty kernel command line", {"-C", ""}},
        {"settings", {"-N", "SN-DRY", "-D", "3"}},
        {"a switch to the copy in use", {"-S", "1"}},
        {"an image missing", {"-u", "/dev/shm/none.bin"}},
    };
    // The code each ends with: the refusals' own, before anything is written.
    const std::map<std::string, int> kCodes = {
        {"an image that installs", 0},
        {"without the compatibility check", 0},
        {"a payload that fails its CRC-32", -2},
        {"an image for another platform", UPFW_MISMATCH},
        {"no file-system payload", -9},
        {"a kernel the boot loader cannot start", -8},
        {"a file system past the good blocks", -9},
        {"a network root file system", -4},
        {"a UBI image that needs more good blocks than fs2 has", -9},
        {"a switch to an erased copy", -1},
        {"an address that does not read", -1},
        {"an empty kernel command line", -1},
        {"settings", 0},
        {"a switch to the copy in use", 0},
        {"an image missing", UPFW_MISMATCH},
    };
    // Every case gets a fresh TestBoard, so no case inherits flash, environment or files from an
    // earlier one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::InitOptions o;
        o.conf = c.conf;
        o.env_overrides = c.env;
        // The case's conf becomes board configuration (for example BAD_BLOCKS), and its env
        // overrides the stored boot environment (for example bootargs).
        TestBoard board(o);
        std::string image;
        bool uses_image = false;
        for (const std::string &a : c.args) uses_image |= a == "IMAGE";
        if (uses_image) {
            // The image is built before the board snapshot at 105, so writing the image file is
            // not counted as a change made by the dry run.
            image = make_test_image(board, "i", c.image);
            if (c.flip_last_byte) {
                std::string bytes = read_host_file(image);
                // XOR with 1 flips the lowest bit of the last byte, which makes the case's payload
                // fail its CRC-32 check.
                bytes[bytes.size() - 1] ^= 1;
                write_host_file(image, bytes);
            }
        }
        // The placeholder is swapped for the real path once, and the real run at 118 uses these
        // same args, so the dry run and the real run see identical options.
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "IMAGE") a = image;
        // `dry` puts --dry-run after the other options and `dry_json` puts --dry-run --json before
        // them. This exercises the flag at both ends of the command line.
        std::vector<std::string> dry = args, dry_json = args;
        dry.push_back("--dry-run");
        dry_json.insert(dry_json.begin(), {"--dry-run", "--json"});

        // These snapshots are taken once and both dry runs are compared against them. A change
        // made by either dry run is therefore caught, even one the second run would undo.
        const auto before = board_files(board.dir());
        const std::string commands_before = board.commands();
        const ProgramRun d = run_program(board.dir(), dry);
        EXPECT_TRUE(board_files(board.dir()) == before) << "changed:" << changed_files(before, board_files(board.dir()));
        const ProgramRun j = run_program(board.dir(), dry_json);
        EXPECT_EQ(j.status, d.status);
        EXPECT_TRUE(board_files(board.dir()) == before) << "changed:" << changed_files(before, board_files(board.dir()));
        EXPECT_TRUE(has(d.out + d.err, "Dry run: ")) << d.out << d.err;
        // Slicing at the earlier length keeps only the commands issued by the two dry runs. This
        // relies on commands() growing only by appending.
        const std::string commands = board.commands().substr(commands_before.size());
        // Each of these commands would alter the board or its caches, so none may appear during a
        // dry run.
        for (const char *change : {"flash_erase", "reboot", "touch", "chmod", "drop_caches", "sync"})
            EXPECT_FALSE(has(commands, change)) << commands;

        // The real run on the recorder the dry run left as it was.
        const ProgramRun r = run_program(board.dir(), args);
        // Because the dry runs left the board unchanged, the real run starts from the same state.
        // Equal statuses show that the dry run stops wherever the real run would.
        EXPECT_EQ(d.status, r.status) << "dry:\n" << d.out << d.err << "real:\n" << r.out << r.err;
        // Exit statuses are 8 bits, so each code is masked. For example, -2 & 0xFF = 254, -9 gives
        // 247 and -1 gives 255.
        EXPECT_EQ(d.status, kCodes.at(c.what) & 0xFF);
    }
}

// The dry run's executor says each step of the checked plan as what it
// would do, in the order the real run takes them, and does none.
TEST(DryRun, SaysEachStepOfThePlanAndDoesNone) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kGood);
    const ProgramRun d = run_program(board.dir(), {"-u", image, "--dry-run", "-D", "5"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(has(d.out, "Dry run: would leave cmd as it is: ")) << d.out;
    EXPECT_TRUE(has(d.out, "Dry run: would store bootdelay=5 (--delay)\n")) << d.out;
    EXPECT_TRUE(has(d.out, "Dry run: would note in the result log that an installation is under way\n"
                           "Dry run: would write bld into uboot (/dev/mtd0) and store its record\n"
                           "Dry run: would write ker into ker2 (/dev/mtd4) and store its record\n"
                           "Dry run: would write fs into fs2 (/dev/mtd6), attach it as a trial and store its record\n"
                           "Dry run: would switch the boot lines to ker2 and fs2\n"
                           "Dry run: every check before the first change passed; nothing was changed\n"))
        << d.out;
    // This is the real run's progress line for the ker2 write. Its absence shows that no write
    // even began.
    EXPECT_FALSE(has(d.out, "Update ker2 partition")) << d.out;  // nothing begun
    EXPECT_EQ(board.boot_env().get("bootdelay"), "1");

    const ProgramRun j = run_program(board.dir(), {"--json", "--dry-run", "-u", image});
    // rfind picks the last JSON object that starts with "dry_run", which is the summary line
    // printed at the end.
    const std::string line = j.out.substr(j.out.rfind("{\"dry_run\""));
    EXPECT_TRUE(has(line, "{\"dry_run\":true,\"status\":0,\"message\":\"\",\"cause\":\"\"")) << line;
    EXPECT_TRUE(has(line, "{\"slot\":\"fs\",\"partition\":\"fs2\",\"device\":\"/dev/mtd6\"}")) << line;
    EXPECT_TRUE(has(line, "{\"slot\":\"cmd\",\"skipped\":")) << line;
}

TEST(DryRun, TheLibraryTakesItAsAFlag) {
    TestBoard board;
    const std::string image = make_test_image(board, "i", kGood);
    const auto before = board_files(board.dir());
    const std::string commands_before = board.commands();
    upfw_install_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    // The dry run is requested through the flags argument, where the real call at 165 passes 0.
    Captured c = capture_output([&] { return UPFW_install(image.c_str(), UPFW_INSTALL_DRY_RUN, &result); });
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_EQ(result.written_count, 0u);
    EXPECT_STREQ(result.switched_filesys, "");
    EXPECT_TRUE(board_files(board.dir()) == before) << "changed:" << changed_files(before, board_files(board.dir()));
    EXPECT_FALSE(has(board.commands().substr(commands_before.size()), "sync"));
    // The real installation afterwards.
    c = capture_output([&] { return UPFW_install(image.c_str(), 0, &result); });
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_STREQ(result.switched_filesys, "fs2");
}
