// Writing raw NAND as the chips and UBI want it: blocks erased one by one
// and retired when they fail to erase, UBI's erase counters carried across
// every installation, the ECC statistics read around each block's
// read-back, and an unsupported geometry refused before anything changes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "bootfmt/bootfmt.h"
#include "checksum/checksum.h"
#include "engine/engine.h"
#include "env/env.h"
#include "flash/flash.h"
#include "platform/os.h"
#include "sim/boot_images.h"
#include "tests/image_helpers.h"
#include "tests/program.h"
#include "upfw/opened_image.h"

namespace {

constexpr uint32_t kBlock = 0x20000, kPage = 2048;
constexpr int kFsBlocks = 16;  // fs1 and fs2 of the small board

std::vector<uint8_t> ubi_image(uint32_t lebs = 4) {
    sim::UbiSpec shape;
    shape.volume_lebs = lebs;
    return sim::make_ubi_image(shape);
}

// Each block's erase counter as its header says: -1 erased, -2 damaged.
std::vector<int64_t> counters(const std::vector<uint8_t> &chip) {
    std::vector<int64_t> out;
    for (size_t at = 0; at + kBlock <= chip.size(); at += kBlock) {
        bootfmt::EcHeader h;
        std::string why;
        switch (bootfmt::decode_ec_header(chip.data() + at, &h, &why)) {
        case bootfmt::Header::Valid: out.push_back(int64_t(h.erase_count)); break;
        case bootfmt::Header::Erased: out.push_back(-1); break;
        default: out.push_back(-2);
        }
    }
    return out;
}

std::vector<uint8_t> ec_block(uint64_t count) {
    std::vector<uint8_t> block(kBlock, 0xFF);
    bootfmt::EcHeader h;
    h.erase_count = count;
    h.vid_hdr_offset = 512;
    h.data_offset = 2048;
    h.image_seq = 0x1234;
    bootfmt::encode_ec_header(h, block.data());
    for (size_t i = 4096; i < 8192; ++i) block[i] = uint8_t(i);  // old data
    return block;
}

Captured write_fs2(const std::string &image) {
    upfw_header hdr;
    EXPECT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
    write_job job{};
    snprintf(job.dev, sizeof job.dev, "/dev/mtd6");
    snprintf(job.name, sizeof job.name, "fs2");
    job.offset = hdr.entry[2].offset;
    job.size = hdr.entry[2].size;
    job.ver = hdr.entry[2].ver;
    job.pad = 1;
    return capture_output([&] { return nand_flash_write_file(image.c_str(), &job); });
}

std::string crc_line(const std::vector<uint8_t> &payload) {
    char line[40];
    snprintf(line, sizeof line, "image_crc = 0x%08x\n", crc32(0, payload.data(), unsigned(payload.size())));
    return line;
}

}  // namespace

// A UBI payload written over a partition with a known wear record: every
// good block's header carries its count plus one (plus two for a block
// erased twice), whatever the image said; a block without a valid header
// counts as the mean of the valid ones. The payload's blocks keep every
// other byte of the image, the blocks it does not reach get headers of
// their own, and the CRC reported is the image's.
TEST(UbiWear, EveryBlockKeepsItsEraseCounter) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> conf;
        std::vector<int> landed;   // where the six image blocks go
        std::set<int> bad;         // bad after the write
        std::map<int, int> erases; // blocks erased more than once
    } cases[] = {
        {"a factory bad block", {{"BAD_BLOCKS", "mtd6:2"}}, {0, 1, 3, 4, 5, 6}, {2}, {}},
        {"bits corrected once in block 1",
         {{"BAD_BLOCKS", "mtd6:2"}, {"ECC_CORRECTED", "mtd6:0x20800:1"}},
         {0, 1, 3, 4, 5, 6},
         {2},
         {{1, 2}}},
        {"block 3 fails to erase",
         {{"BAD_BLOCKS", "mtd6:2"}, {"ERASE_FAIL", "mtd6:3"}},
         {0, 1, 4, 5, 6, 7},
         {2, 3},
         {}},
        {"block 4 reads back wrong",
         {{"BAD_BLOCKS", "mtd6:2"}, {"WEAK_PAGES", "mtd6:0x81000"}},
         {0, 1, 3, 5, 6, 7},
         {2, 4},
         {}},
        {"the header of empty block 9 will not program",
         {{"BAD_BLOCKS", "mtd6:2"}, {"WORN_PAGES", "mtd6:0x120000"}},
         {0, 1, 3, 4, 5, 6},
         {2, 9},
         {}},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.conf = c.conf;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        // Counts 10 + block; block 5 erased and block 7 damaged (mean).
        std::vector<uint8_t> chip;
        uint64_t sum = 0, valid = 0;
        for (int b = 0; b < kFsBlocks; ++b) {
            auto block = ec_block(10 + b);
            if (b == 5) block.assign(kBlock, 0xFF);
            if (b == 7) block[9] ^= 0x10;
            if (b != 2 && b != 5 && b != 7) sum += 10 + b, ++valid;
            chip.insert(chip.end(), block.begin(), block.end());
        }
        board.write_flash(6, chip);
        const auto before = counters(chip);
        const int64_t mean = int64_t(sum / valid);

        const auto payload = ubi_image();
        ASSERT_EQ(payload.size(), 6 * kBlock);
        const std::string image = image_with(board, "u", startable_kernel(kPage, 1), payload);
        auto w = write_fs2(image);
        ASSERT_EQ(w.result, 0) << c.what << ": " << w.err;
        EXPECT_TRUE(has(w.out, "image_length = 0x000c0000\n" + crc_line(payload))) << c.what << w.out;

        const auto after_chip = board.flash(6);
        const auto after = counters(after_chip);
        std::set<std::string> want_bad;  // marked by the write (block 2 came bad)
        for (int b : c.bad)
            if (b != 2) want_bad.insert("mtd6:" + std::to_string(b));
        EXPECT_EQ(marked_bad_blocks(board), want_bad) << c.what;
        bootfmt::EcHeader first;
        std::string why;
        ASSERT_EQ(bootfmt::decode_ec_header(payload.data(), &first, &why), bootfmt::Header::Valid);
        for (int b = 0; b < kFsBlocks; ++b) {
            if (c.bad.count(b)) continue;
            const int64_t old = before[b] >= 0 ? before[b] : mean;
            const int erased = c.erases.count(b) ? c.erases.at(b) : 1;
            EXPECT_EQ(after[b], old + erased) << c.what << ", block " << b;
            bootfmt::EcHeader h;
            ASSERT_EQ(bootfmt::decode_ec_header(after_chip.data() + b * kBlock, &h, &why), bootfmt::Header::Valid);
            EXPECT_EQ(h.vid_hdr_offset, first.vid_hdr_offset);
            EXPECT_EQ(h.data_offset, first.data_offset);
            EXPECT_EQ(h.image_seq, first.image_seq);
        }
        for (size_t i = 0; i < c.landed.size(); ++i) {
            const uint8_t *got = after_chip.data() + c.landed[i] * kBlock, *want = payload.data() + i * kBlock;
            // The header as the image has it but for the counter and its CRC.
            EXPECT_TRUE(std::equal(want, want + 8, got) && std::equal(want + 16, want + 60, got + 16)) << c.what;
            EXPECT_TRUE(std::equal(want + 64, want + kBlock, got + 64))
                << c.what << ", image block " << i << " first difference at "
                << std::mismatch(want + 64, want + kBlock, got + 64).first - want;
        }
        // The blocks after the payload: a header and nothing else.
        for (int b = c.landed.back() + 1; b < kFsBlocks; ++b)
            if (!c.bad.count(b)) {
                EXPECT_TRUE(bootfmt::all_erased(after_chip.data() + b * kBlock + 64, kBlock - 64)) << c.what << b;
            }
        env_deinit();
    }
}

// An installation reads the wear record of the copy it writes once, in its
// check before the first erase, and the writer carries those counts: each
// good block of the written copy counts one more than before (a block
// without a valid header the mean of the valid ones), a factory bad block
// is passed over without shifting the others' counts, and the copy in use
// keeps its own.
TEST(UbiWear, AnInstallationCarriesTheCountsItsCheckRead) {
    sim::InitOptions o;
    o.conf = {{"BAD_BLOCKS", "mtd6:2"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::vector<uint8_t> chip, in_use;
    uint64_t sum = 0, valid = 0;
    for (int b = 0; b < kFsBlocks; ++b) {
        auto block = ec_block(100 + 7 * b);
        if (b == 5) block.assign(kBlock, 0xFF);
        if (b == 9) block[9] ^= 0x10;
        if (b != 2 && b != 5 && b != 9) sum += 100 + 7 * b, ++valid;
        chip.insert(chip.end(), block.begin(), block.end());
        const auto other = ec_block(40 + b);
        in_use.insert(in_use.end(), other.begin(), other.end());
    }
    board.write_flash(6, chip);
    board.write_flash(5, in_use);
    const auto before = counters(chip);
    const int64_t mean = int64_t(sum / valid);

    const std::string image = image_with(board, "w", startable_kernel(3 * kPage, 3), ubi_image());
    auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
    ASSERT_EQ(r.result, 0) << r.err;
    ASSERT_TRUE(has(r.out, "Update fs2 partition:\n")) << r.out;
    const auto after = counters(board.flash(6));
    for (int b = 0; b < kFsBlocks; ++b) {
        if (b == 2) continue;
        EXPECT_EQ(after[b], (before[b] >= 0 ? before[b] : mean) + 1) << "block " << b;
    }
    EXPECT_EQ(board.flash(5), in_use);
    env_deinit();
}

// Installations one after the other: the file-system copies' counters rise
// by one for each installation into them, and the kernel copies (not UBI)
// are written as their payload is, no header added.
TEST(UbiWear, InstallationsOneAfterTheOtherCarryTheCountsOn) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const auto kernel = startable_kernel(3 * kPage, 3);
    const std::string image = image_with(board, "i", kernel, ubi_image());
    for (int run = 1; run <= 4; ++run) {
        auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
        ASSERT_EQ(r.result, 0) << r.err;
        ASSERT_EQ(env_init(), 0);
    }
    // Fresh partitions held no header: the first installation counts 1.
    for (int fs : {5, 6})
        EXPECT_EQ(counters(board.flash(fs)), std::vector<int64_t>(kFsBlocks, 2)) << "mtd" << fs;
    auto ker = board.flash(3);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), ker.begin()));
    EXPECT_TRUE(bootfmt::all_erased(ker.data() + kernel.size(), ker.size() - kernel.size()));
    env_deinit();
}

// A block that will not erase is retired, and the installation goes on: the
// same installation again, and one into the other copy, work as well.
TEST(NandErase, ABlockThatWillNotEraseIsRetiredAndEveryUpdateGoesOn) {
    sim::InitOptions o;
    o.conf = {{"ERASE_FAIL", "mtd6:3"}};
    // A root that is not UBI (none is checked), so the bytes land as given.
    o.env_overrides = {{"bootargs", "mem=1024M console=ttyAMA0,115200 mtdroot=fs1 rootfstype=squashfs"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    const auto fs = random_bytes(8 * kBlock, 5);
    const std::string image = image_with(board, "e", startable_kernel(kPage, 4), fs);
    for (int run = 1; run <= 3; ++run) {
        auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
        ASSERT_EQ(r.result, 0) << run << ": " << r.err;
        if (run == 1) {
            EXPECT_TRUE(has(r.err, "fs2: block at 0x60000 retired: erase failed (Input/output error), torture failed\n"))
                << r.err;
            EXPECT_FALSE(has(r.err, "partially written")) << r.err;
        }
        if (run == 3) {
            EXPECT_TRUE(has(r.err, "Bad block at 60000, 1 block(s) from 60000 will be skipped\n")) << r.err;
        }
        ASSERT_EQ(env_init(), 0);
    }
    EXPECT_EQ(marked_bad_blocks(board), std::set<std::string>{"mtd6:3"});
    auto chip = board.flash(6);
    std::vector<uint8_t> landed(chip.begin(), chip.begin() + 3 * kBlock);
    landed.insert(landed.end(), chip.begin() + 4 * kBlock, chip.begin() + 9 * kBlock);
    EXPECT_EQ(landed, fs);
    EXPECT_TRUE(has(board.boot_env().get("bootargs"), "=fs2"));
    env_deinit();
}

// The ECC statistics around each block's read-back: a failed step has the
// block tortured like a difference; corrected bits in fresh data have the block
// erased and written once more, and kept when it corrects again. The counts
// of the whole write are reported.
TEST(NandEcc, FailedStepsRetireCorrectedBitsRewriteOnce) {
    struct Case {
        const char *key, *value;
        std::vector<int> landed;
        std::set<std::string> bad;
        int block1_erases;
        const char *report, *kept;
    } cases[] = {
        {"ECC_CORRECTED", "mtd6:0x20800:1", {0, 1, 2}, {}, 2, "fs2: ECC corrected 1 bit(s), 0 step(s) failed\n",
         nullptr},
        {"ECC_CORRECTED", "mtd6:0x20800", {0, 1, 2}, {}, 2, "fs2: ECC corrected 2 bit(s), 0 step(s) failed\n",
         "Block at 20000 corrects bit flips again after it was written anew; kept\n"},
        // A step that fails every time fails the torture too (three erases)
        // and the block is retired; one that failed once is a disturbed
        // page: the block passes its torture and takes its data after all.
        // The torture's reads are not the payload's: not in the counts.
        {"ECC_FAILED", "mtd6:0x20800", {0, 2, 3}, {"mtd6:1"}, 4, "fs2: ECC corrected 0 bit(s), 1 step(s) failed\n",
         nullptr},
        {"ECC_FAILED", "mtd6:0x20800:1", {0, 1, 2}, {}, 5, "fs2: ECC corrected 0 bit(s), 1 step(s) failed\n",
         nullptr},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.conf = {{c.key, c.value}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        const auto fs = random_bytes(3 * kBlock - kPage, 6);
        const std::string image = image_with(board, "c", startable_kernel(kPage, 4), fs);
        std::map<uint32_t, int> erases;
        board.os().on_erase([&](int device, uint32_t start) {
            if (device == 6) ++erases[start];
        });
        auto w = write_fs2(image);
        board.os().on_erase(nullptr);
        ASSERT_EQ(w.result, 0) << c.value << ": " << w.err;
        EXPECT_TRUE(has(w.out, c.report)) << c.value << ": " << w.out;
        EXPECT_EQ(has(w.out, "kept\n"), c.kept != nullptr) << c.value << ": " << w.out;
        if (c.kept) {
            EXPECT_TRUE(has(w.out, c.kept)) << w.out;
        }
        EXPECT_EQ(erases[kBlock], c.block1_erases) << c.value;
        EXPECT_EQ(marked_bad_blocks(board), c.bad) << c.value;
        auto chip = board.flash(6);
        std::vector<uint8_t> landed;
        for (int b : c.landed) landed.insert(landed.end(), chip.begin() + b * kBlock, chip.begin() + (b + 1) * kBlock);
        landed.resize(fs.size());
        EXPECT_EQ(landed, fs) << c.value;
        EXPECT_TRUE(has(w.out, crc_line(fs))) << c.value;
        env_deinit();
    }
    // A write the ECC had no work in says nothing about it.
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    auto w = write_fs2(image_with(board, "q", startable_kernel(kPage, 4), random_bytes(kBlock, 7)));
    ASSERT_EQ(w.result, 0) << w.err;
    EXPECT_FALSE(has(w.out, "ECC")) << w.out;
    env_deinit();
}

// The counts reach the JSON line of an installation.
TEST(NandEcc, TheInstallationsJsonLineCarriesTheCounts) {
    sim::InitOptions o;
    o.conf = {{"ECC_CORRECTED", "mtd6:0"}};
    // A root that is not UBI (none is checked): the file system as given.
    o.env_overrides = {{"bootargs", "mem=1024M console=ttyAMA0,115200 mtdroot=fs1 rootfstype=squashfs"}};
    TestBoard board(o);
    const std::string image = make_test_image(
        board, "j", {{0, {3000, 0x47090105}}, {1, {9000, 0x47090014}}, {2, {20000, 0x47090014, 1, true}}});
    ProgramRun r = run_program(board.dir(), {"-u", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "fs2: ECC corrected 2 bit(s), 0 step(s) failed\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\"partition\":\"fs2\",\"bytes\":20480,\"ecc_corrected\":2,\"ecc_failed\":0}")) << r.out;
    EXPECT_TRUE(has(r.out, "\"partition\":\"ker2\",\"bytes\":10240}")) << r.out;
}

// A NAND geometry the writer does not support is refused before the first
// erase, with the code the writer's failure gives: nothing changes, not
// even the boot loader that comes first in the plan.
TEST(NandGeometry, AnUnsupportedOneIsRefusedBeforeAnythingIsWritten) {
    sim::InitOptions o;
    o.nand_page = 4096;
    o.nand_oob = 224;
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    const std::string image = make_test_image(board, "g", {{0, {4096, 0x47090105}}, {1, {8192}}, {2, {8192}}});
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 10; ++i) before.push_back(board.flash(i));
    const long operations = board.os().flash_operations();
    auto r = capture_output([&] { return UPFW_run_update(image.c_str()); });
    EXPECT_EQ(r.result, -8);
    EXPECT_TRUE(has(r.err, "Unknown flash (not normal NAND)\n")) << r.err;
    EXPECT_FALSE(has(r.out, "Update uboot partition")) << r.out;
    EXPECT_EQ(board.os().flash_operations(), operations);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(board.flash(i), before[i]) << "mtd" << i;
    env_deinit();
}
