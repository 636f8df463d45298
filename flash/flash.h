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

// The raw writers: job->size bytes from job->offset of the file at
// `image_path` into the partition job->dev, then the record of job->name.
// Raw means raw: the file is not taken for an upgrade image, no signature
// and no header CRC-32 is checked, the bytes are written as the file holds
// them when they are read; an installation of a signed image goes through
// UPFW_install instead. The file must be a regular file: a FIFO, a
// directory or a device is refused (-1, a line naming it, "not a regular
// file") before anything is read or erased, and is opened without waiting
// for a writer. 0 written and recorded, -1 after a message.
int nand_flash_write_file(const char *image_path, write_job *job);
int spi_flash_write_file(const char *image_path, write_job *job);

void *xzalloc(int size);
// The NAND writer's work area, null until its first call.
extern void *ptr_to_globals;

#ifdef __cplusplus
}
#endif
