// The raw NAND writer: erase the whole partition with the erase tool, then
// write the payload page by page from the start, skipping blocks the driver
// reports bad, reading every page back, and marking a block bad (and
// writing its data again further on) when a page reads back differently.
// The empty (all 0xFF) pages that end an erase block's data are left
// erased instead of programmed: a UBI file system takes such a page for
// free space and programs it later, which a controller whose hardware ECC
// of an empty page is not itself empty turns into an uncorrectable page.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "flash/flash.h"
#include "flash/record.h"
#include "platform/os.h"
#include "progress/progress.h"

using platform::os;

extern "C" {
void *ptr_to_globals = nullptr;

void *xzalloc(int size) { return size > 0 ? calloc(1, size_t(size)) : nullptr; }
}

namespace {

constexpr uint32_t kLargestPage = 2048;

struct WorkArea {
    unsigned char page[kLargestPage];
    unsigned char readback[kLargestPage];
};

// Where the next page goes in the partition; process-wide.
uint32_t write_pos;

bool accepted_geometry(uint32_t writesize, uint32_t oobsize) {
    return (writesize == 512 && oobsize == 16) || (writesize == 256 && oobsize == 8) ||
           (writesize == 2048 && oobsize == 64) || (writesize == 2048 && oobsize == 128);
}

// The device path goes into a shell command: only a plain path is let in.
bool plain_device_path(const char *dev) {
    if (strncmp(dev, "/dev/", 5) != 0) return false;
    for (const char *c = dev; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '/' ||
              *c == '_' || *c == '-' || *c == '.'))
            return false;
    return true;
}

struct PageLoop {
    int dev = -1, image = -1;
    mtd_info_user info{};
    int32_t remaining = 0;
    uint32_t input_pos = 0;
    int64_t current_block = -1;
    // Running CRC (not yet inverted) of the pages written and read back
    // equal, and its value when the current block began: a block written
    // again after a bad page takes the CRC back with it, so the CRC is of
    // exactly the bytes that stay on the chip.
    uint32_t crc = 0xFFFFFFFFu;
    uint32_t block_crc = 0xFFFFFFFFu;
    // What a look ahead in the image found about the current block: the
    // partition offset of its next page that holds data, or the block's end
    // when the rest of the block's data is empty. Valid for lookahead_block.
    int64_t lookahead_block = -1;
    uint32_t next_data_pos = 0;
    bool pad = false;
    uint32_t total = 0;                   // the payload's size
    const char *progress_name = nullptr;  // set only when progress is heard
};

// Marks the current block bad and goes back to write its pages again from
// the next block; false after a message when the mark cannot be set.
bool retire_block(PageLoop &w) {
    loff_t block = w.current_block;
    if (os().ioctl(w.dev, MEMSETBADBLOCK, &block) < 0) {
        progress::message_follows();
        perror("ioctl(MEMSETBADBLOCK)");
        return false;
    }
    const uint32_t back = write_pos - uint32_t(w.current_block);
    w.crc = w.block_crc;
    w.input_pos -= back;
    w.remaining += int32_t(back);
    write_pos = uint32_t(w.current_block) + w.info.erasesize;
    return true;
}

bool all_erased(const unsigned char *bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// Whether every page of the image after the one at write_pos, up to the end
// of the current erase block or of the payload, holds only 0xFF; `scratch`
// is one page of room. An image that cannot be read here counts as data:
// the page is then programmed, and the read fails again in its own turn.
bool rest_of_block_is_empty(PageLoop &w, unsigned char *scratch) {
    const uint32_t writesize = w.info.writesize;
    const uint32_t block_end = uint32_t(w.current_block) + w.info.erasesize;
    if (w.lookahead_block == w.current_block && w.next_data_pos > write_pos) return w.next_data_pos >= block_end;
    w.lookahead_block = w.current_block;
    uint32_t pos = write_pos + writesize, input = w.input_pos + writesize;
    int64_t left = int64_t(w.remaining) - writesize;
    for (; pos < block_end && left > 0; pos += writesize, input += writesize, left -= writesize) {
        const uint32_t length = left < int64_t(writesize) ? uint32_t(left) : writesize;
        if (os().pread(w.image, scratch, length, off_t(input)) != ssize_t(length) || !all_erased(scratch, length)) {
            w.next_data_pos = pos;
            return false;
        }
    }
    w.next_data_pos = block_end;
    return true;
}

// Runs the page loop; returns normally both when done and on an error (the
// caller then sees `remaining` still positive).
void write_pages(PageLoop &w, WorkArea &work) {
    const uint32_t writesize = w.info.writesize, erasesize = w.info.erasesize;
    while (w.remaining != 0 && write_pos < w.info.size) {
        // The page goes to the first good block at or after write_pos.
        while (w.current_block != int64_t(write_pos / erasesize) * erasesize) {
            if (write_pos >= w.info.size) return;  // out of blocks
            w.current_block = int64_t(write_pos / erasesize) * erasesize;
            w.block_crc = w.crc;
            loff_t block = w.current_block;
            int bad = os().ioctl(w.dev, MEMGETBADBLOCK, &block);
            if (bad < 0) {
                progress::message_follows();
                perror("ioctl(MEMGETBADBLOCK)");
                return;
            }
            if (bad == 1) {
                progress::message_follows();
                fprintf(stderr, "Bad block at %x, %u block(s) from %x will be skipped\n", unsigned(w.current_block), 1u,
                        unsigned(w.current_block));
                write_pos = uint32_t(w.current_block) + erasesize;
            }
        }
        if (write_pos >= w.info.size) return;
        uint32_t chunk_len = writesize;
        if (w.pad && uint32_t(w.remaining) < writesize) {
            chunk_len = uint32_t(w.remaining);
            memset(work.page + chunk_len, 0xFF, writesize - chunk_len);
        }
        ssize_t got = os().pread(w.image, work.page, chunk_len, off_t(w.input_pos));
        if (got != ssize_t(chunk_len)) {
            progress::message_follows();
            if (got == 0)
                fprintf(stderr, "read file return 0 size!\n");
            else {
                if (got > 0) errno = ENODATA;
                perror("File I/O error on input file");
            }
            return;
        }
        // An empty page with only empty pages after it in its block is
        // already on the chip since the erase; it is read back all the same.
        const bool leave_erased = all_erased(work.page, writesize) && rest_of_block_is_empty(w, work.readback);
        const ssize_t put =
            leave_erased ? ssize_t(writesize) : os().pwrite(w.dev, work.page, writesize, off_t(write_pos));
        if (put < 0 && errno == EIO) {
            // The chip refused to program the page: a worn block, retired
            // like one whose page reads back wrong, or every later update
            // would fail at the same page.
            if (!retire_block(w)) return;
            continue;
        }
        if (put != ssize_t(writesize)) {
            progress::message_follows();
            perror("pwrite");
            return;
        }
        if (os().pread(w.dev, work.readback, writesize, off_t(write_pos)) != ssize_t(writesize)) {
            progress::message_follows();
            perror("pread");
            return;
        }
        // A page left erased must read erased as a whole, fill included.
        if (memcmp(work.page, work.readback, leave_erased ? writesize : chunk_len) != 0) {
            if (!retire_block(w)) return;
            continue;
        }
        w.crc = crc32_no_comp(w.crc, work.page, chunk_len);
        w.remaining -= int32_t(chunk_len);
        write_pos += writesize;
        w.input_pos += writesize;
        if (w.progress_name) progress::writing(w.progress_name, w.total - uint32_t(w.remaining), w.total);
    }
}

}  // namespace

namespace flash {

namespace {

int write_nand_checked(int image_fd, write_job *job, int open_error, const PayloadCrc *expected) {
    if (!job) return -1;
    if (!ptr_to_globals) {
        ptr_to_globals = xzalloc(int(sizeof(WorkArea)));
        if (!ptr_to_globals) {
            fprintf(stderr, "Cannot allocate the NAND work area!\n");
            return -1;
        }
    } else {
        memset(ptr_to_globals, 0, sizeof(WorkArea));
    }
    WorkArea &work = *static_cast<WorkArea *>(ptr_to_globals);
    write_pos = 0;

    char dev_path[sizeof job->dev + 1];
    snprintf(dev_path, sizeof dev_path, "%.*s", int(sizeof job->dev), job->dev);
    PageLoop w;
    w.dev = os().open(dev_path, O_RDWR);
    if (w.dev < 0) {
        perror("open flash");
        return -1;
    }
    if (os().ioctl(w.dev, MEMGETINFO, &w.info) != 0) {
        perror("MEMGETINFO");
        os().close(w.dev);
        return -1;
    }
    if (!accepted_geometry(w.info.writesize, w.info.oobsize) || w.info.erasesize < w.info.writesize) {
        fprintf(stderr, "Unknown flash (not normal NAND)\n");
        os().close(w.dev);
        return -1;
    }
    // The byte counter is signed 32-bit: a larger job is refused before
    // anything is erased.
    if (job->size > 0x7FFFFFFFu) {
        fprintf(stderr, "Image %u bytes is too large for the NAND writer\n", unsigned(job->size));
        os().close(w.dev);
        return -1;
    }
    w.remaining = int32_t(job->size);
    w.total = job->size;
    char job_name[sizeof job->name + 1];
    snprintf(job_name, sizeof job_name, "%.*s", int(sizeof job->name), job->name);
    w.input_pos = job->offset;
    w.pad = job->pad != 0;

    w.image = image_fd;
    if (w.image < 0) {
        errno = open_error ? open_error : EBADF;
        perror("open input file");
    } else if (!w.pad && uint32_t(w.remaining) % w.info.writesize != 0) {
        fprintf(stderr, "Input file is not page aligned\n");
    } else if (uint64_t(uint32_t(w.remaining) / w.info.writesize) * w.info.writesize > w.info.size) {
        fprintf(stderr, "Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n", int(w.remaining),
                int(w.info.writesize), unsigned(w.info.oobsize), unsigned(w.info.size));
        errno = EFBIG;
        perror("Input file does not fit into device");
    } else if (!plain_device_path(dev_path)) {
        fprintf(stderr, "Fail on erase mtd device!\n");
    } else {
        char command[96];
        snprintf(command, sizeof command, "/usr/sbin/flash_erase %s 0 0", dev_path);
        progress::erasing(job_name, w.info.size);
        if (platform::run_shell(command) != 0) {
            fprintf(stderr, "Fail on erase mtd device!\n");
        } else {
            progress::erased(job_name, w.info.size);
            if (progress::listening()) {
                w.progress_name = job_name;
                progress::writing(job_name, 0, w.total);
            }
            write_pages(w, work);
        }
    }

    os().close(w.dev);
    if (w.remaining > 0) {
        progress::message_follows();
        fprintf(stderr, "Data was only partially written due to error\n");
        return -1;
    }
    printf("image_length = 0x%08x\n", unsigned(job->size));
    printf("image_crc = 0x%08x\n", unsigned(~w.crc));
    if (!flash::written_crc_matches(*job, ~w.crc, expected)) return -1;
    return flash::store_written_record(*job, job->size, "get_env_mtd_table faild!\n", "set_env_partition faild!\n");
}

}  // namespace

int write_nand(int image_fd, write_job *job, int open_error) {
    return write_nand_checked(image_fd, job, open_error, nullptr);
}

int write_nand(int image_fd, write_job *job, PayloadCrc expected) {
    return write_nand_checked(image_fd, job, 0, &expected);
}

}  // namespace flash

extern "C" int nand_flash_write_file(const char *image_path, write_job *job) {
    platform::unique_fd image(image_path ? os().open(image_path, O_RDONLY) : -1);
    const int open_error = image.valid() ? 0 : image_path ? errno : EFAULT;
    return flash::write_nand(image.get(), job, open_error);
}
