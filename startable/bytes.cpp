// Reading a copy on flash: a partition block by block past its bad
// blocks, the way the boot loader and UBI's scan read it.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mtd/mtd.h"
#include "platform/os.h"
#include "startable/startable.h"

using platform::os;

namespace startable {

PartitionBytes::~PartitionBytes() {
    if (fd_ >= 0) os().close(fd_);
}

// Records the start offset of each good erase block in order, so logical block i of the copy is at
// good_[i] and bad blocks are skipped. The descriptor is kept only once the whole bad-block scan
// has succeeded.
status::Status PartitionBytes::open(const char *dev) {
    mtd::Partition part;
    if (part.open_and_read_info(dev, O_RDONLY) != 0) return status::Status::from_errno(-1, "cannot examine %s", dev);
    const mtd_info_user &info = part.info();
    if (info.erasesize == 0) return status::Status::failure(-1, 0, "%s reports no erase block size", dev);
    erasesize_ = info.erasesize;
    writesize_ = info.writesize;
    // A tail shorter than a whole erase block is never read.
    for (uint64_t at = 0; at + info.erasesize <= info.size; at += info.erasesize) {
        const int bad = part.is_bad(at);
        if (bad < 0) return status::Status::from_errno(-1, "cannot read the bad blocks of %s", dev);
        if (bad == 0) good_.push_back(uint32_t(at));
    }
    fd_ = part.release();
    return {};
}

bool PartitionBytes::read(uint64_t pos, void *buf, size_t len) {
    uint8_t *out = static_cast<uint8_t *>(buf);
    while (len > 0) {
        // Bytes past the last good block read as erased flash, all 0xFF, and this counts as
        // success.
        if (pos >= size()) {
            memset(out, 0xFF, len);
            return true;
        }
        const uint64_t block = pos / erasesize_, within = pos % erasesize_;
        // Each pread stays inside one erase block because the next logical block may sit anywhere
        // physically. With 0x20000-byte blocks, pos 0x1F000 and len 0x2000 read 0x1000 here and
        // the rest from the next good block.
        const size_t n = size_t(std::min<uint64_t>(len, erasesize_ - within));
        const ssize_t got = os().pread(fd_, out, n, off_t(good_[block] + within));
        if (got != ssize_t(n)) {
            // A short read sets ENODATA so the caller still finds an errno, while a failed pread
            // keeps its own.
            if (got >= 0) errno = ENODATA;
            return false;
        }
        pos += n;
        out += n;
        len -= n;
    }
    return true;
}

}  // namespace startable
