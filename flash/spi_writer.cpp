// The SPI NOR writer: take the payload in memory (the caller's copy, or
// read from the image once) and check it there, CRC-32 and digest, then
// erase and write, from that memory in chunks of at most 10240 bytes, each
// sector it covers that does not already hold its new bytes, read the whole
// of it back and compare. The boot loader has a single copy, so the bytes
// written are the bytes checked, whatever happens to the image file
// meanwhile, and bytes other than those the signature's pass checked never
// reach an erase.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "checksum/checksum.h"
#include "report/reporter.h"
#include "flash/flash.h"
#include "flash/record.h"
#include "flash/inner_steps.h"
#include "mtd/mtd.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"
#include "flash/writers.h"

using platform::os;

namespace {

constexpr uint32_t kChunk = 10240;

struct FreeDeleter {
    void operator()(unsigned char *p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Reads the whole payload from `offset` in the image; false after a
// message, with the cause in *why.
bool read_payload(int image, unsigned char *payload, uint32_t length, uint64_t offset, const char *name,
                  status::Status *why) {
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < kChunk ? length - done : kChunk;
        ssize_t got = os().pread(image, payload + done, n, off_t(offset + done));
        if (got != ssize_t(n)) {
            *why = got < 0 ? status::Status::from_errno(-1, "%s: cannot read the image at 0x%x", name,
                                                        unsigned(offset + done))
                           : status::Status::failure(-1, 0, "%s: the image ends at 0x%x, inside the payload", name,
                                                     unsigned(offset + done + uint64_t(got)));
            report::out("Read image count error, result = [0x%x] ! \n", unsigned(got));
            return false;
        }
        done += n;
    }
    return true;
}

// Reads the partition back from its start and compares it with the
// payload; false after a message, with the cause in *why.
bool verify_pass(mtd::Partition &dev, const unsigned char *payload, uint32_t length, const char *name,
                 status::Status *why) {
    if (dev.seek(0) != 0) {
        *why = mtd::failure_at(name, "read back", 0, errno);
        return false;
    }
    std::vector<unsigned char> from_flash(kChunk);
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = length - done < kChunk ? length - done : kChunk;
        const ssize_t got = dev.read(from_flash.data(), n);
        if (got != ssize_t(n)) {
            *why = mtd::failure_at(name, "read back", done, got < 0 ? errno : 0);
            report::out(" Verify that flash, write image count error, result = [0x%x] ! \n", unsigned(got));
            return false;
        }
        if (memcmp(payload + done, from_flash.data(), n) != 0) {
            uint32_t at = done;
            while (payload[at] == from_flash[at - done]) ++at;
            *why = status::Status::failure(-1, 0, "%s: read back differs at 0x%x", name, unsigned(at));
            report::out("File does not seem to match flash data. \n");
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

namespace flash {

status::Status write_spi_payload(const PayloadSource &source, const write_job &job, const Expected *expected,
                                 WriteReport *report, const PartitionFacts *known) {
    if (report) *report = WriteReport{};
    char dev_path[sizeof job.dev + 1];
    snprintf(dev_path, sizeof dev_path, "%.*s", int(sizeof job.dev), job.dev);
    char name[sizeof job.name + 1];
    snprintf(name, sizeof name, "%.*s", int(sizeof job.name), job.name);
    mtd::Partition dev;
    status::Status why;
    if (dev.open(dev_path, O_RDWR | O_SYNC) != 0)
        why = status::Status::from_errno(-1, "%s: cannot open %s", name, dev_path);
    else if (dev.read_info() != 0)
        why = status::Status::from_errno(-1, "%s: %s is not an MTD flash device", name, dev_path);
    else if (dev.info().erasesize == 0)
        why = status::Status::failure(-1, 0, "%s: %s reports no erase size", name, dev_path);
    if (!why.ok()) {
        report::err("This doesn't seem to be a valid MTD flash device! \n");
        return why;
    }
    const mtd_info_user &info = dev.info();
    if (status::Status same = same_geometry(name, dev_path, info, known); !same) return same;
    if (!source.bytes && source.fd < 0) {
        report::err("Open image failed ! \n");
        return status::Status::failure(-1, 0, "%s: the image is not open", name);
    }
    const uint32_t length = job.size;
    if (length > info.size) {
        report::out("The image length > mtd size ! \n");
        return status::Status::failure(-1, 0, "%s: the payload of %u bytes is larger than %s (%u bytes)", name,
                                       unsigned(length), dev_path, unsigned(info.size));
    }
    // The caller's memory is used as it is; from the image the payload is
    // read once, no larger than the partition (checked above).
    Buffer read_in;
    const unsigned char *payload = source.bytes;
    if (!payload) {
        read_in.reset(static_cast<unsigned char *>(malloc(length ? length : 1)));
        if (!read_in) {
            const status::Status why = status::Status::from_errno(-1, "%s: no memory for the payload", name);
            report::err("Cannot malloc %u bytes: %s\n", unsigned(length), strerror(errno));
            return why;
        }
        if (!read_payload(source.fd, read_in.get(), length, source.offset, name, &why)) {
            report::err("Data was only partially written due to error\n");
            return why;
        }
        payload = read_in.get();
    }
    // Checked before anything is erased: a boot loader that does not match
    // the image's CRC, or is not the one whose signature was checked, never
    // reaches its only copy.
    const uint32_t crc = crc32(0, payload, length);
    if (!flash::written_crc_matches(job, crc, expected)) return crc_differs(job, crc, *expected);
    if (expected && expected->digest_known &&
        !flash::written_digest_matches(job, checksum::blake2b(payload, length), expected, &why))
        return why;

    const uint32_t sector = info.erasesize;
    const uint32_t erase_len = uint32_t((uint64_t(length) + sector - 1) / sector * sector);
    // The boot loader's only copy: every sector that needs a change is
    // erased, also one that reads erased (an erase cut short can leave
    // cells that read erased and do not stay so), and all of them before
    // the first is written, in writes of the writer's chunk.
    mtd::SectorWriting how;
    how.erase_all_first = true;
    how.chunk = kChunk;
    how.erasing = [&] { progress::erasing(name, erase_len); };
    how.erased = [&] {
        progress::erased(name, erase_len);
        progress::writing(name, 0, length);
    };
    how.progress = [&](uint32_t done) { progress::writing(name, done, length); };
    mtd::SectorFailure failed;
    bool written = dev.write_sectors(0, payload, length, how, &failed) == 0;
    if (!written) {
        switch (failed.step) {
        case mtd::SectorFailure::memory:
            report::err("Cannot malloc %u bytes: %s\n", unsigned(failed.length), strerror(failed.error));
            return status::Status::failure(-1, failed.error, "%s: no memory for a sector", name);
        case mtd::SectorFailure::erase:
            report::out("Fail erasing blocks from 0x%.8x-0x%.8x on %s \n", unsigned(failed.at),
                        unsigned(failed.at + failed.length), dev_path);
            return mtd::failure_at(name, "erase", failed.at, failed.error);
        case mtd::SectorFailure::write:
            why = mtd::failure_at(name, "program", failed.at, failed.result < 0 ? failed.error : 0);
            progress::message_follows();
            report::out("Write image count error, reault = [0x%x] ! \n", unsigned(failed.result));
            break;
        default:
            why = mtd::failure_at(name, "seek", failed.at, failed.error);
            break;
        }
    }
    if (written) written = verify_pass(dev, payload, length, name, &why);
    dev.close();
    if (!written) {
        progress::message_follows();
        report::err("Data was only partially written due to error\n");
        return why;
    }
    if (report) {
        report->bytes = length;
        report->crc = crc;
    }
    return {};
}

namespace {

int write_spi_recording(int image_fd, write_job *job, const PayloadCrc *crc) {
    if (!job) return -1;
    Expected expected;
    if (crc) expected.crc = crc->value;
    if (!write_spi_payload(image_at_job(image_fd, *job), *job, crc ? &expected : nullptr, nullptr).ok()) return -1;
    return store_record(Medium::spi, *job).ok() ? 0 : -1;
}

}  // namespace

int write_spi(int image_fd, write_job *job) { return write_spi_recording(image_fd, job, nullptr); }

int write_spi(int image_fd, write_job *job, PayloadCrc expected) { return write_spi_recording(image_fd, job, &expected); }

}  // namespace flash

extern "C" int spi_flash_write_file(const char *image_path, write_job *job) {
    if (!image_path || !job) return -1;
    const flash::RawFile file = flash::open_raw_file(image_path);
    if (file.refused) return -1;
    return flash::write_spi(file.fd.get(), job);
}
