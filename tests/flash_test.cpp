// The flash writers on simulated NAND and SPI NOR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cstring>

#include "checksum/checksum.h"
#include "env/env.h"
#include "flash/flash.h"
#include "platform/os.h"
#include "ptb/ptb.h"
#include "tests/image_helpers.h"
#include "upfw/opened_image.h"
#include "flash/writers.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Written = Captured;

Written nand_write(const std::string &image, write_job job) {
    return capture_output([&] { return nand_flash_write_file(image.c_str(), &job); });
}

Written spi_write(const std::string &image, write_job job) {
    return capture_output([&] { return spi_flash_write_file(image.c_str(), &job); });
}

// Where the payload's blocks landed: the partition's good blocks in order.
std::vector<uint8_t> gather(const std::vector<uint8_t> &chip, const std::vector<int> &blocks, size_t block_size,
                            size_t length) {
    std::vector<uint8_t> out;
    for (int b : blocks) out.insert(out.end(), chip.begin() + b * block_size, chip.begin() + (b + 1) * block_size);
    out.resize(length);
    return out;
}

std::string record_of(TestBoard &board, const char *name) { return board.boot_env().get(name); }

std::string crc_line(const std::vector<uint8_t> &payload) {
    char line[40];
    snprintf(line, sizeof line, "image_crc = 0x%08x\n", crc32(0, payload.data(), unsigned(payload.size())));
    return line;
}

// A payload laid out page by page, one string a block: 'D' a page of data,
// '.' an empty page (all 0xFF); a block's string may stop short (the end of
// the payload). `tail` bytes more after the last page, data or 0xFF.
std::vector<uint8_t> paged_payload(const std::vector<std::string> &blocks, uint32_t page, size_t tail = 0,
                                   bool tail_is_data = true) {
    std::vector<uint8_t> out;
    uint32_t seed = 7;
    for (const auto &block : blocks)
        for (char c : block) {
            auto bytes = c == 'D' ? random_bytes(page, seed++) : std::vector<uint8_t>(page, 0xFF);
            if (c == 'D') bytes[page - 1] = 0x00;  // never an empty page by chance
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    auto extra = tail_is_data ? random_bytes(tail, seed) : std::vector<uint8_t>(tail, 0xFF);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::string pages(size_t data, size_t empty) { return std::string(data, 'D') + std::string(empty, '.'); }

// An image whose kernel slot carries exactly `payload`.
std::string image_of(const TestBoard &board, const std::vector<uint8_t> &payload) {
    const std::string path = board.dir() + "/paged.ker", out = board.dir() + "/paged.img";
    write_host_file(path, std::string(payload.begin(), payload.end()));
    upfw::SlotSource slots[UPFW_SLOTS];
    slots[1].path = path;
    slots[1].ver = ver_hex[1];
    std::string error;
    if (upfw::build_image(slots, out.c_str(), &error) != 0) throw std::runtime_error(error);
    return out;
}

uint32_t ecc_failures(int dev) {
    mtd_ecc_stats stats{};
    EXPECT_EQ(platform::os().ioctl(dev, ECCGETSTATS, &stats), 0);
    return stats.failed;
}

}  // namespace

TEST(NandWriter, EveryAcceptedGeometryAndARefusedOne) {
    struct Geometry {
        uint32_t page, oob;
        bool accepted;
    } geometries[] = {{2048, 64, true}, {2048, 128, true}, {512, 16, true}, {256, 8, true}, {4096, 224, false}};
    for (const auto &g : geometries) {
        sim::InitOptions o;
        o.nand_page = g.page;
        o.nand_oob = g.oob;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "k", {{1, {300000}}});
        auto payload = image_payload(image, 1);
        auto w = nand_write(image, job_for_slot(image, 1, "/dev/mtd3", "ker1"));
        if (!g.accepted) {
            EXPECT_EQ(w.result, -1);
            EXPECT_EQ(w.err, "Unknown flash (not normal NAND)\n");
            EXPECT_EQ(board.os().flash_operations(), 0);  // nothing erased
            continue;
        }
        ASSERT_EQ(w.result, 0) << g.page << " " << w.err;
        auto chip = board.flash(3);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), chip.begin())) << g.page;
        EXPECT_EQ(w.out, "image_length = 0x00049800\n" + crc_line(payload));
        EXPECT_EQ(record_of(board, "ker1"), "name:ker1\tver:0x4709001e\tsize:301056\tdate:0x07e90203 ");
        env_deinit();
    }
}

TEST(NandWriter, SkipsBadBlocksFoundBeforeWriting) {
    const size_t block = 0x20000;
    struct Case {
        const char *bad;
        std::vector<int> blocks;  // where the three blocks of payload go
        const char *first_message;
    } cases[] = {
        {"mtd3:0", {1, 2, 3}, "Bad block at 0, 1 block(s) from 0 will be skipped\n"},
        {"mtd3:1", {0, 2, 3}, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"},
        {"mtd3:1,mtd3:2,mtd3:3", {0, 4, 5}, "Bad block at 20000, 1 block(s) from 20000 will be skipped\n"},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.conf = {{"BAD_BLOCKS", c.bad}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "k", {{1, {3 * block}}});
        auto payload = image_payload(image, 1);
        auto w = nand_write(image, job_for_slot(image, 1, "/dev/mtd3", "ker1"));
        ASSERT_EQ(w.result, 0) << w.err;
        EXPECT_EQ(w.err.substr(0, strlen(c.first_message)), c.first_message);
        EXPECT_EQ(gather(board.flash(3), c.blocks, block, payload.size()), payload) << c.bad;
        env_deinit();
    }
    // All blocks that remain are bad: the payload does not fit.
    sim::InitOptions o;
    o.conf = {{"BAD_BLOCKS", "mtd3:2,mtd3:3,mtd3:4,mtd3:5,mtd3:6,mtd3:7"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string before = record_of(board, "ker1");
    std::string image = make_test_image(board, "k", {{1, {3 * block}}});
    auto w = nand_write(image, job_for_slot(image, 1, "/dev/mtd3", "ker1"));
    EXPECT_EQ(w.result, -1);
    EXPECT_NE(w.err.find("Data was only partially written due to error\n"), std::string::npos);
    EXPECT_EQ(record_of(board, "ker1"), before);
    env_deinit();
}

TEST(NandWriter, APageThatReadsBackWrongMarksItsBlockAndRewritesTheBlock) {
    const size_t block = 0x20000;
    sim::InitOptions o;
    o.conf = {{"WEAK_PAGES", "mtd3:0x40800"}};  // second page of the third block
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "k", {{1, {3 * block + 100}}});
    auto payload = image_payload(image, 1);
    auto w = nand_write(image, job_for_slot(image, 1, "/dev/mtd3", "ker1"));
    ASSERT_EQ(w.result, 0) << w.err;
    EXPECT_EQ(gather(board.flash(3), {0, 1, 3, 4}, block, payload.size()), payload);
    EXPECT_EQ(w.out, "image_length = 0x00060800\n" + crc_line(payload));  // fed once per byte
    board.reboot();
    EXPECT_EQ(read_host_file(board.dir() + "/flash/badblocks"), "mtd3:2\n");
    env_deinit();
}

// The chip refuses to program a page (EIO): the block is retired and its
// pages written again from the next good block, in the first, a middle and
// the last block of a payload. The CRC compared with the header's is that
// of the bytes that stayed on the chip.
TEST(NandWriter, APageTheChipRefusesToProgramRetiresItsBlock) {
    const size_t block = 0x20000;
    struct Case {
        const char *worn;
        int bad_block;
        std::vector<int> blocks;
    } cases[] = {
        {"mtd3:0x0", 0, {1, 2, 3, 4}},
        {"mtd3:0x21000", 1, {0, 2, 3, 4}},
        {"mtd3:0x60000", 3, {0, 1, 2, 4}},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        o.conf = {{"WORN_PAGES", c.worn}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::string image = make_test_image(board, "k", {{1, {3 * block + 100}}});
        auto payload = image_payload(image, 1);
        write_job job = job_for_slot(image, 1, "/dev/mtd3", "ker1");
        upfw_header hdr;
        ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
        platform::unique_fd fd(board.os().open(image.c_str(), O_RDONLY, 0));
        auto w = capture_output([&] { return flash::write_nand(fd.get(), &job, flash::PayloadCrc{hdr.entry[1].crc}); });
        ASSERT_EQ(w.result, 0) << c.worn << ": " << w.err;
        EXPECT_EQ(gather(board.flash(3), c.blocks, block, payload.size()), payload) << c.worn;
        EXPECT_EQ(w.out, "image_length = 0x00060800\n" + crc_line(payload)) << c.worn;
        EXPECT_EQ(read_host_file(board.dir() + "/flash/badblocks"), "mtd3:" + std::to_string(c.bad_block) + "\n");
        EXPECT_TRUE(has(record_of(board, "ker1"), "size:395264")) << c.worn;
        env_deinit();
    }
}

TEST(NandWriter, PaddingAlignmentFitAndErase) {
    sim::InitOptions o;
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    // n pages plus 100 bytes, with pad: 0xFF after the 100 bytes.
    std::string image = make_test_image(board, "k", {{1, {2048 * 3}}});
    write_job job = job_for_slot(image, 1, "/dev/mtd3", "ker1");
    job.size = 2048 * 2 + 100;
    auto payload = image_payload(image, 1);
    auto w = nand_write(image, job);
    ASSERT_EQ(w.result, 0) << w.err;
    auto chip = board.flash(3);
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + job.size, chip.begin()));
    EXPECT_EQ(chip[job.size], 0xFF);
    EXPECT_NE(record_of(board, "ker1").find("size:4196\t"), std::string::npos);

    job.pad = 0;
    std::string record = record_of(board, "ker1");
    const long operations = board.os().flash_operations();
    w = nand_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "Input file is not page aligned\nData was only partially written due to error\n");
    EXPECT_EQ(board.os().flash_operations(), operations);  // nothing erased

    job = job_for_slot(image, 1, "/dev/mtd3", "ker1");
    job.size = 0x100000 + 2048;  // whole pages beyond the partition
    w = nand_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err.substr(0, 83),
              "Image 1050624 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 1048576 b");
    EXPECT_NE(w.err.find("Input file does not fit into device: "), std::string::npos);

    job.size = 0x80000000u;
    w = nand_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(board.os().flash_operations(), operations);

    w = nand_write(image, job_for_slot(image, 1, "/dev/mtd3", "nosuch"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "Not valid image, exit without update ptb!\n");
    EXPECT_NE(w.out.find("image_crc = "), std::string::npos);

    w = nand_write(image, job_for_slot(image, 1, "/dev/mtd42", "ker1"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "open flash: No such file or directory\n");
    env_deinit();
}

// The empty pages that end a block's data stay erased; empty pages with
// data after them in their block are programmed. Every page is read back,
// the bytes on the chip are the payload's, and so are the CRC and the
// record. A bad block in the way moves the rule with the data.
TEST(NandWriter, LeavesTheEmptyPagesThatEndABlockErased) {
    const uint32_t page = 2048;
    const size_t block = 0x20000;
    struct Case {
        const char *what;
        std::vector<std::string> blocks;
        size_t tail;
        bool tail_is_data;
        const char *bad;
        std::vector<int> landed;
        uint64_t programmed;
    } cases[] = {
        {"data then empty pages; full; an empty page between data; all empty; a short last block",
         {pages(5, 59), pages(64, 0), "D.D" + pages(0, 61), pages(0, 64), pages(2, 10)}, 0, true, "",
         {0, 1, 2, 3, 4}, 5 + 64 + 3 + 0 + 2},
        {"the same around a bad block",
         {pages(5, 59), pages(64, 0), "D.D" + pages(0, 61), pages(0, 64), pages(2, 10)}, 0, true, "mtd3:1",
         {0, 2, 3, 4, 5}, 5 + 64 + 3 + 0 + 2},
        {"a last partial page of 0xFF after empty pages", {pages(3, 61), pages(1, 3)}, 100, false, "", {0, 1}, 3 + 1},
        {"a last partial page of data after empty pages", {pages(3, 61), pages(1, 3)}, 100, true, "", {0, 1},
         3 + 5},
    };
    for (const auto &c : cases) {
        sim::InitOptions o;
        if (*c.bad) o.conf = {{"BAD_BLOCKS", c.bad}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        auto payload = paged_payload(c.blocks, page, c.tail, c.tail_is_data);
        std::string image = image_of(board, payload);
        write_job job = job_for_slot(image, 1, "/dev/mtd3", "ker1");
        job.size = uint32_t(payload.size());  // the image fills slots up to whole pages
        const auto before = board.os().flash_timing();
        auto w = nand_write(image, job);
        ASSERT_EQ(w.result, 0) << c.what << ": " << w.err;
        const auto after = board.os().flash_timing();
        EXPECT_EQ(after.nand_pages_programmed - before.nand_pages_programmed, c.programmed) << c.what;
        EXPECT_EQ(after.nand_pages_read - before.nand_pages_read, (payload.size() + page - 1) / page) << c.what;
        EXPECT_EQ(gather(board.flash(3), c.landed, block, payload.size()), payload) << c.what;
        EXPECT_EQ(w.out, "image_length = " + [&] {
            char n[16];
            snprintf(n, sizeof n, "0x%08x\n", unsigned(payload.size()));
            return std::string(n);
        }() + crc_line(payload)) << c.what;
        EXPECT_TRUE(has(record_of(board, "ker1"), "size:" + std::to_string(payload.size()) + "\t")) << c.what;
        env_deinit();
    }
}

// A page left erased that does not read erased (a bit the erase could not
// set) is a read-back difference: its block is marked bad and the block's
// data written again from the next good block.
TEST(NandWriter, AnEmptyPageLeftErasedThatDoesNotReadErasedRetiresItsBlock) {
    const size_t block = 0x20000;
    for (const char *stuck : {"mtd3:0x14007", "mtd3:0x5ffff"}) {  // block 0 page 40; the last byte of block 2
        sim::InitOptions o;
        o.conf = {{"STUCK_BITS", stuck}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        auto payload = paged_payload({pages(5, 59), pages(64, 0), pages(7, 57)}, 2048);
        std::string image = image_of(board, payload);
        auto w = nand_write(image, job_for_slot(image, 1, "/dev/mtd3", "ker1"));
        ASSERT_EQ(w.result, 0) << stuck << ": " << w.err;
        const bool first = std::string(stuck) == "mtd3:0x14007";
        EXPECT_EQ(read_host_file(board.dir() + "/flash/badblocks"), first ? "mtd3:0\n" : "mtd3:2\n");
        EXPECT_EQ(gather(board.flash(3), first ? std::vector<int>{1, 2, 3} : std::vector<int>{0, 1, 3}, block,
                         payload.size()),
                  payload)
            << stuck;
        EXPECT_EQ(w.out, "image_length = 0x00060000\n" + crc_line(payload)) << stuck;
        env_deinit();
    }
}

// On a controller whose hardware ECC of an empty page is not empty, a UBI
// file system installed by the writer keeps working: every page it finds
// empty (all 0xFF) it may program once, and each such page then reads back
// as programmed, with no uncorrectable ECC error. A writer that programs
// the empty tails leaves every one of those pages spoiled.
TEST(NandWriter, AFileSystemCanProgramEveryEmptyPageOnAHardwareEccController) {
    using platform::os;
    sim::InitOptions o;
    o.conf = {{"NAND_HW_ECC", "1"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    const uint32_t page = 2048, fs2_size = 0x200000;
    std::vector<uint8_t> pattern(page);
    for (uint32_t i = 0; i < page; ++i) pattern[i] = uint8_t(i * 7 + 1);

    // The controller as modelled: an empty page programmed with 0xFF and
    // then with data cannot be corrected; after an erase it can be again.
    int dev = os().open("/dev/mtd6", O_RDWR);
    ASSERT_GE(dev, 0);
    std::vector<uint8_t> ones(page, 0xFF), back(page);
    ASSERT_EQ(os().pwrite(dev, ones.data(), page, 0), ssize_t(page));
    ASSERT_EQ(os().pwrite(dev, pattern.data(), page, 0), ssize_t(page));
    uint32_t failed = ecc_failures(dev);
    ASSERT_EQ(os().pread(dev, back.data(), page, 0), ssize_t(page));
    EXPECT_EQ(ecc_failures(dev), failed + 1);
    erase_info_user erase{0, 0x20000};
    ASSERT_EQ(os().ioctl(dev, MEMERASE, &erase), 0);
    ASSERT_EQ(os().pwrite(dev, pattern.data(), page, 0), ssize_t(page));
    ASSERT_EQ(os().pread(dev, back.data(), page, 0), ssize_t(page));
    EXPECT_EQ(ecc_failures(dev), failed + 1);
    os().close(dev);

    // UBI-like blocks: headers and data at the start, empty pages after.
    auto payload = paged_payload({pages(2, 62), pages(40, 24), pages(1, 63), pages(64, 0), pages(3, 61)}, page);
    std::string image = image_of(board, payload);
    auto w = nand_write(image, job_for_slot(image, 1, "/dev/mtd6", "fs2"));
    ASSERT_EQ(w.result, 0) << w.err;
    board.reboot();  // the file system's first run on the new system

    dev = os().open("/dev/mtd6", O_RDWR);
    ASSERT_GE(dev, 0);
    failed = ecc_failures(dev);
    int empty = 0, spoiled = 0;
    for (uint32_t at = 0; at < fs2_size; at += page) {
        ASSERT_EQ(os().pread(dev, back.data(), page, at), ssize_t(page));
        if (back != ones) continue;
        ++empty;
        ASSERT_EQ(os().pwrite(dev, pattern.data(), page, at), ssize_t(page)) << at;
        const uint32_t before = ecc_failures(dev);
        ASSERT_EQ(os().pread(dev, back.data(), page, at), ssize_t(page));
        if (back != pattern || ecc_failures(dev) != before) ++spoiled;
    }
    os().close(dev);
    EXPECT_EQ(empty, 1024 - (2 + 40 + 1 + 64 + 3));
    EXPECT_EQ(spoiled, 0);
    EXPECT_EQ(ecc_failures(dev = os().open("/dev/mtd6", O_RDONLY)), failed);
    os().close(dev);
    env_deinit();
}

TEST(NandWriter, TheRecordIsCreatedUnderTheTableNameWhenItWasAbsent) {
    sim::InitOptions o;
    o.env_overrides = {{"logo", ""}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "l", {{4, {5000}}});
    auto w = nand_write(image, job_for_slot(image, 4, "/dev/mtd2", "logo"));
    ASSERT_EQ(w.result, 0) << w.err;
    EXPECT_EQ(record_of(board, "logo"), "name:logo\tver:0x4709001e\tsize:6144\tdate:0x07e90203 ");
    env_deinit();
}

// The update run hands the writers the CRC-32 it verified; bytes that no
// longer match it (the image file changed since) are written but never
// recorded, on either chip.
TEST(Writers, BytesThatDoNotMatchTheVerifiedCrcAreNotRecorded) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "w", {{0, {20000}}, {1, {9000}}});
    upfw_header hdr;
    ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
    platform::unique_fd fd(board.os().open(image.c_str(), O_RDONLY, 0));
    struct Case {
        int slot;
        const char *dev, *name;
    } cases[] = {{0, "/dev/mtd0", "uboot"}, {1, "/dev/mtd3", "ker1"}};
    for (const auto &c : cases) {
        write_job job = job_for_slot(image, c.slot, c.dev, c.name);
        auto write = [&](uint32_t crc) {
            return capture_output([&] {
                return c.slot == 0 ? flash::write_spi(fd.get(), &job, flash::PayloadCrc{crc})
                                   : flash::write_nand(fd.get(), &job, flash::PayloadCrc{crc});
            });
        };
        const std::string before = record_of(board, c.name);
        auto w = write(hdr.entry[c.slot].crc ^ 1);
        EXPECT_EQ(w.result, -1) << c.name;
        EXPECT_TRUE(has(w.err, std::string(c.name) + ": payload CRC ")) << w.err;
        EXPECT_TRUE(has(w.err, "the image changed after it was verified\n")) << w.err;
        EXPECT_EQ(record_of(board, c.name), before) << c.name;
        w = write(hdr.entry[c.slot].crc);
        EXPECT_EQ(w.result, 0) << c.name << ": " << w.err;
        EXPECT_TRUE(has(record_of(board, c.name), "ver:0x4709001e")) << c.name;
    }
    env_deinit();
}

TEST(SpiWriter, ChunksExactSizeAndOneByteMore) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "b", {{0, {300000}}, {5, {0x80000}}});
    auto payload = image_payload(image, 0);
    write_job job = job_for_slot(image, 0, "/dev/mtd0", "uboot");
    job.size = 300000;
    auto w = spi_write(image, job);
    ASSERT_EQ(w.result, 0) << w.err;
    auto chip = board.flash(0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 300000, chip.begin()));
    // 29 chunks of 10240 and one of 3040 each way; the erase covered 327680 bytes.
    EXPECT_EQ(chip[300000], 0xFF);
    EXPECT_EQ(chip[327680 - 1], 0xFF);
    EXPECT_EQ(record_of(board, "uboot"), "name:uboot\tver:0x4709001e\tsize:300000\tdate:0x07e90203 ");

    // Exactly the partition's size, then one byte more.
    job = job_for_slot(image, 5, "/dev/mtd0", "uboot");
    ASSERT_EQ(job.size, 0x80000u);
    w = spi_write(image, job);
    EXPECT_EQ(w.result, 0) << w.err;
    job.size += 1;
    std::string record = record_of(board, "uboot");
    w = spi_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.out, "The image length > mtd size ! \n");
    EXPECT_EQ(record_of(board, "uboot"), record);
    env_deinit();
}

TEST(SpiWriter, ReadBackDifferenceAndDevicesThatAreNoMtd) {
    sim::InitOptions o;
    o.conf = {{"WEAK_PAGES", "mtd0:0x1234"}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "b", {{0, {20000}}});
    std::string record = record_of(board, "uboot");
    auto w = spi_write(image, job_for_slot(image, 0, "/dev/mtd0", "uboot"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.out, "File does not seem to match flash data. \n");
    EXPECT_EQ(w.err, "Data was only partially written due to error\n");
    EXPECT_EQ(record_of(board, "uboot"), record);
    for (const char *dev : {"/dev/mtd42", "/dev/null", "/dev/"}) {
        w = spi_write(image, job_for_slot(image, 0, dev, "uboot"));
        EXPECT_EQ(w.result, -1);
        EXPECT_EQ(w.err, "This doesn't seem to be a valid MTD flash device! \n") << dev;
    }
    board.set_conf("WEAK_PAGES", "");
    w = spi_write(image, job_for_slot(image, 0, "/dev/mtd0", ""));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "Not valid image, exit without update ptb!\n");
    env_deinit();
}
