// The flash writers on simulated NAND and SPI NOR.
#include <gtest/gtest.h>

#include <cstring>

#include "checksum/checksum.h"
#include "env/env.h"
#include "flash/flash.h"
#include "ptb/ptb.h"
#include "tests/image_helpers.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Written = Captured;

write_job job_for(const std::string &image, int slot, const char *dev, const char *name, int pad = 1) {
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    write_job job{};
    snprintf(job.dev, sizeof job.dev, "%s", dev);
    snprintf(job.name, sizeof job.name, "%s", name);
    job.offset = hdr.entry[slot].offset;
    job.size = hdr.entry[slot].size;
    job.ver = 0x4709001E;
    job.date = 0x07E90203;
    job.pad = pad;
    return job;
}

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
        auto w = nand_write(image, job_for(image, 1, "/dev/mtd3", "ker1"));
        if (!g.accepted) {
            EXPECT_EQ(w.result, -1);
            EXPECT_EQ(w.err, "Unknown flash (not normal NAND)\n");
            EXPECT_EQ(board.commands(), "");  // nothing erased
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
        auto w = nand_write(image, job_for(image, 1, "/dev/mtd3", "ker1"));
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
    auto w = nand_write(image, job_for(image, 1, "/dev/mtd3", "ker1"));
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
    auto w = nand_write(image, job_for(image, 1, "/dev/mtd3", "ker1"));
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
        write_job job = job_for(image, 1, "/dev/mtd3", "ker1");
        upfw_header hdr;
        ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
        job.crc = hdr.entry[1].crc;
        job.check_crc = 1;
        auto w = nand_write(image, job);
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
    write_job job = job_for(image, 1, "/dev/mtd3", "ker1");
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
    std::string commands = board.commands();
    w = nand_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "Input file is not page aligned\nData was only partially written due to error\n");
    EXPECT_EQ(board.commands(), commands);  // nothing erased

    job = job_for(image, 1, "/dev/mtd3", "ker1");
    job.size = 0x100000 + 2048;  // whole pages beyond the partition
    w = nand_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err.substr(0, 83),
              "Image 1050624 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 1048576 b");
    EXPECT_NE(w.err.find("Input file does not fit into device: "), std::string::npos);

    job.size = 0x80000000u;
    w = nand_write(image, job);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(board.commands(), commands);

    board.set_conf("ERASE_FAIL", "mtd3:5");
    w = nand_write(image, job_for(image, 1, "/dev/mtd3", "ker1"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err.substr(w.err.size() - 71),
              "Fail on erase mtd device!\nData was only partially written due to error\n");
    EXPECT_EQ(record_of(board, "ker1"), record);

    w = nand_write(image, job_for(image, 1, "/dev/mtd3", "nosuch"));
    EXPECT_EQ(w.result, -1);
    board.set_conf("ERASE_FAIL", "");
    w = nand_write(image, job_for(image, 1, "/dev/mtd3", "nosuch"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "Not valid image, exit without update ptb!\n");
    EXPECT_NE(w.out.find("image_crc = "), std::string::npos);

    w = nand_write(image, job_for(image, 1, "/dev/mtd42", "ker1"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "open flash: No such file or directory\n");
    env_deinit();
}

TEST(NandWriter, TheRecordIsCreatedUnderTheTableNameWhenItWasAbsent) {
    sim::InitOptions o;
    o.env_overrides = {{"logo", ""}};
    TestBoard board(o);
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "l", {{4, {5000}}});
    auto w = nand_write(image, job_for(image, 4, "/dev/mtd2", "logo"));
    ASSERT_EQ(w.result, 0) << w.err;
    EXPECT_EQ(record_of(board, "logo"), "name:logo\tver:0x4709001e\tsize:6144\tdate:0x07e90203 ");
    env_deinit();
}

TEST(SpiWriter, ChunksExactSizeAndOneByteMore) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    std::string image = make_test_image(board, "b", {{0, {300000}}, {5, {0x80000}}});
    auto payload = image_payload(image, 0);
    write_job job = job_for(image, 0, "/dev/mtd0", "uboot");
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
    job = job_for(image, 5, "/dev/mtd0", "uboot");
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
    auto w = spi_write(image, job_for(image, 0, "/dev/mtd0", "uboot"));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.out, "File does not seem to match flash data. \n");
    EXPECT_EQ(w.err, "Data was only partially written due to error\n");
    EXPECT_EQ(record_of(board, "uboot"), record);
    for (const char *dev : {"/dev/mtd42", "/dev/null", "/dev/"}) {
        w = spi_write(image, job_for(image, 0, dev, "uboot"));
        EXPECT_EQ(w.result, -1);
        EXPECT_EQ(w.err, "This doesn't seem to be a valid MTD flash device! \n") << dev;
    }
    board.set_conf("WEAK_PAGES", "");
    w = spi_write(image, job_for(image, 0, "/dev/mtd0", ""));
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, "Not valid image, exit without update ptb!\n");
    env_deinit();
}
