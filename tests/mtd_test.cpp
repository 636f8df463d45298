// The MTD door on a simulated recorder: geometry, bad blocks, erasing,
// programming and reading, ECC statistics; the one rule by which SPI NOR
// sectors that hold their bytes are left alone, as the environment store
// and the boot loader's writer use it; and the cause a failed write gives.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "checksum/checksum.h"
#include "env/env.h"
#include "flash/flash.h"
#include "mtd/mtd.h"
#include "platform/os.h"
#include "tests/image_helpers.h"
#include "flash/writers.h"

namespace {

constexpr uint32_t kNandBlock = 0x20000;  // the small layout's NAND erase block

std::vector<std::pair<std::string, std::string>> conf(std::initializer_list<std::pair<std::string, std::string>> items) {
    return items;
}

// The erase requests a board hears, as (device, sector start).
struct Erases {
    explicit Erases(TestBoard &board) {
        board.os().on_erase([this](int mtd, uint32_t start) { seen.emplace_back(mtd, start); });
    }
    std::vector<std::pair<int, uint32_t>> seen;
    std::set<uint32_t> of(int mtd) const {
        std::set<uint32_t> out;
        for (const auto &e : seen)
            if (e.first == mtd) out.insert(e.second);
        return out;
    }
};

bool erased(const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// The rule, checked on what the chip held before and holds after: a sector
// that holds the same bytes was never erased, and a sector that changed was
// erased unless it read erased before (programming alone changes that one).
void expect_only_changed_sectors_erased(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                                        const std::set<uint32_t> &erased_starts, uint32_t sector, bool erase_blank,
                                        const std::string &what) {
    for (uint32_t at = 0; at < before.size(); at += sector) {
        const bool same = memcmp(before.data() + at, after.data() + at, sector) == 0;
        const bool was_erased = erased_starts.count(at) != 0;
        if (same) EXPECT_FALSE(was_erased) << what << ": unchanged sector 0x" << std::hex << at << " erased";
        else if (erase_blank || !erased(before.data() + at, sector))
            EXPECT_TRUE(was_erased) << what << ": changed sector 0x" << std::hex << at << " not erased";
        else
            EXPECT_FALSE(was_erased) << what << ": erased sector 0x" << std::hex << at << " erased again";
    }
}

uint32_t header_crc(const std::string &image, int slot) {
    upfw_header hdr;
    EXPECT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
    return hdr.entry[slot].crc;
}

struct PayloadWrite {
    status::Status status;
    flash::WriteReport report;
    std::string out, err;
};

PayloadWrite write_payload(flash::Medium medium, const std::string &image, const write_job &job, uint32_t crc) {
    PayloadWrite w;
    platform::unique_fd fd(platform::os().open(image.c_str(), O_RDONLY));
    auto captured = capture_output([&] {
        w.status = flash::write_payload(medium, fd.get(), job, flash::PayloadCrc{crc}, &w.report);
        return 0;
    });
    w.out = captured.out;
    w.err = captured.err;
    return w;
}

bool starts_with(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }
bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(MtdDoor, OpensAPartitionAndAsksItsGeometry) {
    sim::InitOptions o;
    o.conf = conf({{"NOR_ERASE", "4096"}});
    TestBoard board(o);
    struct Case {
        const char *dev;
        uint8_t type;
        uint32_t size, erasesize, writesize, oobsize;
    } cases[] = {
        {"/dev/mtd0", MTD_NORFLASH, 0x80000, 0x1000, 1, 0},
        {"/dev/mtd1", MTD_NORFLASH, 0x20000, 0x1000, 1, 0},
        {"/dev/mtd6", MTD_NANDFLASH, 0x200000, kNandBlock, 2048, 64},
    };
    for (const auto &c : cases) {
        mtd::Partition part;
        ASSERT_EQ(part.open_and_read_info(c.dev, O_RDONLY), 0) << c.dev;
        EXPECT_EQ(part.path(), c.dev);
        EXPECT_EQ(part.info().type, c.type) << c.dev;
        EXPECT_EQ(part.info().size, c.size) << c.dev;
        EXPECT_EQ(part.info().erasesize, c.erasesize) << c.dev;
        EXPECT_EQ(part.info().writesize, c.writesize) << c.dev;
        EXPECT_EQ(part.info().oobsize, c.oobsize) << c.dev;
        EXPECT_EQ(part.close(), 0);
        EXPECT_FALSE(part.is_open());
    }
    // A device that is not there, and a file that is not an MTD device.
    mtd::Partition missing;
    EXPECT_EQ(missing.open_and_read_info("/dev/mtd42", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(missing.failed_request(), "open");
    board.write_file("/dev/shm/plain", "not flash");
    mtd::Partition plain;
    EXPECT_EQ(plain.open_and_read_info("/dev/shm/plain", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_STREQ(plain.failed_request(), "MEMGETINFO");
}

TEST(MtdDoor, BadBlocksAreAskedAndMarkedAndStayMarked) {
    sim::InitOptions o;
    o.conf = conf({{"BAD_BLOCKS", "mtd6:3"}});
    TestBoard board(o);
    {
        mtd::Partition fs2;
        ASSERT_EQ(fs2.open_and_read_info("/dev/mtd6", O_RDWR), 0);
        for (uint32_t b = 0; b < 16; ++b) EXPECT_EQ(fs2.is_bad(b * kNandBlock), b == 3 ? 1 : 0) << b;
        ASSERT_EQ(fs2.mark_bad(5 * kNandBlock), 0);
        EXPECT_EQ(fs2.is_bad(5 * kNandBlock), 1);
        // A bad block refuses its erase as the driver does.
        EXPECT_EQ(fs2.erase_block(3 * kNandBlock), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_STREQ(fs2.failed_request(), "MEMERASE");
        // Past the partition's end.
        EXPECT_EQ(fs2.is_bad(16 * kNandBlock), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(fs2.failed_request(), "MEMGETBADBLOCK");
    }
    board.reboot();
    mtd::Partition fs2;
    ASSERT_EQ(fs2.open_and_read_info("/dev/mtd6", O_RDONLY), 0);
    EXPECT_EQ(fs2.is_bad(5 * kNandBlock), 1);
    // NOR knows no bad blocks: every block is good, and none can be marked.
    mtd::Partition uboot;
    ASSERT_EQ(uboot.open_and_read_info("/dev/mtd0", O_RDWR), 0);
    EXPECT_EQ(uboot.is_bad(0), 0);
    EXPECT_EQ(uboot.mark_bad(0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_STREQ(uboot.failed_request(), "MEMSETBADBLOCK");
}

TEST(MtdDoor, ErasesProgramsAndReadsAsFlashDoes) {
    sim::InitOptions o;
    o.conf = conf({{"ERASE_FAIL", "mtd5:2"}, {"ECC_CORRECTED", "mtd6:0x40800"}});
    TestBoard board(o);
    mtd::Partition fs2;
    ASSERT_EQ(fs2.open_and_read_info("/dev/mtd6", O_RDWR), 0);
    const uint32_t page = fs2.info().writesize, block = 2 * kNandBlock;
    ASSERT_EQ(fs2.erase_block(block), 0);
    std::vector<uint8_t> bytes(page, 0xFF);
    ASSERT_EQ(fs2.read_at(bytes.data(), page, block + page), ssize_t(page));
    EXPECT_TRUE(erased(bytes.data(), page));
    const std::vector<uint8_t> data = random_bytes(page, 9);
    ASSERT_EQ(fs2.program_at(data.data(), page, block + page), ssize_t(page));
    ASSERT_EQ(fs2.read_at(bytes.data(), page, block + page), ssize_t(page));
    EXPECT_EQ(bytes, data);
    EXPECT_EQ(board.flash(6).at(block + page + 7), data[7]);
    // Erase requests the chip does not take.
    EXPECT_EQ(fs2.erase(block + page, kNandBlock), -1);
    EXPECT_EQ(errno, EINVAL);
    // The driver's ECC statistics: the listed page needs a corrected bit
    // each time it is read.
    mtd::EccCounts before, after;
    ASSERT_TRUE(fs2.ecc(&before));
    ASSERT_EQ(fs2.read_at(bytes.data(), page, 0x40800), ssize_t(page));
    ASSERT_TRUE(fs2.ecc(&after));
    EXPECT_EQ(after.corrected, before.corrected + 1);
    EXPECT_EQ(after.failed, before.failed);
    // A block the chip fails to erase.
    mtd::Partition fs1;
    ASSERT_EQ(fs1.open_and_read_info("/dev/mtd5", O_RDWR), 0);
    EXPECT_EQ(fs1.erase_block(block), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fs1.erase_block(0), 0);
    // NOR: a stream at the device's position, and write protection a chip
    // may or may not have.
    mtd::Partition uboot;
    ASSERT_EQ(uboot.open_and_read_info("/dev/mtd0", O_RDWR), 0);
    ASSERT_EQ(uboot.unlock(0, uboot.info().erasesize), 0);
    ASSERT_EQ(uboot.erase_block(0), 0);
    ASSERT_EQ(uboot.seek(100), 0);
    ASSERT_EQ(uboot.write(data.data(), 300), 300);
    ASSERT_EQ(uboot.lock(0, uboot.info().erasesize), 0);
    ASSERT_EQ(uboot.seek(0), 0);
    ASSERT_EQ(uboot.read(bytes.data(), 400), 400);
    EXPECT_TRUE(erased(bytes.data(), 100));
    EXPECT_EQ(0, memcmp(bytes.data() + 100, data.data(), 300));
}

// The sector rule on the door, in the two ways its users carry it out:
// sectors that already hold their bytes are neither erased nor programmed,
// whichever way; a sector that reads erased is programmed without an erase
// only where that is asked for.
TEST(MtdSectors, OnlySectorsThatDifferAreErasedAndProgrammed) {
    struct Way {
        const char *name;
        mtd::SectorWriting how;
    };
    mtd::SectorWriting environment, boot_loader;
    environment.unlock = true;
    environment.program_erased_without_erase = true;
    environment.program_only_data = true;
    boot_loader.erase_all_first = true;
    boot_loader.chunk = 10240;
    for (const Way &way : {Way{"environment", environment}, Way{"boot loader", boot_loader}}) {
        sim::InitOptions o;
        o.conf = conf({{"NOR_ERASE", "4096"}});
        TestBoard board(o);
        Erases erases(board);
        mtd::Partition uboot;
        ASSERT_EQ(uboot.open_and_read_info("/dev/mtd0", O_RDWR), 0);
        const uint32_t sector = uboot.info().erasesize;
        // Eight sectors and a half; the partition's own bytes beyond.
        std::vector<uint8_t> data = random_bytes(8 * sector + sector / 2, 3);
        mtd::SectorFailure failed;
        ASSERT_EQ(uboot.write_sectors(0, data.data(), uint32_t(data.size()), way.how, &failed), 0) << way.name;
        std::vector<uint8_t> chip = board.flash(0);
        ASSERT_EQ(0, memcmp(chip.data(), data.data(), data.size())) << way.name;
        EXPECT_TRUE(erased(chip.data() + data.size(), sector / 2)) << way.name;

        struct Step {
            const char *what;
            std::function<void(std::vector<uint8_t> &)> change;
        } steps[] = {
            {"the same bytes again", [](std::vector<uint8_t> &) {}},
            {"one byte in the third sector", [&](std::vector<uint8_t> &d) { d[2 * sector + 17] ^= 0x40; }},
            {"the half sector at the end", [&](std::vector<uint8_t> &d) { d[d.size() - 1] ^= 0x01; }},
            {"a sector of 0xFF, then data again",
             [&](std::vector<uint8_t> &d) { memset(d.data() + 5 * sector, 0xFF, sector); }},
            {"data into the erased sector", [&](std::vector<uint8_t> &d) { d[5 * sector + 1] = 0x12; }},
        };
        for (auto &step : steps) {
            step.change(data);
            const std::vector<uint8_t> before = board.flash(0);
            erases.seen.clear();
            ASSERT_EQ(uboot.write_sectors(0, data.data(), uint32_t(data.size()), way.how, &failed), 0)
                << way.name << ": " << step.what;
            const std::vector<uint8_t> after = board.flash(0);
            EXPECT_EQ(0, memcmp(after.data(), data.data(), data.size())) << way.name << ": " << step.what;
            expect_only_changed_sectors_erased(before, after, erases.of(0), sector,
                                               !way.how.program_erased_without_erase,
                                               std::string(way.name) + ": " + step.what);
        }
    }
}

// Both users of the rule, through their own entry points: an environment
// save whose text spans several sectors, and the boot loader written again
// with one sector changed.
TEST(MtdSectors, TheEnvironmentStoreAndTheBootLoaderWriterLeaveUnchangedSectorsAlone) {
    sim::InitOptions o;
    o.conf = conf({{"NOR_ERASE", "4096"}});
    {
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        // A long variable: whole sectors of text that the next saves keep.
        ASSERT_EQ(hs_setenv("bulk", std::string(9000, 'b').c_str()), 0);
        ASSERT_EQ(hs_setenv("last", "1"), 0);
        Erases erases(board);
        const std::vector<uint8_t> before = board.flash(1);
        ASSERT_EQ(hs_setenv("last", "2"), 0);
        const std::vector<uint8_t> after = board.flash(1);
        const std::set<uint32_t> env_erases = erases.of(1);
        expect_only_changed_sectors_erased(before, after, env_erases, 0x1000, false, "environment");
        // Sector 1 of each copy: text only, the same before and after.
        for (uint32_t copy : {0u, 0x10000u}) {
            EXPECT_FALSE(erased(before.data() + copy + 0x1000, 0x1000));
            EXPECT_EQ(env_erases.count(copy + 0x1000), 0u) << copy;
        }
        EXPECT_FALSE(env_erases.empty());
        env_deinit();
        ASSERT_EQ(env_init(), 0);
        EXPECT_STREQ(bv_getenv("last"), "2");
        env_deinit();
    }
    {
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        TestPayload bld;
        bld.bytes = random_bytes(5 * 0x1000 + 300, 11);
        std::string image = make_test_image(board, "b", {{0, bld}});
        const write_job job = job_for_slot(image, 0, "/dev/mtd0", "uboot");
        ASSERT_TRUE(write_payload(flash::Medium::spi, image, job, header_crc(image, 0)).status.ok());
        std::string bytes = read_host_file(image);
        bytes[job.offset + 3 * 0x1000 + 9] ^= 0x20;
        write_host_file(image, bytes);
        Erases erases(board);
        const std::vector<uint8_t> before = board.flash(0);
        const PayloadWrite again = write_payload(flash::Medium::spi, image, job,
                                                 crc32(0, reinterpret_cast<const uint8_t *>(bytes.data()) + job.offset,
                                                       job.size));
        ASSERT_TRUE(again.status.ok()) << again.status.cause();
        expect_only_changed_sectors_erased(before, board.flash(0), erases.of(0), 0x1000, true, "boot loader");
        EXPECT_EQ(erases.of(0), std::set<uint32_t>{3 * 0x1000});
        env_deinit();
    }
}

// What write_payload reports: the bytes and their CRC-32 on success, with
// no record stored; on a failure, the cause, partition first; the lines
// printed are the writers' own.
TEST(WritePayload, ReportsTheWriteAndNamesTheCauseOfAFailure) {
    struct Case {
        const char *fault_key, *fault;
        flash::Medium medium;
        int slot;
        const char *dev, *name;
        bool wrong_crc;
        const char *cause_starts, *cause_ends, *err_has;
    } cases[] = {
        {"", "", flash::Medium::nand, 2, "/dev/mtd6", "fs2", false, "", "", ""},
        {"", "", flash::Medium::spi, 0, "/dev/mtd0", "uboot", false, "", "", ""},
        // A fault of the whole chip: no block is marked, and the cause says so.
        {"IO_ERROR", "mtd6:write", flash::Medium::nand, 2, "/dev/mtd6", "fs2", false,
         "every program of fs2 fails with Input/output error", "no block was marked bad",
         "Data was only partially written due to error\n"},
        {"ERASE_FAIL", "mtd6", flash::Medium::nand, 2, "/dev/mtd6", "fs2", false,
         "every erase of fs2 fails with Input/output error", "no block was marked bad",
         "Data was only partially written due to error\n"},
        {"", "", flash::Medium::nand, 2, "/dev/mtd42", "fs2", false, "fs2: cannot open /dev/mtd42",
         "No such file or directory", "open flash: No such file or directory\n"},
        {"", "", flash::Medium::nand, 2, "/dev/mtd6", "fs2", true, "fs2: the payload's CRC-32 0x",
         "differs from the image header's 0x00000000", ""},
        {"IO_ERROR", "mtd0:write", flash::Medium::spi, 0, "/dev/mtd0", "uboot", false, "uboot: program failed at 0x0",
         "Input/output error", "Data was only partially written due to error\n"},
        {"ERASE_FAIL", "mtd0", flash::Medium::spi, 0, "/dev/mtd0", "uboot", false, "uboot: erase failed at 0x0",
         "Input/output error", ""},
        {"WEAK_PAGES", "mtd0:0x2345", flash::Medium::spi, 0, "/dev/mtd0", "uboot", false,
         "uboot: read back differs at 0x2345", "", "Data was only partially written due to error\n"},
        {"", "", flash::Medium::spi, 0, "/dev/mtd42", "uboot", false, "uboot: cannot open /dev/mtd42",
         "No such file or directory", "This doesn't seem to be a valid MTD flash device! \n"},
        {"", "", flash::Medium::spi, 0, "/dev/mtd0", "uboot", true, "uboot: the payload's CRC-32 0x",
         "differs from the image header's 0x00000000", ""},
    };
    for (const auto &c : cases) {
        const std::string label = std::string(c.name) + " " + c.fault_key + "=" + c.fault + " " + c.dev;
        sim::InitOptions o;
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        TestPayload payload;
        payload.bytes = random_bytes(c.slot == 0 ? 0x9000 : 3 * kNandBlock + 500, 5);
        std::string image = make_test_image(board, "p", {{c.slot, payload}});
        if (*c.fault_key) board.set_conf(c.fault_key, c.fault);
        const std::string record_before = board.boot_env().get(c.name);
        const write_job job = job_for_slot(image, c.slot, c.dev, c.name);
        const uint32_t crc = header_crc(image, c.slot);
        const PayloadWrite w = write_payload(c.medium, image, job, c.wrong_crc ? 0 : crc);
        EXPECT_EQ(board.boot_env().get(c.name), record_before) << label;
        if (!*c.cause_starts) {
            ASSERT_TRUE(w.status.ok()) << label << ": " << w.status.cause();
            EXPECT_EQ(w.report.bytes, job.size) << label;
            EXPECT_EQ(w.report.crc, crc) << label;
            EXPECT_EQ(w.report.ecc_known, c.medium == flash::Medium::nand) << label;
            EXPECT_EQ(w.err, "") << label;
        } else {
            ASSERT_FALSE(w.status.ok()) << label;
            EXPECT_EQ(w.status.code(), -1) << label;
            EXPECT_TRUE(starts_with(w.status.cause(), c.cause_starts)) << label << ": " << w.status.cause();
            EXPECT_TRUE(ends_with(w.status.cause(), c.cause_ends)) << label << ": " << w.status.cause();
            EXPECT_TRUE(has(w.err + w.out, c.err_has)) << label << ": " << w.err;
            EXPECT_EQ(w.report.bytes, 0u) << label;
        }
        env_deinit();
    }
}
