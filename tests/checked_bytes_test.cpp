// The writers write what was checked: a payload given in memory lands as
// it is, and a payload read from the image whose digest is not the one the
// checking pass took is refused even when its CRC-32 still holds. The
// exported raw writers read regular files only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/digest.h"
#include "env/env.h"
#include "flash/flash.h"
#include "flash/writers.h"
#include "platform/os.h"
#include "tests/crc_forge.h"
#include "tests/image_helpers.h"

namespace {

constexpr uint32_t kBlock = 0x20000;

std::string record_of(TestBoard &board, const char *name) { return board.boot_env().get(name); }

flash::Expected expected_of(const std::vector<uint8_t> &payload) {
    flash::Expected e;
    e.crc = crc32(0, payload.data(), unsigned(payload.size()));
    e.digest_known = true;
    e.digest = checksum::blake2b(payload.data(), payload.size());
    return e;
}

struct Outcome {
    status::Status status;
    flash::WriteReport report;
    std::string out, err;
};

Outcome write(flash::Medium medium, const flash::PayloadSource &source, const write_job &job,
              const flash::Expected &expected) {
    Outcome o;
    const Captured c = capture_output([&] {
        o.status = flash::write_payload(medium, source, job, expected, &o.report);
        return 0;
    });
    o.out = c.out;
    o.err = c.err;
    return o;
}

// The slot's payload as the image holds it, exactly job.size bytes.
std::vector<uint8_t> payload_in(const std::string &image, const write_job &job) {
    const std::string bytes = read_host_file(image);
    return std::vector<uint8_t>(bytes.begin() + job.offset, bytes.begin() + job.offset + job.size);
}

// Changes 64 bytes of the payload in the image file at `at` (from the
// payload's start) and the 4 after them so that its CRC-32 stays.
void change_keeping_crc(const std::string &image, const write_job &job, size_t at) {
    std::string bytes = read_host_file(image);
    unsigned char *payload = reinterpret_cast<unsigned char *>(&bytes[job.offset]);
    const uint32_t crc = crc32(0, payload, job.size);
    for (size_t i = 0; i < 64; ++i) payload[at + i] ^= 0xA5;
    keep_crc32(payload, job.size, at + 64, crc);
    write_host_file(image, bytes);
}

}  // namespace

// Someone with the image open for writing changes a payload after the
// signature's pass digested it, keeping its CRC-32. NOR is refused before
// its only copy is erased; NAND finds out once the bytes are written and
// leaves that copy unrecorded.
TEST(CheckedBytes, APayloadChangedAfterItsCheckWithItsCrcKeptIsRefused) {
    struct Case {
        flash::Medium medium;
        int slot;
        const char *dev, *name;
        int mtd;
        size_t size, changed_at;
    } cases[] = {
        {flash::Medium::spi, 0, "/dev/mtd0", "uboot", 0, 20000, 5000},
        {flash::Medium::nand, 1, "/dev/mtd4", "ker2", 4, 3 * kBlock + 4096, kBlock + 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestBoard board;
        ASSERT_EQ(env_init(), 0);
        const std::string image = make_test_image(board, "changed", {{c.slot, {c.size}}});
        const write_job job = job_for_slot(image, c.slot, c.dev, c.name);
        upfw_header hdr;
        ASSERT_EQ(upfw_read_header(image.c_str(), &hdr), 0);
        const std::vector<uint8_t> checked = payload_in(image, job);
        flash::Expected expected = expected_of(checked);
        ASSERT_EQ(expected.crc, hdr.entry[c.slot].crc);

        change_keeping_crc(image, job, c.changed_at);
        const std::vector<uint8_t> changed = payload_in(image, job);
        ASSERT_NE(changed, checked);
        ASSERT_EQ(crc32(0, changed.data(), unsigned(changed.size())), hdr.entry[c.slot].crc);

        const std::string record = record_of(board, c.name);
        const std::vector<uint8_t> chip_before = board.flash(c.mtd);
        const long operations = board.os().flash_operations();
        platform::unique_fd fd(board.os().open(image.c_str(), O_RDONLY, 0));
        flash::PayloadSource source;
        source.fd = fd.get();
        source.offset = job.offset;
        const Outcome o = write(c.medium, source, job, expected);

        const std::string why = std::string(c.name) +
                                ": the bytes written are not the bytes that were checked: the image changed after "
                                "its check";
        EXPECT_FALSE(o.status.ok());
        EXPECT_EQ(o.status.code(), -1);
        EXPECT_EQ(o.status.cause(), why);
        EXPECT_TRUE(has(o.err, why + "\n")) << o.err;
        EXPECT_EQ(o.report.bytes, 0u);
        EXPECT_EQ(record_of(board, c.name), record);
        if (c.medium == flash::Medium::spi) {
            EXPECT_EQ(board.os().flash_operations(), operations);
            EXPECT_EQ(board.flash(c.mtd), chip_before);
        } else {
            // Written through, the changed bytes included: a torn copy that
            // nothing records and no boot line names.
            const std::vector<uint8_t> chip = board.flash(c.mtd);
            EXPECT_TRUE(std::equal(changed.begin(), changed.end(), chip.begin()));
        }

        // Without a digest the CRC-32 alone cannot tell.
        expected.digest_known = false;
        EXPECT_TRUE(write(c.medium, source, job, expected).status.ok());
        env_deinit();
    }
}

// A payload in the caller's memory lands byte for byte: the descriptor is
// not read (there is none), the UBI probe and the look ahead for empty pages
// read the memory too, and the digest is that of the payload's bytes as
// the writer took them, before it puts its erase counts into a UBI image,
// and over only the blocks that stayed (a block written again on the next
// one takes its bytes back out of the digest).
TEST(CheckedBytes, APayloadInMemoryLandsAsGiven) {
    enum Kind { random, ubi, empty_pages };
    struct Case {
        const char *what;
        flash::Medium medium;
        const char *dev, *name;
        int mtd;
        Kind kind;
        size_t size;
        const char *worn;
    } cases[] = {
        {"the boot loader on NOR", flash::Medium::spi, "/dev/mtd0", "uboot", 0, random, 70001, nullptr},
        {"a kernel ending in a padded page", flash::Medium::nand, "/dev/mtd3", "ker1", 3, random, 2 * kBlock + 100,
         nullptr},
        {"a kernel whose second block is worn", flash::Medium::nand, "/dev/mtd3", "ker1", 3, random, 3 * kBlock,
         "mtd3:0x21000"},
        {"a kernel ending in empty pages", flash::Medium::nand, "/dev/mtd3", "ker1", 3, empty_pages, kBlock, nullptr},
        {"a UBI file system", flash::Medium::nand, "/dev/mtd5", "fs1", 5, ubi, 6 * kBlock, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::InitOptions o;
        if (c.worn) o.conf = {{"WORN_PAGES", c.worn}};
        TestBoard board(o);
        ASSERT_EQ(env_init(), 0);
        std::vector<uint8_t> payload;
        switch (c.kind) {
        case random: payload = random_bytes(c.size, 21); break;
        case ubi: payload = startable_rootfs(board, c.size, 5); break;
        case empty_pages:
            payload = random_bytes(c.size, 22);
            std::fill(payload.begin() + 16 * 2048, payload.end(), 0xFF);
            break;
        }
        write_job job{};
        snprintf(job.dev, sizeof job.dev, "%s", c.dev);
        snprintf(job.name, sizeof job.name, "%s", c.name);
        job.offset = 0xDEAD0000u;  // not where the payload is: nothing is read from an image
        job.size = uint32_t(payload.size());
        job.ver = 0x4709001E;
        job.pad = 1;
        flash::PayloadSource source;
        source.bytes = payload.data();
        source.offset = job.offset;
        const std::string record = record_of(board, c.name);

        const Outcome w = write(c.medium, source, job, expected_of(payload));
        ASSERT_TRUE(w.status.ok()) << w.status.cause() << "\n" << w.err;
        EXPECT_EQ(w.report.bytes, payload.size());
        EXPECT_EQ(w.report.crc, crc32(0, payload.data(), unsigned(payload.size())));
        const std::vector<uint8_t> chip = board.flash(c.mtd);
        if (c.kind == ubi) {
            EXPECT_TRUE(holds_payload(chip, payload));
        } else if (c.worn) {
            // The worn block is retired; the payload goes on from the next.
            EXPECT_EQ(w.report.retired, std::vector<uint32_t>{kBlock});
            std::vector<uint8_t> landed(chip.begin(), chip.begin() + kBlock);
            landed.insert(landed.end(), chip.begin() + 2 * kBlock, chip.begin() + 4 * kBlock);
            EXPECT_EQ(landed, payload);
        } else {
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), chip.begin()));
            if (c.medium == flash::Medium::nand) {
                EXPECT_EQ(chip[payload.size()], 0xFF);
            }
        }
        EXPECT_EQ(record_of(board, c.name), record);  // the caller stores it
        env_deinit();
    }
}

// The exported raw writers copy regular files only. A FIFO with no writer
// would hold a blocking open or read forever, and a directory reads as an
// error half way; both are refused before anything is read or erased.
TEST(CheckedBytes, TheRawWritersRefuseWhatIsNotARegularFile) {
    TestBoard board;
    ASSERT_EQ(env_init(), 0);
    const std::string fifo = board.dir() + "/payload.fifo", dir = board.dir() + "/payload.dir";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char *what;
        int (*writer)(const char *, write_job *);
        const char *dev, *name;
        int mtd;
    } cases[] = {
        {"NAND", nand_flash_write_file, "/dev/mtd3", "ker1", 3},
        {"NOR", spi_flash_write_file, "/dev/mtd0", "uboot", 0},
    };
    for (const auto &c : cases) {
        for (const std::string &path : {fifo, dir}) {
            SCOPED_TRACE(std::string(c.what) + " " + path);
            write_job job{};
            snprintf(job.dev, sizeof job.dev, "%s", c.dev);
            snprintf(job.name, sizeof job.name, "%s", c.name);
            job.size = 2048;
            job.pad = 1;
            const std::string record = record_of(board, c.name);
            const std::vector<uint8_t> chip = board.flash(c.mtd);
            const long operations = board.os().flash_operations();
            // A writer that waits on the FIFO ends the test program here
            // instead of holding it until the run's time runs out.
            alarm(20);
            const Captured w = capture_output([&] { return c.writer(path.c_str(), &job); });
            alarm(0);
            EXPECT_EQ(w.result, -1);
            EXPECT_TRUE(has(w.err, path + ": not a regular file")) << w.err;
            EXPECT_EQ(board.os().flash_operations(), operations);
            EXPECT_EQ(board.flash(c.mtd), chip);
            EXPECT_EQ(record_of(board, c.name), record);
        }
    }
    env_deinit();
}

// The writer is handed what the installation's check read of the partition
// it writes. A device that is not that partition (another size, other
// erase blocks) is refused before anything on it is erased: the room, the
// bad blocks and the erase counters were checked for another.
TEST(CheckedBytes, APartitionOtherThanTheOneCheckedIsRefusedBeforeItsFirstErase) {
    struct Case {
        flash::Medium medium;
        int slot;
        const char *dev, *name, *checked_dev;
        int mtd;
    } cases[] = {
        {flash::Medium::spi, 0, "/dev/mtd0", "uboot", "/dev/mtd1", 0},
        {flash::Medium::nand, 1, "/dev/mtd4", "ker2", "/dev/mtd6", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestBoard board;
        ASSERT_EQ(env_init(), 0);
        const std::string image = make_test_image(board, "other", {{c.slot, {20480}}});
        const write_job job = job_for_slot(image, c.slot, c.dev, c.name);
        flash::PartitionFacts checked;
        ASSERT_TRUE(flash::read_partition_facts(c.checked_dev, c.medium, &checked).ok());
        const std::vector<uint8_t> chip_before = board.flash(c.mtd);
        const long operations = board.os().flash_operations();
        platform::unique_fd fd(board.os().open(image.c_str(), O_RDONLY, 0));
        flash::PayloadSource source;
        source.fd = fd.get();
        source.offset = job.offset;
        const flash::Expected expected = expected_of(payload_in(image, job));
        Outcome o;
        const Captured out = capture_output([&] {
            o.status = flash::write_payload(c.medium, source, job, expected, &o.report, &checked);
            return 0;
        });
        EXPECT_FALSE(o.status.ok());
        const std::string why =
            std::string(c.name) + ": " + c.dev + " is not the partition the installation was checked on";
        EXPECT_EQ(o.status.cause().compare(0, why.size(), why), 0) << o.status.cause();
        EXPECT_TRUE(has(out.err, why)) << out.err;
        EXPECT_EQ(board.os().flash_operations(), operations);
        EXPECT_EQ(board.flash(c.mtd), chip_before);

        // The partition's own facts let it through.
        ASSERT_TRUE(flash::read_partition_facts(c.dev, c.medium, &checked).ok());
        EXPECT_TRUE(flash::write_payload(c.medium, source, job, expected, &o.report, &checked).ok());
        env_deinit();
    }
}
