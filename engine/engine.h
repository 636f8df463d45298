// The update engine: whether an image may go onto this board (versions,
// model, hardware probes, OEM status), and the update run that writes the
// payloads into the copies not in use and switches the boot lines last.
#pragma once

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

// The subsystems' C++ interface to each other, seen only inside this build.
#if defined(__cplusplus) && defined(UPDATE_INTERNAL_API)

#include <cstdint>

#include "upfw/upfw.h"

namespace engine {
constexpr char kResultLog[] = "/mnt/nand/upfw.log";
// Replaces the result log whole with the code line and the message, or
// leaves the old log (-1). With `quiet` nothing is printed, not even the
// failures (the entry an installation writes before its first erase);
// otherwise the message goes to standard error once the code line is
// written. The bytes of the message written, or -1.
int write_result_log(int code, const char *message, bool quiet);
// The compatibility check and the update run of an image opened once by
// the caller (the exported functions above open the path and call these).
int version_check(const upfw::Image &image);
int run_update(upfw::Image &image);
// The board probes the compatibility rules look at.
int check_is_41_family();
int check_usart_power();
int check_is_31xx_ir808ar();
int probe_pse_ir808ar();
// The PHY identifier word read over MDIO, or -1.
int64_t read_phy_id_word();
}  // namespace engine
#endif
