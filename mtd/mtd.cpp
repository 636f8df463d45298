/*
 * Wraps one opened MTD device: open and read_info fill fd_ and info_, and every request that fails
 * stores its name through fail and returns -1, leaving errno as the system call set it.
 * write_sectors first reads each sector of the span and decides what it needs, then calls the
 * caller's erasing hook, then erases and programs only the sectors that differ, either all erases
 * before all programs or sector by sector. It reports progress through the caller's hooks.
 * failure_at turns a failure into a status::Status without changing errno.
 */
#include "mtd/mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os.h"

using platform::os;

namespace mtd {

namespace {

// True for a length of 0, so a last sector that the new bytes fill exactly passes the trailing
// 0xFF check.
bool all_erased(const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// What a sector needs to hold its new bytes.
enum class Need { nothing, program, erase_and_program };

// Lets unique_ptr own the malloc'd sector buffer, so every return path of write_sectors frees it.
struct FreeDeleter {
    void operator()(uint8_t *p) const { free(p); }
};

}  // namespace

Partition::~Partition() { close(); }

int Partition::fail(const char *request) {
    failed_ = request;
    return -1;
}

// Closes any earlier descriptor and clears info_ first, so info() never describes a previous
// device; a null dev opens the empty path.
int Partition::open(const char *dev, int flags) {
    close();
    path_ = dev ? dev : "";
    info_ = mtd_info_user{};
    fd_ = os().open(path_.c_str(), flags);
    return fd_ < 0 ? fail("open") : 0;
}

// Needs a successful open first, since it queries fd_.
int Partition::read_info() { return os().ioctl(fd_, MEMGETINFO, &info_) != 0 ? fail("MEMGETINFO") : 0; }

int Partition::open_and_read_info(const char *dev, int flags) {
    if (open(dev, flags) != 0) return -1;
    return read_info();
}

int Partition::close() {
    const int fd = release();
    return fd >= 0 ? os().close(fd) : 0;
}

// Clears fd_ before handing the descriptor back, so neither close nor the destructor closes it
// again.
int Partition::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int Partition::is_bad(uint64_t block_start) {
    loff_t block = loff_t(block_start);
    const int r = os().ioctl(fd_, MEMGETBADBLOCK, &block);
    // A non-negative ioctl result passes through as is: 0 good, positive bad.
    return r < 0 ? fail("MEMGETBADBLOCK") : r;
}

int Partition::mark_bad(uint64_t block_start) {
    loff_t block = loff_t(block_start);
    return os().ioctl(fd_, MEMSETBADBLOCK, &block) < 0 ? fail("MEMSETBADBLOCK") : 0;
}

int Partition::erase(uint32_t start, uint32_t length) {
    erase_info_user region{start, length};
    return os().ioctl(fd_, MEMERASE, &region) != 0 ? fail("MEMERASE") : 0;
}

int Partition::unlock(uint32_t start, uint32_t length) {
    erase_info_user region{start, length};
    const int r = os().ioctl(fd_, MEMUNLOCK, &region);
    return r != 0 ? fail("MEMUNLOCK") : r;
}

int Partition::lock(uint32_t start, uint32_t length) {
    erase_info_user region{start, length};
    const int r = os().ioctl(fd_, MEMLOCK, &region);
    return r != 0 ? fail("MEMLOCK") : r;
}

// One pread with no retry, so a short count reaches the caller unchanged.
ssize_t Partition::read_at(void *bytes, size_t count, uint64_t pos) {
    const ssize_t got = os().pread(fd_, bytes, count, off_t(pos));
    if (got < 0) fail("pread");
    return got;
}

ssize_t Partition::program_at(const void *bytes, size_t count, uint64_t pos) {
    const ssize_t put = os().pwrite(fd_, bytes, count, off_t(pos));
    if (put < 0) fail("pwrite");
    return put;
}

int Partition::seek(uint64_t pos) { return os().lseek(fd_, off_t(pos), SEEK_SET) < 0 ? fail("lseek") : 0; }

ssize_t Partition::read(void *bytes, size_t count) {
    const ssize_t got = os().read(fd_, bytes, count);
    if (got < 0) fail("read");
    return got;
}

ssize_t Partition::write(const void *bytes, size_t count) {
    const ssize_t put = os().write(fd_, bytes, count);
    if (put < 0) fail("write");
    return put;
}

// counts is written only when the ioctl succeeds.
bool Partition::ecc(EccCounts *counts) {
    mtd_ecc_stats stats{};
    if (os().ioctl(fd_, ECCGETSTATS, &stats) != 0) {
        fail("ECCGETSTATS");
        return false;
    }
    counts->corrected = stats.corrected;
    counts->failed = stats.failed;
    return true;
}

int Partition::write_sectors(uint32_t start, const uint8_t *data, uint32_t length, const SectorWriting &how,
                             SectorFailure *failed) {
    const uint32_t sector = info_.erasesize;
    *failed = SectorFailure{};
    // Allocates one whole erase sector for reading back the chip; a zero erasesize still gets a
    // one-byte allocation rather than malloc(0).
    std::unique_ptr<uint8_t, FreeDeleter> on_chip(static_cast<uint8_t *>(malloc(sector ? sector : 1)));
    if (!on_chip) {
        *failed = {SectorFailure::memory, start, sector, 0, errno};
        return -1;
    }
    // What each sector holds now against what it is to hold: an erase and
    // a program would leave the new bytes and 0xFF after the last of them.
    std::vector<Need> needs;
    // With length 0x2800 and sector 0x1000, the sectors start at 0, 0x1000 and 0x2000, and the
    // last has part 0x800. It needs nothing only if its first 0x800 bytes match and its remaining
    // 0x800 read 0xFF.
    for (uint32_t at = 0; at < length; at += sector) {
        const uint32_t part = length - at < sector ? length - at : sector;
        const uint8_t *fresh = data + at;
        // Always reads a full sector, even for a partial last one; a failed seek or a short read
        // makes the sector erase_and_program.
        const bool readable = seek(start + at) == 0 && read(on_chip.get(), sector) == ssize_t(sector);
        const uint8_t *chip = on_chip.get();
        if (readable && memcmp(chip, fresh, part) == 0 && all_erased(chip + part, sector - part))
            needs.push_back(Need::nothing);
        else if (readable && how.program_erased_without_erase && all_erased(chip, sector))
            needs.push_back(Need::program);
        else
            needs.push_back(Need::erase_and_program);
    }

    // Called once, even when no sector needs any change.
    if (how.erasing) how.erasing();

    auto erase_sector = [&](uint32_t at) {
        if (erase(start + at, sector) == 0) return true;
        *failed = {SectorFailure::erase, start + at, sector, 0, errno};
        return false;
    };
    uint32_t done = 0;
    // The sector's bytes: all of them in writes of at most `chunk` bytes,
    // or only the runs that are not 0xFF, each in one write.
    auto program_sector = [&](uint32_t at, uint32_t part) {
        const uint8_t *fresh = data + at;
        for (uint32_t i = 0; i < part;) {
            uint32_t n;
            if (how.program_only_data) {
                if (fresh[i] == 0xFF) {
                    ++i;
                    continue;
                }
                // Skipped 0xFF bytes are never written, so each run seeks to its own offset. For
                // example, bytes AA FF FF BB give two one-byte writes, at offsets 0 and 3.
                uint32_t end = i;
                while (end < part && fresh[end] != 0xFF) ++end;
                n = end - i;
                if (seek(start + at + i) != 0) {
                    *failed = {SectorFailure::seek, start + at + i, n, -1, errno};
                    return false;
                }
            } else {
                // The device position advances with each write, so only the first write of a
                // sector seeks. For example, part 0x1000 with chunk 0x100 gives 16 writes after
                // one seek.
                n = how.chunk && part - i > how.chunk ? how.chunk : part - i;
                if (i == 0 && seek(start + at) != 0) {
                    *failed = {SectorFailure::seek, start + at, n, -1, errno};
                    return false;
                }
            }
            const ssize_t put = write(fresh + i, n);
            if (put != ssize_t(n)) {
                *failed = {SectorFailure::write, start + at + i, n, put, errno};
                return false;
            }
            i += n;
            if (!how.program_only_data) {
                done += n;
                if (how.progress) how.progress(done);
            }
        }
        // In program_only_data mode, progress is told once per sector rather than once per write,
        // since skipped bytes have no write of their own.
        if (how.program_only_data) {
            done += part;
            if (how.progress) how.progress(done);
        }
        return true;
    };
    auto left_alone = [&](uint32_t part) {
        done += part;
        if (how.progress) how.progress(done);
    };

    // The first pass unlocks and erases every sector that needs a change, and the second pass
    // programs them and locks them again. An erase failure returns at once and leaves the sectors
    // already unlocked still unlocked.
    if (how.erase_all_first) {
        for (uint32_t at = 0, i = 0; at < length; at += sector, ++i) {
            if (needs[i] == Need::nothing) continue;
            // The unlock result is ignored; only the erase and the writes decide success.
            if (how.unlock) unlock(start + at, sector);
            if (needs[i] == Need::erase_and_program && !erase_sector(at)) return -1;
        }
        if (how.erased) how.erased();
        for (uint32_t at = 0, i = 0; at < length; at += sector, ++i) {
            const uint32_t part = length - at < sector ? length - at : sector;
            if (needs[i] == Need::nothing) {
                left_alone(part);
                continue;
            }
            const bool programmed = program_sector(at, part);
            // Locks even when programming failed, before the failure is returned.
            if (how.unlock) lock(start + at, sector);
            if (!programmed) return -1;
        }
        return 0;
    }
    // The default order: each sector is unlocked, erased if needed, programmed and locked before
    // the next one is touched.
    for (uint32_t at = 0, i = 0; at < length; at += sector, ++i) {
        const uint32_t part = length - at < sector ? length - at : sector;
        if (needs[i] == Need::nothing) {
            left_alone(part);
            continue;
        }
        if (how.unlock) unlock(start + at, sector);
        // A sector that failed to erase stays unlocked: nothing more is
        // asked of a chip that refused.
        if (needs[i] == Need::erase_and_program && !erase_sector(at)) return -1;
        const bool programmed = program_sector(at, part);
        if (how.unlock) lock(start + at, sector);
        if (!programmed) return -1;
    }
    return 0;
}

status::Status failure_at(const char *partition, const char *step, uint64_t at, int error) {
    // Saves errno because building the Status may change it, and callers rely on errno staying as
    // it was.
    const int saved = errno;
    status::Status failed =
        status::Status::failure(-1, error, "%s: %s failed at 0x%llx", partition, step, (unsigned long long)at);
    errno = saved;
    return failed;
}

}  // namespace mtd
