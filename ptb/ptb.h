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

// The subsystems' C++ interface to each other, seen only inside this build.
#if defined(__cplusplus) && defined(UPDATE_INTERNAL_API)

namespace ptb {
// "xx.xx.xx.xx" to a version word; 0 (after a message) when it does not read.
// Reads the four numbers at the start of `text` (as the "ver" variable has them).
uint32_t parse_version_text(const char *text);
// The whole of `text` as "xx.xx.xx.xx" (four numbers of one or two digits,
// nothing else) into *word; false, after the same message, otherwise.
bool read_version_text(const char *text, uint32_t *word);
// Stores `rec` as the record of partition `index`, under the table's name
// when the record has none (its variable was absent when it was loaded).
int store_record(int index, const part_record &rec);
// Index of a partition name in g_part_str, or -1.
int part_index(const char *name);
// Marks the records of the partitions `indices` as being written, with one
// save of the environment: a copy whose writing is cut short stays known as
// torn until its writer stores its record again. The record then holds no
// version, size or date (the partition holds none whole) and ends with the
// word "writing" after its closing blank, which readers of the record text
// pass over. 0, or -1 when the environment could not be saved.
int mark_being_written(const int *indices, int count);
// Whether the record of partition `index` is marked as being written.
bool being_written(int index);
// The most characters a boot line may have: what a snapshot holds.
constexpr unsigned kBootLineRoom = sizeof(ptb_snapshot::bootargs) - 1;
// Whether the environment's "bootargs" and "bootcmd" fit a snapshot whole.
// A snapshot of a longer line holds it cut short, and storing it back would
// boot the recorder on half a line: whoever stores the snapshot's lines
// checks this first. False after a message naming the line and its length.
bool boot_lines_fit();
}  // namespace ptb
#endif
