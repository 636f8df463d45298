// Flash writers: one payload of an upgrade image into one MTD partition
// (raw NAND with bad-block skipping and read-back verification, or SPI NOR
// with a whole read-back pass), then the partition's record in the boot
// environment. What is recorded is what was verified: the CRC-32 of the
// bytes written is compared with the image header's before the record.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct write_job {
    char dev[32];        // "/dev/mtdN"
    char name[32];       // partition name; its record is stored under it
    uint32_t offset;     // payload position in the image file
    uint32_t size;       // payload length
    uint32_t flag;       // only printed
    uint32_t load_addr;  // only printed
    uint32_t ver;
    uint32_t date;
    int32_t pad;         // NAND: fill a last partial page with 0xFF
} write_job;
// The layout callers of the writers were built with: 92 bytes, nothing
// after `pad`. What the update run passes beyond it travels inside the
// library (the writers' C++ forms below).

int nand_flash_write_file(const char *image_path, write_job *job);
int spi_flash_write_file(const char *image_path, write_job *job);

void *xzalloc(int size);
// The NAND writer's work area, null until its first call.
extern void *ptr_to_globals;

#ifdef __cplusplus
}
#endif

// The subsystems' C++ interface to each other, seen only inside this build.
#if defined(__cplusplus) && defined(UPDATE_INTERNAL_API)

static_assert(sizeof(write_job) == 92, "write_job keeps the layout its callers were built with");

#include <string>
#include <vector>

#include "status/status.h"

namespace flash {
// The payload's CRC-32 as the image header gave it when the run began.
struct PayloadCrc {
    uint32_t value;
};
// ---- The writers as the installation uses them ----------------------------
// The two kinds of flash a payload goes to.
enum class Medium { nand, spi };
// What a writer did: the bytes written and verified, their CRC-32, and on
// NAND what the driver's ECC did while they were written and read back.
struct WriteReport {
    uint32_t bytes = 0;
    uint32_t crc = 0;
    bool ecc_known = false;  // the driver keeps ECC statistics
    uint32_t ecc_corrected = 0;
    uint32_t ecc_failed = 0;
};
// Writes the job's payload from the opened image into its partition and
// reads it back; stores no record (the caller does, with store_record, once
// it has seen the copy work). The writer's lines are shown as it goes; a
// failure's status carries the cause ("fs2: program failed at 0x1a0000:
// Input/output error"), its code is -1 (the run picks its own code).
status::Status write_payload(Medium medium, int image_fd, const write_job &job, PayloadCrc expected,
                             WriteReport *report);
// Stores the partition's record (size, version, date) after write_payload,
// with the messages of the medium's writer on failure.
status::Status store_record(Medium medium, const write_job &job);

// The writers on an image already opened (and checked) by the caller: they
// read the payload through `image_fd` and never open the image's path.
// The exported functions above open the path once and call these.
// `open_error`: why the caller could not open the image (image_fd < 0).
int write_nand(int image_fd, write_job *job, int open_error = 0);
int write_spi(int image_fd, write_job *job);
// The same writers for the update run: no record is stored for bytes whose
// CRC-32 differs from `expected` (the image file changed after it was
// verified).
int write_nand(int image_fd, write_job *job, PayloadCrc expected);
int write_spi(int image_fd, write_job *job, PayloadCrc expected);
// The NAND writer for a copy whose record the caller stores once it has
// seen the copy work (the update run attaches a root file system first):
// the partition's record is left as it is, and store_deferred_record
// stores it as the writer would have.
int write_nand_leaving_record(int image_fd, write_job *job, PayloadCrc expected);
int store_deferred_record(const write_job &job);
// The payload bytes the partition at `dev_path` can take: its size on NOR,
// the bytes of its good erase blocks on NAND. -1 with the reason in *why
// when the partition cannot be examined.
int payload_room(const char *dev_path, bool nand, uint64_t *room, std::string *why);
// Whether the NAND writer supports the page and spare sizes of the
// partition at `dev_path`: -1 after the writer's own message when not (0
// also when the device cannot be examined: the writer then says why).
int check_nand_geometry(const char *dev_path);

// What the driver's ECC did while the NAND writer wrote and read back a
// partition (the difference of its statistics): bits corrected and ECC
// steps that failed, by partition name, for the NAND writes of this
// process since the last clear.
struct EccTally {
    std::string partition;
    uint32_t corrected;
    uint32_t failed;
};
const std::vector<EccTally> &ecc_tallies();
void clear_ecc_tallies();
}  // namespace flash
#endif
