// The SPI NOR writer: erase the blocks the payload covers, write it in
// 10240-byte chunks, read the whole of it back and compare.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cstdio>
#include <cstring>

#include "flash/flash.h"
#include "flash/record.h"
#include "platform/os.h"

using platform::os;

namespace {

constexpr uint32_t kChunk = 10240;

// Returns the bytes not yet done: 0 when the pass completed.
uint32_t write_pass(int image, int dev, uint32_t length, unsigned char *chunk) {
    uint32_t remaining = length;
    while (remaining != 0) {
        uint32_t n = remaining < kChunk ? remaining : kChunk;
        ssize_t got = os().read(image, chunk, n);
        if (got != ssize_t(n)) {
            printf("Read image count error, result = [0x%x] ! \n", unsigned(got));
            break;
        }
        ssize_t put = os().write(dev, chunk, n);
        if (put != ssize_t(n)) {
            printf("Write image count error, reault = [0x%x] ! \n", unsigned(put));
            break;
        }
        remaining -= n;
    }
    return remaining;
}

uint32_t verify_pass(int image, int dev, uint32_t offset, uint32_t length, unsigned char *from_image,
                     unsigned char *from_flash) {
    if (os().lseek(image, off_t(offset), SEEK_SET) < 0 || os().lseek(dev, 0, SEEK_SET) < 0) return length;
    uint32_t remaining = length;
    while (remaining != 0) {
        uint32_t n = remaining < kChunk ? remaining : kChunk;
        ssize_t got = os().read(image, from_image, n);
        if (got != ssize_t(n)) {
            printf(" Verify that flash, read image count error, result = [0x%x] ! \n", unsigned(got));
            break;
        }
        got = os().read(dev, from_flash, n);
        if (got != ssize_t(n)) {
            printf(" Verify that flash, write image count error, result = [0x%x] ! \n", unsigned(got));
            break;
        }
        if (memcmp(from_image, from_flash, n) != 0) {
            printf("File does not seem to match flash data. \n");
            break;
        }
        remaining -= n;
    }
    return remaining;
}

}  // namespace

extern "C" int spi_flash_write_file(const char *image_path, write_job *job) {
    if (!job) return -1;
    char dev_path[sizeof job->dev + 1];
    snprintf(dev_path, sizeof dev_path, "%.*s", int(sizeof job->dev), job->dev);
    int dev = os().open(dev_path, O_RDWR | O_SYNC);
    mtd_info_user info{};
    if (dev < 0 || os().ioctl(dev, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        fprintf(stderr, "This doesn't seem to be a valid MTD flash device! \n");
        if (dev >= 0) os().close(dev);
        return -1;
    }
    int image = image_path ? os().open(image_path, O_RDONLY) : -1;
    if (image < 0) {
        fprintf(stderr, "Open image failed ! \n");
        os().close(dev);
        return -1;
    }
    const uint32_t length = job->size;
    auto give_up = [&]() {
        os().close(dev);
        os().close(image);
        return -1;
    };
    if (os().lseek(image, off_t(job->offset), SEEK_SET) < 0) {
        fprintf(stderr, "Open image failed ! \n");
        return give_up();
    }
    if (length > info.size) {
        printf("The image length > mtd size ! \n");
        return give_up();
    }
    const uint32_t erase_len = uint32_t((uint64_t(length) + info.erasesize - 1) / info.erasesize * info.erasesize);
    if (erase_len) {
        erase_info_user region{0, erase_len};
        if (os().ioctl(dev, MEMERASE, &region) != 0) {
            printf("Fail erasing blocks from 0x%.8x-0x%.8x on %s \n", 0u, erase_len, dev_path);
            return give_up();
        }
    }
    static unsigned char from_image[kChunk], from_flash[kChunk];
    uint32_t remaining = write_pass(image, dev, length, from_image);
    if (remaining == 0) remaining = verify_pass(image, dev, job->offset, length, from_image, from_flash);
    os().close(dev);
    os().close(image);
    if (remaining != 0) {
        fprintf(stderr, "Data was only partially written due to error\n");
        return -1;
    }
    return flash::store_written_record(*job, length, "flprog_get_part_table faild!\n", "flprog_set_part_table faild!\n");
}
