// The SPI NOR writer: read the payload into memory and check it there,
// erase and write, from memory in chunks of at most 10240 bytes, each
// sector it covers that does not already hold its new bytes, read the whole
// of it back and compare. The boot loader has a single copy,
// so the bytes written are the bytes checked, whatever happens to the image
// file meanwhile.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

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
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"

using platform::os;

namespace {

constexpr uint32_t kChunk = 10240;

struct FreeDeleter {
    void operator()(unsigned char *p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Reads the whole payload; false after a message.
bool read_payload(int image, unsigned char *payload, uint32_t length) {
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < kChunk ? length - done : kChunk;
        ssize_t got = os().read(image, payload + done, n);
        if (got != ssize_t(n)) {
            report::out("Read image count error, result = [0x%x] ! \n", unsigned(got));
            return false;
        }
        done += n;
    }
    return true;
}

bool same_as_sector(const unsigned char *fresh, uint32_t payload_part, const unsigned char *on_chip,
                    uint32_t sector) {
    if (memcmp(fresh, on_chip, payload_part) != 0) return false;
    for (uint32_t i = payload_part; i < sector; ++i)
        if (on_chip[i] != 0xFF) return false;
    return true;
}

// Which sectors (the chip's erase size) the payload covers that do not
// already hold exactly what an erase and write would leave in them: only
// those are erased and written, so a boot loader installed again costs no
// erase and no program. A sector that cannot be read counts as changed.
std::vector<bool> changed_sectors(int dev, const unsigned char *payload, uint32_t length, uint32_t sector,
                                  unsigned char *on_chip) {
    std::vector<bool> changed;
    for (uint32_t at = 0; at < length; at += sector) {
        const uint32_t part = length - at < sector ? length - at : sector;
        changed.push_back(!(os().lseek(dev, off_t(at), SEEK_SET) >= 0 &&
                            os().read(dev, on_chip, sector) == ssize_t(sector) &&
                            same_as_sector(payload + at, part, on_chip, sector)));
    }
    return changed;
}

// Writes the changed sectors' bytes in chunks of at most 10240 bytes.
// Returns the bytes not yet done: 0 when the pass completed.
uint32_t write_pass(int dev, const unsigned char *payload, uint32_t length, uint32_t sector,
                    const std::vector<bool> &changed, const char *name) {
    uint32_t done = 0;
    progress::writing(name, 0, length);
    for (uint32_t at = 0, index = 0; at < length; at += sector, ++index) {
        const uint32_t part = length - at < sector ? length - at : sector;
        if (!changed[index]) {
            done += part;
            progress::writing(name, done, length);
            continue;
        }
        if (os().lseek(dev, off_t(at), SEEK_SET) < 0) return length - done;
        for (uint32_t chunk_at = 0; chunk_at < part;) {
            const uint32_t n = part - chunk_at < kChunk ? part - chunk_at : kChunk;
            ssize_t put = os().write(dev, payload + at + chunk_at, n);
            if (put != ssize_t(n)) {
                progress::message_follows();
                report::out("Write image count error, reault = [0x%x] ! \n", unsigned(put));
                return length - done;
            }
            chunk_at += n;
            done += n;
            progress::writing(name, done, length);
        }
    }
    return length - done;
}

uint32_t verify_pass(int dev, const unsigned char *payload, uint32_t length, unsigned char *from_flash) {
    if (os().lseek(dev, 0, SEEK_SET) < 0) return length;
    uint32_t remaining = length;
    while (remaining != 0) {
        uint32_t n = remaining < kChunk ? remaining : kChunk;
        ssize_t got = os().read(dev, from_flash, n);
        if (got != ssize_t(n)) {
            report::out(" Verify that flash, write image count error, result = [0x%x] ! \n", unsigned(got));
            break;
        }
        if (memcmp(payload + (length - remaining), from_flash, n) != 0) {
            report::out("File does not seem to match flash data. \n");
            break;
        }
        remaining -= n;
    }
    return remaining;
}

}  // namespace

namespace flash {

namespace {

int write_spi_checked(int image_fd, write_job *job, const PayloadCrc *expected, bool store_record = true) {
    if (!job) return -1;
    char dev_path[sizeof job->dev + 1];
    snprintf(dev_path, sizeof dev_path, "%.*s", int(sizeof job->dev), job->dev);
    platform::unique_fd dev(os().open(dev_path, O_RDWR | O_SYNC));
    mtd_info_user info{};
    if (!dev.valid() || os().ioctl(dev.get(), MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        report::err("This doesn't seem to be a valid MTD flash device! \n");
        return -1;
    }
    if (image_fd < 0) {
        report::err("Open image failed ! \n");
        return -1;
    }
    const uint32_t length = job->size;
    if (os().lseek(image_fd, off_t(job->offset), SEEK_SET) < 0) {
        report::err("Open image failed ! \n");
        return -1;
    }
    if (length > info.size) {
        report::out("The image length > mtd size ! \n");
        return -1;
    }
    // The payload is no larger than the partition (checked above).
    Buffer payload(static_cast<unsigned char *>(malloc(length ? length : 1)));
    if (!payload) {
        report::err("Cannot malloc %u bytes: %s\n", unsigned(length), strerror(errno));
        return -1;
    }
    if (!read_payload(image_fd, payload.get(), length)) {
        report::err("Data was only partially written due to error\n");
        return -1;
    }
    // Checked before anything is erased: a boot loader that does not match
    // the image's CRC never reaches its only copy.
    if (!flash::written_crc_matches(*job, crc32(0, payload.get(), length), expected)) return -1;
    char name[sizeof job->name + 1];
    snprintf(name, sizeof name, "%.*s", int(sizeof job->name), job->name);
    Buffer on_chip(static_cast<unsigned char *>(malloc(info.erasesize)));
    if (!on_chip) {
        report::err("Cannot malloc %u bytes: %s\n", unsigned(info.erasesize), strerror(errno));
        return -1;
    }
    const uint32_t sector = info.erasesize;
    const uint32_t erase_len = uint32_t((uint64_t(length) + sector - 1) / sector * sector);
    const std::vector<bool> changed = changed_sectors(dev.get(), payload.get(), length, sector, on_chip.get());
    progress::erasing(name, erase_len);
    for (uint32_t at = 0, index = 0; at < length; at += sector, ++index) {
        if (!changed[index]) continue;
        erase_info_user region{at, sector};
        if (os().ioctl(dev.get(), MEMERASE, &region) != 0) {
            report::out("Fail erasing blocks from 0x%.8x-0x%.8x on %s \n", unsigned(at), unsigned(at + sector), dev_path);
            return -1;
        }
    }
    progress::erased(name, erase_len);
    static unsigned char from_flash[kChunk];
    uint32_t remaining = write_pass(dev.get(), payload.get(), length, sector, changed, name);
    if (remaining == 0) remaining = verify_pass(dev.get(), payload.get(), length, from_flash);
    dev.close();
    if (remaining != 0) {
        progress::message_follows();
        report::err("Data was only partially written due to error\n");
        return -1;
    }
    if (!store_record) return 0;
    return flash::store_written_record(*job, length, "flprog_get_part_table faild!\n", "flprog_set_part_table faild!\n");
}

}  // namespace

int write_spi(int image_fd, write_job *job) { return write_spi_checked(image_fd, job, nullptr); }

int write_spi(int image_fd, write_job *job, PayloadCrc expected) { return write_spi_checked(image_fd, job, &expected); }

int write_spi_leaving_record(int image_fd, write_job *job, PayloadCrc expected) {
    return write_spi_checked(image_fd, job, &expected, false);
}

}  // namespace flash

extern "C" int spi_flash_write_file(const char *image_path, write_job *job) {
    platform::unique_fd image(image_path ? os().open(image_path, O_RDONLY) : -1);
    return flash::write_spi(image.get(), job);
}
