// The door to one raw NAND partition: its geometry, bad blocks, erasing one
// block, programming and reading pages, and the driver's ECC statistics,
// all through platform::Os on the partition's MTD character device. The
// NAND writer and the room check use it; UBI's erase counters sit on it
// (flash/erase_counters.h), not inside the writer's page loop.
#pragma once

#include <mtd/mtd-user.h>

#include <cstdint>
#include <sys/types.h>

namespace flash {

// The page and spare sizes the NAND writer supports.
bool nand_geometry_supported(const mtd_info_user &info);

// Running totals of the driver's ECC work on a device (ECCGETSTATS).
struct EccCounts {
    uint32_t corrected = 0;  // bit flips the ECC corrected
    uint32_t failed = 0;     // ECC steps that could not correct their data
};

class NandChip {
public:
    NandChip() = default;
    NandChip(const NandChip &) = delete;
    NandChip &operator=(const NandChip &) = delete;
    ~NandChip() { close(); }

    // Opens the device and asks its geometry: -1 with errno from the step
    // that failed, *failed_step naming it ("open" or "MEMGETINFO").
    int open(const char *dev_path, int flags, const char **failed_step);
    void close();
    const mtd_info_user &info() const { return info_; }

    // 1 bad, 0 good, -1 with errno.
    int is_bad(uint32_t block_start);
    int mark_bad(uint32_t block_start);
    // Erases the one block; -1 with errno.
    int erase(uint32_t block_start);
    ssize_t program(const void *page, uint32_t pos);
    ssize_t read(void *bytes, size_t count, uint32_t pos);
    // false when the driver keeps no ECC statistics (a chip without ECC).
    bool ecc(EccCounts *counts);

private:
    int fd_ = -1;
    mtd_info_user info_{};
};

}  // namespace flash
