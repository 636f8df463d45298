/*
 * Gives one MTD character device a small interface: open() keeps the descriptor and the geometry
 * MEMGETINFO reports, and every later call goes through platform::os on that descriptor. Call
 * open() first, since erase() and program() take their sizes from the stored geometry.
 */
#include "flash/nand_chip.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include "platform/os.h"

using platform::os;

namespace flash {

bool nand_geometry_supported(const mtd_info_user &info) {
    const uint32_t page = info.writesize, oob = info.oobsize;
    // Only these page and spare pairs are accepted, and an erase block must hold whole pages:
    // 131072 bytes with 2048-byte pages is 64 pages.
    const bool known = (page == 512 && oob == 16) || (page == 256 && oob == 8) || (page == 2048 && oob == 64) ||
                       (page == 2048 && oob == 128);
    return known && info.erasesize >= page && info.erasesize % page == 0;
}

int NandChip::open(const char *dev_path, int flags, const char **failed_step) {
    // Closing first means a second open() does not leak the earlier descriptor.
    close();
    fd_ = os().open(dev_path, flags);
    if (fd_ < 0) {
        *failed_step = "open";
        return -1;
    }
    // If this fails, fd_ stays open until close() or the destructor.
    if (os().ioctl(fd_, MEMGETINFO, &info_) != 0) {
        *failed_step = "MEMGETINFO";
        return -1;
    }
    return 0;
}

void NandChip::close() {
    if (fd_ >= 0) os().close(fd_);
    fd_ = -1;
}

int NandChip::is_bad(uint32_t block_start) {
    loff_t block = block_start;
    return os().ioctl(fd_, MEMGETBADBLOCK, &block);
}

int NandChip::mark_bad(uint32_t block_start) {
    loff_t block = block_start;
    return os().ioctl(fd_, MEMSETBADBLOCK, &block) < 0 ? -1 : 0;
}

int NandChip::erase(uint32_t block_start) {
    erase_info_user region{block_start, info_.erasesize};
    return os().ioctl(fd_, MEMERASE, &region) != 0 ? -1 : 0;
}

// Always writes a full page, so the buffer must hold writesize bytes.
ssize_t NandChip::program(const void *page, uint32_t pos) { return os().pwrite(fd_, page, info_.writesize, off_t(pos)); }

ssize_t NandChip::read(void *bytes, size_t count, uint32_t pos) { return os().pread(fd_, bytes, count, off_t(pos)); }

bool NandChip::ecc(EccCounts *counts) {
    mtd_ecc_stats stats{};
    // These are running totals, so a caller compares two readings.
    if (os().ioctl(fd_, ECCGETSTATS, &stats) != 0) return false;
    counts->corrected = stats.corrected;
    counts->failed = stats.failed;
    return true;
}

}  // namespace flash
