// The update run end to end on the simulated recorder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "engine/engine.h"
#include "engine/plan.h"
#include "env/env.h"
#include "checksum/checksum.h"
#include "tests/crc_forge.h"
#include "tests/image_helpers.h"
#include "trust/signature_check.h"
#include "upfw/opened_image.h"
#include "engine/installation.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using RunResult = Captured;

RunResult run_update(const std::string &image) {
    return capture_output([&] { return UPFW_run_update(image.c_str()); });
}

std::vector<std::vector<uint8_t>> all_flash(const TestBoard &board) {
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < 10; ++i) parts.push_back(board.flash(i));
    return parts;
}

uint32_t upfw_offset(const std::string &image, int slot) {
    upfw_header hdr;
    EXPECT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
    return hdr.entry[slot].offset;
}

bool starts_with(const std::vector<uint8_t> &chip, const std::vector<uint8_t> &payload) {
    return chip.size() >= payload.size() && std::equal(payload.begin(), payload.end(), chip.begin());
}

// A NAND partition's bytes as a reader that skips the blocks marked bad at
// run time sees them (the boot loader and UBI skip them the same way).
std::vector<uint8_t> good_blocks(const TestBoard &board, int index) {
    const size_t block = 0x20000;
    std::set<size_t> bad;
    std::istringstream marked(read_host_file(board.dir() + "/flash/badblocks"));
    std::string line, prefix = "mtd" + std::to_string(index) + ":";
    while (std::getline(marked, line))
        if (line.compare(0, prefix.size(), prefix) == 0) bad.insert(std::stoul(line.substr(prefix.size())));
    auto chip = board.flash(index);
    std::vector<uint8_t> out;
    for (size_t b = 0; b * block < chip.size(); ++b)
        if (!bad.count(b)) out.insert(out.end(), chip.begin() + b * block, chip.begin() + (b + 1) * block);
    return out;
}

const std::map<int, TestPayload> kFullImage = {
    {0, {70000, v(71, 9, 1, 5)}}, {1, {300000, v(71, 9, 0, 20)}}, {2, {700000, v(71, 9, 0, 20)}},
    {3, {5000, v(0, 1, 0, 1)}},   {4, {20000, v(71, 9, 0, 3)}},
};

// Installs `image` with the power cut at flash operation `cut` of the run
// and reboots; the kernel and file-system copies ('1' or '2') the boot
// loader then boots, 0 for a line that names none.
struct Booted {
    char kernel = 0, rootfs = 0;
};
Booted install_cut_at(TestBoard &board, const std::string &image, long cut) {
    board.set_conf("POWER_CUT_AFTER", std::to_string(cut));
    EXPECT_EQ(env_init(), 0);
    run_update(image);
    env_deinit();
    board.set_conf("POWER_CUT_AFTER", "");
    auto env = board.boot_env();
    std::string args = env.get("bootargs"), cmd = env.get("bootcmd");
    size_t fs = args.find("=fs"), ker = cmd.find("ker");
    Booted booted;
    if (ker != std::string::npos) booted.kernel = cmd[ker + 3];
    if (fs != std::string::npos) booted.rootfs = args[fs + 3];
    return booted;
}

}  // namespace

TEST(UpdateRun, WritesTheCopiesNotInUseAndSwitchesTheLinesLast) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const auto ker1 = board.flash(3), fs1 = board.flash(5);
    std::string image = make_test_image(board, "full", kFullImage);
    RunResult r = run_update(image);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Get old ptb information!\nVerify image " + image + " \n"));
    EXPECT_TRUE(has(r.out, "Get mtd device information!\n  current is fs1 \n  current is ker1 \n"));
    EXPECT_TRUE(has(r.out, "Update ker2 partition:\ndev \t    = /dev/mtd4\noffset   = 0x00012000\n"
                           "size\t    = 0x00049800 (294 K)\naddr\t    = 0x00000000\nflag\t    = 0x00000000\n"
                           "date\t    = 2024/1/17\nversion = 71.9.0.20\n"));
    // Write order: boot loader, kernel, file system, logo.
    size_t bld = r.out.find("Update uboot"), ker = r.out.find("Update ker2"), fs = r.out.find("Update fs2"),
           logo = r.out.find("Update logo");
    EXPECT_TRUE(bld < ker && ker < fs && fs < logo) << r.out;
    EXPECT_TRUE(starts_with(board.flash(0), image_payload(image, 0)));
    EXPECT_TRUE(starts_with(board.flash(4), image_payload(image, 1)));
    EXPECT_TRUE(holds_payload(board.flash(6), image_payload(image, 2)));
    EXPECT_TRUE(starts_with(board.flash(2), image_payload(image, 4)));
    EXPECT_TRUE(board.flash(3) == ker1 && board.flash(5) == fs1);  // the copies in use are untouched
    auto env = board.boot_env();
    EXPECT_EQ(env.get("bootargs"), "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs");
    EXPECT_EQ(env.get("bootcmd"), "nand read 0x82000000 ker2 0x600000; bootm 0x82000000");
    EXPECT_EQ(env.get("ker2"), "name:ker2\tver:0x47090014\tsize:301056\tdate:0x07e80111 ");
    EXPECT_EQ(env.get("fs2"), "name:fs2\tver:0x47090014\tsize:700416\tdate:0x07e80111 ");
    EXPECT_EQ(env.get("uboot"), "name:uboot\tver:0x47090105\tsize:71680\tdate:0x07e80111 ");
    EXPECT_EQ(env.get("logo"), "name:logo\tver:0x47090003\tsize:20480\tdate:0x07e80111 ");
    // The page cache is dropped and file systems synced around every write
    // (four writes); the blocks are erased by the writers themselves.
    std::string commands = board.commands(), around;
    for (int i = 0; i < 8; ++i) around += "echo 3 > /proc/sys/vm/drop_caches\nsync\n";
    EXPECT_TRUE(has(commands, around)) << commands;
    EXPECT_FALSE(has(commands, "flash_erase")) << commands;
    // A second image goes back to copy 1.
    RunResult again = run_update(image);
    ASSERT_EQ(again.result, 0) << again.err;
    EXPECT_TRUE(has(again.out, "  current is fs2 \n  current is ker2 \n"));
    EXPECT_TRUE(starts_with(board.flash(3), image_payload(image, 1)));
    EXPECT_TRUE(has(board.boot_env().get("bootcmd"), " ker1 "));
    env_deinit();
}

// Boot lines that disagree (kernel copy 1, file-system copy 2): each payload
// goes into the copy its own line does not name, and each line is switched
// to the copy written for it.
TEST(UpdateRun, DisagreeingLinesNeverHaveACopyInUseWritten) {
    sim::InitOptions o;
    o.env_overrides = {{"bootargs", "mem=1024M ubi.mtd=fs2 root=ubi0:rootfs"}};  // bootcmd names ker1
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "k", {{1, {4096}}, {2, {4096}}});
    auto ker1 = board.flash(3), fs2 = board.flash(6);
    RunResult r = run_update(image);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_TRUE(has(r.out, "  current is fs2 \n  current is ker1 \n"));
    EXPECT_TRUE(has(r.out, "Update ker2 partition:\ndev \t    = /dev/mtd4\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Update fs1 partition:\ndev \t    = /dev/mtd5\n")) << r.out;
    EXPECT_TRUE(starts_with(board.flash(4), image_payload(image, 1)));
    EXPECT_TRUE(holds_payload(board.flash(5), image_payload(image, 2)));
    EXPECT_EQ(board.flash(3), ker1);  // the kernel the recorder boots
    EXPECT_EQ(board.flash(6), fs2);   // the file system it mounts
    auto env = board.boot_env();
    EXPECT_TRUE(has(env.get("bootargs"), "ubi.mtd=fs1"));
    EXPECT_TRUE(has(env.get("bootcmd"), " ker2 "));
    EXPECT_TRUE(has(env.get("ker2"), "size:4096"));
    EXPECT_TRUE(has(env.get("fs1"), "size:" + std::to_string(image_payload(image, 2).size())));
    env_deinit();
}

TEST(UpdateRun, APowerCutFromDisagreeingLinesEndsOnTheOldOrTheNewPair) {
    const std::map<int, TestPayload> a = {{1, {4096, v(71, 9, 0, 20), 1}}, {2, {6144, v(71, 9, 0, 20), 1}}};
    const std::map<int, TestPayload> b = {{1, {4096, v(71, 9, 0, 21), 2}}, {2, {6144, v(71, 9, 0, 21), 2}}};
    // Image A in all four copies, then lines that disagree: ker2 with fs1.
    auto prepare = [&](TestBoard &board, std::string *ia, std::string *ib) {
        ASSERT_EQ(env_init(), 0);
        *ia = make_test_image(board, "a", a);
        *ib = make_test_image(board, "b", b);
        ASSERT_EQ(run_update(*ia).result, 0);
        ASSERT_EQ(run_update(*ia).result, 0);
        ASSERT_EQ(hs_setenv("bootcmd", "nand read 0x82000000 ker2 0x600000; bootm 0x82000000"), 0);
        env_deinit();
    };
    long operations;
    {
        TestBoard board;
        std::string ia, ib;
        prepare(board, &ia, &ib);
        board.reboot();
        ASSERT_EQ(env_init(), 0);
        ASSERT_EQ(run_update(ib).result, 0);
        operations = board.os().flash_operations();
        env_deinit();
    }
    ASSERT_GT(operations, 20);
    for (long cut = 1; cut <= operations; ++cut) {
        TestBoard board;
        std::string ia, ib;
        prepare(board, &ia, &ib);
        const Booted booted = install_cut_at(board, ib, cut);
        const char fs_copy = booted.rootfs, ker_copy = booted.kernel;
        auto kernel = board.flash(ker_copy == '1' ? 3 : 4), rootfs = board.flash(fs_copy == '1' ? 5 : 6);
        if (ker_copy == '2' && fs_copy == '1') {
            EXPECT_TRUE(starts_with(kernel, image_payload(ia, 1)) && holds_payload(rootfs, image_payload(ia, 2)))
                << "the pair in use was written before the switch, cut at " << cut;
        } else if (ker_copy == '1' && fs_copy == '2') {
            EXPECT_TRUE(starts_with(kernel, image_payload(ib, 1)) && holds_payload(rootfs, image_payload(ib, 2)))
                << "switched to a torn pair, cut at " << cut;
        } else {
            ADD_FAILURE() << "lines ker" << ker_copy << " fs" << fs_copy << " after a cut at " << cut;
        }
    }
}

// Every refusal comes before the first erase: the boot lines, the planning,
// and every payload held against its partition (one that does not fit, or
// whose partition cannot be examined, ends the run with that slot's code
// before the boot loader or anything else is written).
TEST(UpdateRun, RefusalsBeforeAnythingIsWritten) {
    const TestPayload boot_loader = {70000, v(71, 9, 1, 5)};
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> env;
        std::map<int, TestPayload> image;
        int result;
        std::string err;
        std::vector<std::pair<std::string, std::string>> conf = {};
    } cases[] = {
        {"nfs", {{"bootargs", "root=/dev/nfs nfsroot=1.2.3.4:/x"}}, {{1, {100}}, {2, {100}}}, -4,
         "cmdline: root=/dev/nfs nfsroot=1.2.3.4:/x \nbootargs not find fs, maybe NFS!\n"},
        {"fs digit", {{"bootargs", "ubi.mtd=fs3"}}, {{1, {100}}, {2, {100}}}, -4, "unknow fs partition!\n"},
        {"no ker", {{"bootcmd", "bootm"}}, {{1, {100}}, {2, {100}}}, -4, " bootcmd is null!\n"},
        {"ker digit", {{"bootcmd", "nand read kerx"}}, {{1, {100}}, {2, {100}}}, -4, "  unknow bootcmd!\n"},
        {"no fs payload", {}, {{0, {100, v(71, 9, 1, 9)}}, {1, {100}}}, -9, "No filesys image!\n"},
        {"no kernel payload", {}, {{0, {100, v(71, 9, 1, 9)}}, {2, {100}}}, -8, ""},
        {"patch too long", {{"bootargs", "mem=1024M ubi.mtd=fs1 " + std::string(489, 'x')}},
         {{0, {100, v(71, 9, 1, 9)}}, {1, {100}}, {2, {100}}}, -4, "bootargs too long for the memory patch!\n"},
        {"kernel larger than ker2", {}, {{0, boot_loader}, {1, {0x100800}}, {2, {100}}}, -8,
         "Slot ker (1050624 bytes) does not fit ker2 (/dev/mtd4): room for 1048576 bytes in its good blocks\n"},
        {"file system beyond the good blocks", {}, {{0, boot_loader}, {1, {100}}, {2, {0x1D0000}}}, -9,
         "Slot fs (1900544 bytes) does not fit fs2 (/dev/mtd6): room for 1835008 bytes in its good blocks\n",
         {{"BAD_BLOCKS", "mtd6:3,mtd6:9"}}},
        {"boot loader larger than uboot", {}, {{0, {0x80800, v(71, 9, 1, 5)}}, {1, {100}}, {2, {100}}}, -5,
         "Slot bld (526336 bytes) does not fit uboot (/dev/mtd0): room for 524288 bytes\n"},
        {"logo larger than logo", {}, {{1, {100}}, {2, {100}}, {4, {0x40800, v(71, 9, 0, 3)}}}, -1,
         "Slot jpg (264192 bytes) does not fit logo (/dev/mtd2): room for 262144 bytes in its good blocks\n"
         "nand_flash_write_file unkown parttition faild!\n"},
        {"partition not listed", {}, {{0, boot_loader}, {1, {100}}, {2, {100}}}, -9,
         "Slot fs cannot be written to fs2: cannot examine /dev/: ", {{"PROC_MTD_HIDE", "fs2"}}},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.model_line = "BVN3133";
        o.env_overrides = c.env;
        o.conf = c.conf;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "r", c.image);
        auto before = all_flash(board);
        RunResult r = run_update(image);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_TRUE(has(r.err, c.err)) << c.what << ": " << r.err;
        EXPECT_FALSE(has(r.out, "Update ")) << c.what;  // no partition was begun
        EXPECT_TRUE(all_flash(board) == before) << c.what;
        env_deinit();
    }
    // An image whose payload fails its CRC, and one that is no image at all.
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "bad", {{1, {5000}}, {2, {5000}}});
    std::string bytes = read_host_file(image);
    bytes[bytes.size() - 1] ^= 1;
    write_host_file(image, bytes);
    auto before = all_flash(board);
    RunResult r = run_update(image);
    EXPECT_EQ(r.result, -2);
    EXPECT_TRUE(has(r.err, "check_img_crc fs failed\nVerify update firmware faild!\n"));
    r = run_update(board.dir() + "/none");
    EXPECT_EQ(r.result, -1);
    // Which path and why, on a line of its own, before the reader's messages.
    EXPECT_EQ(r.err, "Cannot open the image " + board.dir() +
                         "/none: No such file or directory\nopen output imager: No such file or directory\n"
                         "image_get_header_info faild!\n");
    EXPECT_TRUE(all_flash(board) == before);
    env_deinit();
}

TEST(UpdateRun, BootLoaderAndLogoByVersion) {
    struct Case {
        uint32_t record, bld, logo_record, logo;
        bool bld_written, logo_written;
    } cases[] = {
        {v(71, 9, 1, 4), v(71, 9, 1, 5), v(71, 9, 0, 2), v(71, 9, 0, 2), true, false},
        {v(71, 9, 1, 5), v(71, 9, 1, 5), v(71, 9, 0, 2), v(71, 9, 0, 3), false, true},
        {v(71, 9, 1, 6), v(71, 9, 1, 5), v(71, 9, 0, 2), v(71, 9, 1, 2), false, false},
        {v(71, 9, 0, 4), v(71, 9, 1, 5), v(71, 9, 0, 2), v(71, 8, 0, 2), false, true},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        // (without "ver", a record whose third field is 0 keeps its version)
        o.env_overrides = {{"uboot", sim::record_text("uboot", c.record, 1, 1)},
                           {"logo", sim::record_text("logo", c.logo_record, 1, 1)},
                           {"ver", ""}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image =
            make_test_image(board, "b", {{0, {3000, c.bld}}, {1, {100}}, {2, {100}}, {4, {3000, c.logo}}});
        RunResult r = run_update(image);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(starts_with(board.flash(0), image_payload(image, 0)), c.bld_written) << std::hex << c.record;
        EXPECT_EQ(starts_with(board.flash(2), image_payload(image, 4)), c.logo_written) << std::hex << c.logo;
        env_deinit();
    }
}

TEST(UpdateRun, ModelOverridesAndMemoryPatches) {
    {
        sim::InitOptions o;
        o.model_line = "BVN4166";
        // The uboot record is 71.9.1.4: bld is newer; bld2 is of another
        // line, which only the BVN4166 does not ask for.
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(
            board, "m", {{0, {3000, v(71, 9, 1, 9)}}, {1, {100}}, {2, {100}}, {5, {5000, v(71, 9, 7, 5)}}});
        RunResult r = run_update(image);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_FALSE(has(r.out, "Update uboot partition:\ndev \t    = /dev/mtd0\noffset   = 0x00000800"));
        EXPECT_TRUE(starts_with(board.flash(0), image_payload(image, 5)));
        EXPECT_EQ(board.boot_env().get("bootargs"),
                  "mem=2048M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs vmalloc=1024M");
        env_deinit();
    }
    for (bool with_mem : {true, false}) {
        sim::InitOptions o;
        o.model_line = "BVN3133";
        if (!with_mem) o.env_overrides = {{"bootargs", "console=ttyAMA0 ubi.mtd=fs1"}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "m", {{0, {3000, v(71, 9, 1, 5)}}, {1, {100}}, {2, {100}}});
        RunResult r = run_update(image);
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(board.boot_env().get("bootargs"),
                  with_mem ? "mem=1224M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs "
                             "vmalloc=1024M"
                           : "console=ttyAMA0 ubi.mtd=fs2 vmalloc=1024M");
        env_deinit();
    }
}

TEST(UpdateRun, WriteFailuresAndMissingRecordsAndPartitions) {
    {
        sim::InitOptions o;
        o.conf = {{"ERASE_FAIL", "mtd2"}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "f", kFullImage);
        RunResult r = run_update(image);
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(has(r.err, "nand_flash_write_file unkown parttition faild!\n"));
        EXPECT_TRUE(has(board.boot_env().get("bootargs"), "=fs1"));
        env_deinit();
    }
    {
        sim::InitOptions o;
        o.conf = {{"ERASE_FAIL", "mtd6"}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "f", kFullImage);
        RunResult r = run_update(image);
        EXPECT_EQ(r.result, -9);
        EXPECT_TRUE(starts_with(board.flash(4), image_payload(image, 1)));  // kernel already written
        auto env = board.boot_env();
        EXPECT_TRUE(has(env.get("bootargs"), "=fs1"));
        EXPECT_TRUE(has(env.get("bootcmd"), " ker1 "));
        env_deinit();
    }
    {
        sim::InitOptions o;
        o.env_overrides = {{"uboot", ""}, {"logo", ""}, {"ver", ""}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        auto slots = kFullImage;
        slots[0].ver = v(71, 9, 0, 5);  // the absent record reads as version 0
        std::string image = make_test_image(board, "f", slots);
        RunResult r = run_update(image);
        ASSERT_EQ(r.result, 0) << r.err;
        auto env = board.boot_env();
        // Version 0 names platform 0: no boot loader is this recorder's.
        EXPECT_TRUE(has(r.out, "bld: platform 71 is not this recorder's (0): not written\n")) << r.out;
        EXPECT_EQ(env.get("uboot"), "");
        EXPECT_EQ(env.get("logo"), "name:logo\tver:0x47090003\tsize:20480\tdate:0x07e80111 ");
        env_deinit();
    }
}

void power_cut_sweep(const sim::InitOptions &o);

TEST(UpdateRun, APowerCutAnywhereLeavesAWholeMatchingPairToBoot) {
    // Image A goes in first; B is then cut at every flash operation. Also
    // with a worn page in the file-system copy B writes, whose block is
    // retired in the middle of the run.
    for (const char *worn : {"", "mtd5:0x800"}) {
        sim::InitOptions o;
        if (*worn) o.conf = {{"WORN_PAGES", worn}};
        power_cut_sweep(o);
    }
}

void power_cut_sweep(const sim::InitOptions &o) {
    const std::map<int, TestPayload> a = {{1, {4096, v(71, 9, 0, 20), 1}}, {2, {6144, v(71, 9, 0, 20), 1}}};
    const std::map<int, TestPayload> b = {{1, {4096, v(71, 9, 0, 21), 2}}, {2, {6144, v(71, 9, 0, 21), 2}}};
    long operations;
    {
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string ia = make_test_image(board, "a", a), ib = make_test_image(board, "b", b);
        ASSERT_EQ(run_update(ia).result, 0);
        long before = board.os().flash_operations();
        ASSERT_EQ(run_update(ib).result, 0);
        operations = board.os().flash_operations() - before;
        env_deinit();
    }
    ASSERT_GT(operations, 20);
    for (long cut = 1; cut <= operations; ++cut) {
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string ia = make_test_image(board, "a", a), ib = make_test_image(board, "b", b);
        ASSERT_EQ(run_update(ia).result, 0);
        env_deinit();
        // The count restarts with the reboot, so the cut falls inside B's run.
        const Booted booted = install_cut_at(board, ib, cut);
        ASSERT_TRUE(booted.kernel && booted.rootfs) << cut;
        ASSERT_EQ(booted.rootfs, booted.kernel) << "kernel and file system copies differ after a cut at " << cut;
        int copy = booted.rootfs - '0';
        auto kernel = good_blocks(board, copy == 1 ? 3 : 4), rootfs = good_blocks(board, copy == 1 ? 5 : 6);
        bool is_a = starts_with(kernel, image_payload(ia, 1)) && holds_payload(rootfs, image_payload(ia, 2));
        bool is_b = starts_with(kernel, image_payload(ib, 1)) && holds_payload(rootfs, image_payload(ib, 2));
        EXPECT_TRUE(is_a || is_b) << "a torn pair boots after a cut at " << cut;
    }
}

TEST(UpdateRun, ASlotWithoutANameIsCheckedBeforeItIsWritten) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "n", {{1, {4096}}, {2, {6144}}});
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    memset(hdr.entry[2].name, 0, sizeof hdr.entry[2].name);
    upfw::encode_header(hdr, reinterpret_cast<unsigned char *>(&bytes[0]));
    bytes[hdr.entry[2].offset + 10] ^= 0x40;
    write_host_file(image, bytes);
    auto before = all_flash(board);
    RunResult r = run_update(image);
    EXPECT_EQ(r.result, -2);
    EXPECT_TRUE(has(r.err, "check_img_crc slot 2 failed\nVerify update firmware faild!\n")) << r.err;
    EXPECT_TRUE(all_flash(board) == before);
    env_deinit();
}

// The image file changes after its check (an uploader still holding a
// descriptor writes into it), in a way that keeps each payload's CRC-32: the
// boot loader and the logo are written from the private copies the check
// took, so the checked bytes land; the kernel and the file system are held
// to the digest the check took, so the changed copy is left torn, never
// recorded or switched to.
TEST(UpdateRun, APayloadChangedAfterItsCheckKeepingItsCrcNeverLands) {
    struct Case {
        const char *what;
        int slot;
        int erased_device;  // the change comes at the first erase of this device
        int result;         // the run's code
        int partition;      // the partition the slot goes to
    } cases[] = {
        {"boot loader", 0, 0, 0, 0},
        {"kernel", 1, 4, -8, 4},
        {"file system", 2, 6, -9, 6},
        {"logo", 4, 2, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "c", kFullImage);
        upfw_header hdr;
        ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
        const upfw_entry e = hdr.entry[c.slot];
        const std::vector<uint8_t> checked = image_payload(image, c.slot);
        bool changed = false;
        board.os().on_erase([&](int device, uint32_t) {
            if (changed || device != c.erased_device) return;
            changed = true;
            std::string bytes = read_host_file(image);
            unsigned char *payload = reinterpret_cast<unsigned char *>(&bytes[e.offset]);
            for (size_t i = 0; i < 64; ++i) payload[4096 + i] ^= 0x5A;
            keep_crc32(payload, e.size, 4096 + 128, e.crc);
            EXPECT_EQ(crc32(0, payload, e.size), e.crc);
            write_host_file(image, bytes);
        });
        RunResult r = run_update(image);
        board.os().on_erase(nullptr);
        EXPECT_TRUE(changed);
        EXPECT_EQ(r.result, c.result) << r.err;
        auto env = board.boot_env();
        if (c.result == 0) {
            // The checked bytes, not the changed ones.
            EXPECT_TRUE(holds_payload(board.flash(c.partition), checked)) << r.err;
            EXPECT_TRUE(has(env.get("bootargs"), "=fs2"));
        } else {
            EXPECT_TRUE(has(r.err, std::string(g_part_str[c.partition]) +
                                       ": the bytes written are not the bytes that were checked"))
                << r.err;
            EXPECT_TRUE(has(env.get("bootargs"), "=fs1"));
            EXPECT_TRUE(has(env.get("bootcmd"), " ker1 "));
            EXPECT_FALSE(has(env.get(g_part_str[c.partition]), "size:" + std::to_string(e.size)));
        }
        env_deinit();
    }
}

// The unpacked update program is the one the admission checked: a change
// to the image file between the check and the unpacking, even one that
// keeps its CRC-32, does not reach /dev/shm/update.
TEST(UpdateRun, TheUnpackedProgramIsTheCheckedOne) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "c", kFullImage);
    const std::vector<uint8_t> checked = image_payload(image, 3);
    const trust::TrustedKeys keys = trust::trusted_keys();
    upfw::Image opened;
    trust::open_for_use(image.c_str(), keys, &opened);
    engine::Door door;
    door.unpack_mode = 0;
    ASSERT_TRUE(capture_output([&] { return engine::admit(opened, keys, door).code(); }).result == 0);
    EXPECT_FALSE(board.exists("/dev/shm/update"));  // named only after the unpacking's own checks
    const upfw_entry e = opened.header().entry[3];
    std::string bytes = read_host_file(image);
    unsigned char *payload = reinterpret_cast<unsigned char *>(&bytes[e.offset]);
    for (size_t i = 0; i < 64; ++i) payload[100 + i] ^= 0x5A;
    keep_crc32(payload, e.size, 300, e.crc);
    write_host_file(image, bytes);
    auto r = capture_output([&] { return upfw::unpack_image(opened, 0); });
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(board.read_file("/dev/shm/update"), std::string(checked.begin(), checked.end()));
    env_deinit();
}

// A worn page that the chip refuses to program retires its block; the
// install goes on around it, and so does every later one.
TEST(UpdateRun, AWornPageInTheFileSystemRetiresItsBlock) {
    sim::InitOptions o;
    o.conf = {{"WORN_PAGES", "mtd6:0x20800"}};  // second block of fs2
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "w", kFullImage);
    RunResult r = run_update(image);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(read_host_file(board.dir() + "/flash/badblocks"), "mtd6:1\n");
    auto payload = image_payload(image, 2);
    auto chip = board.flash(6);
    const size_t block = 0x20000;
    std::vector<uint8_t> around(chip.begin(), chip.begin() + block);
    around.insert(around.end(), chip.begin() + 2 * block, chip.begin() + 2 * block + (payload.size() - block));
    EXPECT_TRUE(holds_payload(around, payload));
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "=fs2"));
    env_deinit();
}

// A boot line longer than a snapshot holds is never stored back cut short.
TEST(UpdateRun, ALineTooLongForTheSnapshotIsRefusedBeforeAnythingIsWritten) {
    const std::string long_args = "mem=1024M console=ttyAMA0,115200 " + std::string(500, 'q') +
                                  " ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";
    for (const char *line : {"bootargs", "bootcmd"}) {
        sim::InitOptions o;
        if (std::string(line) == "bootargs")
            o.env_overrides = {{"bootargs", long_args}};
        else
            o.env_overrides = {{"bootcmd", "nand read 0x82000000 ker1 0x600000; " + std::string(520, ' ') + "bootm"}};
        TestBoard board(o);
        const std::string value = board.boot_env().get(line);
        ASSERT_GT(value.size(), 511u);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "l", {{1, {4096}}, {2, {4096}}});
        auto before = all_flash(board);
        RunResult r = run_update(image);
        EXPECT_EQ(r.result, -4);
        EXPECT_TRUE(has(r.err, std::string(line) + " is " + std::to_string(value.size()) + " characters long"))
            << r.err;
        EXPECT_TRUE(all_flash(board) == before) << line;
        env_deinit();
    }
}

namespace {

// How often the host file at `path` is opened while `call` runs, as the
// kernel tells it (the simulator opens the image's own file).
int opens_of(const std::string &path, const std::function<void()> &call) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
        ADD_FAILURE() << "inotify: " << strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    call();
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(fd, events, sizeof events)) > 0;)
        for (char *p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
            if (reinterpret_cast<inotify_event *>(p)->mask & IN_OPEN) ++opens;
    close(fd);
    return opens;
}

}  // namespace

// Every exported path to an installation opens the image once: what is
// checked is what is written.
TEST(UpdateRun, EachExportedCallOpensTheImageOnce) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const std::string image = make_test_image(board, "i", kFullImage);
    const struct {
        const char *call;
        int (*run)(const char *image);
        int expected;
    } cases[] = {
        {"UPFW_version_check", [](const char *p) { return UPFW_version_check(p); }, 0},
        {"UPFW_run_update", [](const char *p) { return UPFW_run_update(p); }, 0},
        {"UPFW_install", [](const char *p) { return UPFW_install(p, 0, nullptr); }, 0},
        {"UPFW_install skipping the compatibility check",
         [](const char *p) { return UPFW_install(p, UPFW_INSTALL_SKIP_COMPATIBILITY, nullptr); }, 0},
    };
    for (const auto &c : cases) {
        Captured r{};
        const int opens = opens_of(image, [&] { r = capture_output([&] { return c.run(image.c_str()); }); });
        EXPECT_EQ(r.result, c.expected) << c.call << r.err;
        EXPECT_EQ(opens, 1) << c.call;
    }
}

// The plan is a value made before anything changes: where each slot goes
// (partition and device) or why it does not, and the lines switched to the
// copies written.
TEST(UpdateRun, ThePlanSaysWhereEachSlotGoesOrWhyNotAndChangesNothing) {
    struct Case {
        const char *model;
        std::vector<std::pair<std::string, std::string>> env;
        // Where "bld", "ker", "fs", "jpg", "bld2" go ("" when not written).
        const char *targets[5];
        const char *bootargs_has, *bootcmd_has;
    } cases[] = {
        {"BVN3144 NVR", {}, {"uboot /dev/mtd0", "ker2 /dev/mtd4", "fs2 /dev/mtd6", "", ""}, "ubi.mtd=fs2", " ker2 "},
        {"BVN3144 NVR",
         {{"bootargs", "mem=1024M ubi.mtd=fs2 root=ubi0:rootfs"}},
         {"uboot /dev/mtd0", "ker2 /dev/mtd4", "fs1 /dev/mtd5", "", ""},
         "ubi.mtd=fs1",
         " ker2 "},
        {"BVN4166", {}, {"", "ker2 /dev/mtd4", "fs2 /dev/mtd6", "", "uboot /dev/mtd0"}, "mem=2048M", " ker2 "},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.model_line = c.model;
        o.env_overrides = c.env;
        // The uboot record is 71.9.1.4: bld is newer; bld2 is of another
        // line, which only the BVN4166 does not ask for.
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        const std::string image = make_test_image(
            board, "p", {{0, {3000, v(71, 9, 1, 5)}}, {1, {100}}, {2, {100}}, {3, {100}}, {5, {3000, v(71, 9, 2, 6)}}});
        upfw::Image opened;
        ASSERT_EQ(upfw::open_image(image.c_str(), &opened), 0);
        const auto before = all_flash(board);
        engine::Plan plan;
        mtd_dev_entry table[PTB_PART_COUNT];
        ASSERT_EQ(get_env_mtd_table(&plan.snap), 0);
        ASSERT_EQ(get_mtd_info(table), 0);
        Captured made = capture_output([&] { return engine::make_plan(opened.header(), table, plan).code(); });
        ASSERT_EQ(made.result, 0) << made.err;
        int i = 0;
        for (engine::Slot s : engine::kWriteOrder) {
            const engine::SlotPlan &p = plan[s];
            const std::string target = p.written ? std::string(p.job.name) + " " + p.job.dev : "";
            EXPECT_EQ(target, c.targets[i++]) << c.model << " " << engine::name_of(s);
            EXPECT_TRUE(p.written || !p.skipped.empty()) << engine::name_of(s) << ": no reason given";
        }
        EXPECT_FALSE(plan[engine::Slot::cmd].written);
        EXPECT_TRUE(has(plan.snap.bootargs, c.bootargs_has)) << plan.snap.bootargs;
        EXPECT_TRUE(has(plan.snap.bootcmd, c.bootcmd_has)) << plan.snap.bootcmd;
        Captured checked = capture_output([&] { return engine::check_plan(opened, plan).code(); });
        EXPECT_EQ(checked.result, 0) << checked.err;
        EXPECT_TRUE(all_flash(board) == before) << c.model;
        EXPECT_FALSE(has(board.boot_env().get("bootargs"), c.bootargs_has));
        env_deinit();
    }
}
