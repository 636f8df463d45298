// The MTD door: every request the product makes of a flash partition's MTD
// character device goes through here. One Partition is one opened device:
// its geometry, bad-block query and mark, erasing, unlocking and locking,
// reading, programming and the driver's ECC statistics, all over
// platform::Os. It also owns the rule by which SPI NOR sectors that already
// hold their bytes are left alone, so the environment store and the boot
// loader's writer apply the same one.
//
// Calls answer -1 with errno (or a short count) as the kernel does, and the
// name of the request that failed is kept: the callers print their own
// lines, and build a status::Status where a failure travels up.
#pragma once

#include <mtd/mtd-user.h>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "status/status.h"

namespace mtd {

// Running totals of the driver's ECC work on a device.
struct EccCounts {
    uint32_t corrected = 0;  // bit flips the ECC corrected
    uint32_t failed = 0;     // ECC steps that could not correct their data
};

// How the sectors of a SPI NOR span that need a change are changed.
struct SectorWriting {
    // Every sector to change is erased before the first one is programmed
    // (otherwise each is erased and programmed in turn).
    bool erase_all_first = false;
    // Each sector is unlocked before its change and locked after it.
    bool unlock = false;
    // A sector that reads erased is programmed without an erase.
    bool program_erased_without_erase = false;
    // Only the runs of bytes that are not 0xFF are programmed (an erased
    // cell already holds 0xFF); otherwise a sector's bytes go in writes of
    // at most `chunk` bytes.
    bool program_only_data = false;
    uint32_t chunk = 0;  // 0: a sector in one write
    // Told once the sectors are compared, before the first erase ...
    std::function<void()> erasing;
    // ... after the erase phase of erase_all_first ...
    std::function<void()> erased;
    // ... and, with the bytes of the span done (left alone or programmed),
    // after each write and each sector left alone.
    std::function<void(uint32_t done)> progress;
};

// Where a change of sectors stopped.
struct SectorFailure {
    enum Step { none, memory, erase, seek, write } step = none;
    uint32_t at = 0;      // the sector (erase) or the byte (seek, write)
    uint32_t length = 0;  // the erase's length, or the write's
    ssize_t result = 0;   // what the write answered
    int error = 0;        // errno of the failed call
};

class Partition {
public:
    Partition() = default;
    Partition(const Partition &) = delete;
    Partition &operator=(const Partition &) = delete;
    ~Partition();

    // Opens the device; -1 with errno.
    int open(const char *dev, int flags);
    // Asks its geometry (MEMGETINFO) into info(); -1 with errno.
    int read_info();
    // Both; -1 with errno of the step that failed.
    int open_and_read_info(const char *dev, int flags);
    // Closes the device; the close's own result (0 when none was open).
    int close();
    // Hands the descriptor over to the caller, who closes it.
    int release();
    bool is_open() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    const mtd_info_user &info() const { return info_; }
    // The request of the last call that failed ("MEMERASE", "open", ...).
    const char *failed_request() const { return failed_; }

    // 1 bad, 0 good, -1 with errno (MEMGETBADBLOCK).
    int is_bad(uint64_t block_start);
    // 0, or -1 with errno (MEMSETBADBLOCK).
    int mark_bad(uint64_t block_start);
    // Erases [start, start + length); 0 or -1 with errno.
    int erase(uint32_t start, uint32_t length);
    int erase_block(uint32_t block_start) { return erase(block_start, info_.erasesize); }
    // Write protection of a range; the answer is the driver's.
    int unlock(uint32_t start, uint32_t length);
    int lock(uint32_t start, uint32_t length);
    // Positioned reading and programming (NAND pages).
    ssize_t read_at(void *bytes, size_t count, uint64_t pos);
    ssize_t program_at(const void *bytes, size_t count, uint64_t pos);
    // The device's own position, as NOR is read and written in a stream.
    int seek(uint64_t pos);
    ssize_t read(void *bytes, size_t count);
    ssize_t write(const void *bytes, size_t count);
    // false when the driver keeps no ECC statistics (a chip without ECC).
    bool ecc(EccCounts *counts);

    // SPI NOR: gives the sectors of [start, start + length) the bytes of
    // `data`, a last partial sector erased past them, and leaves alone every
    // sector that already holds exactly that: it is neither unlocked,
    // erased nor programmed. A sector that cannot be read is changed. The
    // span starts on a sector; 0 done, -1 with *failed saying where.
    int write_sectors(uint32_t start, const uint8_t *data, uint32_t length, const SectorWriting &how,
                      SectorFailure *failed);

private:
    int fail(const char *request);

    int fd_ = -1;
    std::string path_;
    mtd_info_user info_{};
    const char *failed_ = "";
};

// A failure's cause in the writers' words, partition first:
// "fs2: program failed at 0x1a0000: Input/output error" (`error` 0: no
// error text). errno is left as it was.
status::Status failure_at(const char *partition, const char *step, uint64_t at, int error);

}  // namespace mtd
