// Partition records: one environment variable per flash partition recording
// what was last written there (size, version word, date word), and the two
// boot lines "bootargs" and "bootcmd"; loaded together as a ptb_snapshot.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PTB_PART_COUNT 10

typedef struct part_record {
    char name[32];
    uint32_t size;
    uint32_t ver;
    uint32_t date;
} part_record;

typedef struct ptb_snapshot {
    part_record part[PTB_PART_COUNT];
    char bootargs[512];
    char bootcmd[512];
} ptb_snapshot;

// "uboot", "env", "logo", "ker1", "ker2", "fs1", "fs2", "cfg", "oem", "rsd".
extern const char *const g_part_str[PTB_PART_COUNT];

int get_env_mtd_table(ptb_snapshot *snap);
int set_env_partition(part_record *rec);
int set_env_mtd_table(ptb_snapshot *snap);
// Stores both non-empty boot lines with one save of the environment, so a
// power cut never leaves one copy's kernel with the other copy's root.
int set_env_cmdline(ptb_snapshot *snap);
int get_part_name(int index, char *out);

#ifdef __cplusplus
}
#endif
