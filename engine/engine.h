// The update engine: whether an image may go onto this board (versions,
// model, hardware probes, OEM status), the update run that writes the
// payloads into the copies not in use and switches the boot lines last, the
// result log, and the whole installation around them (UPFW_install).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mtd_dev_entry {
    char dev[32];   // "/dev/mtdN", or "/dev/" when the partition is not listed
    char name[32];  // g_part_str[index]
} mtd_dev_entry;

int UPFW_version_check(const char *image_path);
int UPFW_run_update(const char *image_path);
// Replaces the result log /mnt/nand/upfw.log with "code\n" and `message`
// (cut to 255 bytes) and shows the message on standard error. The bytes of
// the message logged, or -1 (the old log kept) after a diagnostic.
int UPFW_log(int code, char *message);

// The result log's entry, written before an installation's first erase,
// that stays when the run never ends (a power cut, SIGKILL).
#define UPFW_IN_PROGRESS (-17)
// The result of an image the compatibility check refuses ("firmware
// mismatch!").
#define UPFW_MISMATCH (-14)

// UPFW_install's flags. SKIP_COMPATIBILITY: install without the
// compatibility check, as `update -e -u` does.
#define UPFW_INSTALL_SKIP_COMPATIBILITY 0x1u
// DRY_RUN: every check the installation makes before its first change (the
// environment read from flash, the image, its signature, the compatibility
// check, the plan, the room, the kernel and UBI checks against this flash)
// and no change: no flash, no environment, no result log, no file; the lock
// is not waited for and the attach trial is skipped. The result is the code
// the real installation would end with at that point (0: it would go on to
// write); nothing is written to `written` or the switched copies.
#define UPFW_INSTALL_DRY_RUN 0x2u

// One payload an installation wrote, in the order it was written.
typedef struct upfw_written_slot {
    char slot[8];            // the image slot: "bld", "ker", "fs", "jpg", "bld2"
    char partition[32];      // where it went: "uboot", "ker1"/"ker2", "fs1"/"fs2", "logo"
    uint32_t bytes;          // the payload's bytes
    uint32_t ecc_corrected;  // bits the NAND's ECC corrected while it was written and read back
    uint32_t ecc_failed;     // ECC steps that failed there (0 on SPI NOR)
} upfw_written_slot;

// What an installation did. The caller sets `size` to the size of the
// structure it was built with (sizeof(upfw_install_result)); the library
// fills only the members that lie wholly within it, so a program built
// with this structure keeps working when later versions add members at the
// end. Every member is 32-bit or text: the layout is the same on the
// recorder and on the host.
typedef struct upfw_install_result {
    uint32_t size;                   // set by the caller
    int32_t status;                  // the result code, as in the result log and the exit status of `update -u`
    char message[256];               // the result message as logged (ending in "\n"); "" when nothing was logged
    uint32_t written_count;          // entries of `written` that hold a payload written
    upfw_written_slot written[7];    // every payload written completely, in the order written
    char switched_kernel[8];         // after success, the copies the boot lines name ("ker1"/"ker2",
    char switched_filesys[8];        // "fs1"/"fs2"); "" when nothing was switched
    uint32_t ecc_corrected;          // the whole run's ECC counts (the sums of `written`)
    uint32_t ecc_failed;
    char cause[256];                 // why it failed, in words ("fs2: program failed at 0x1a0000:
                                     // Input/output error", "cannot open /dev/shm/x.bin: No such file
                                     // or directory"); "" on success and where no more is known
    uint32_t retired[7];             // for each entry of `written`: the erase blocks marked bad while it was
                                     // written (each failed to erase, program or read back, then failed a
                                     // torture of its own, and a later block of its partition was written)
    uint32_t retired_at[7][16];      // the offsets in the partition of the first 16 of them, in order
    char log_failure[256];           // why the result log (/mnt/nand/upfw.log) could not be written ("open
                                     // /mnt/nand/upfw.log: No space left on device"); "" when it was, and
                                     // in a dry run, which logs nothing. The outcome stands either way.
} upfw_install_result;

// One installation, exactly as `update -u IMAGE` makes it: the lock (taken
// and released again unless this process held it already), the boot
// environment loaded afresh, the image opened once, its signature, the
// compatibility check (unless `flags` has UPFW_INSTALL_SKIP_COMPATIBILITY),
// the update run and the result log. Prints what `update -u` prints. The
// result code (also in result->status): 0 on success; -1 when the lock
// cannot be taken (nothing logged); UPFW_NOT_TRUSTED, UPFW_MISMATCH, or a
// code of UPFW_run_update. `result` may be null; with a `size` too small
// for a member, that member is left as it was.
int UPFW_install(const char *image_path, unsigned flags, upfw_install_result *result);

int check_is_4166(void);
int check_is_x133_model(void);
int i2c_read(int dev_addr, unsigned start_reg, unsigned count, unsigned char *buf);

int get_mtd_info(mtd_dev_entry table[10]);
int clean_memory_and_sync(void);
// Return 0, or -1 (the line untouched) when the patched line would not fit
// the 511 characters of a snapshot's boot line.
int patch_bootargs_mem_1224m(char *bootargs);
int patch_bootargs_mem_2048m(char *bootargs);

#ifdef __cplusplus
}
#endif
