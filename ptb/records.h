// The partition records as the other subsystems read and store them: the
// version text of a record, a record stored by its partition's index, the
// marks of copies being written, and the room a boot line has. The
// exported C functions and types are in ptb/ptb.h.
#pragma once

#include <cstdint>

#include "ptb/ptb.h"

namespace ptb {
// "xx.xx.xx.xx" to a version word; 0 (after a message) when it does not read.
// Reads the four numbers at the start of `text` (as the "ver" variable has them).
uint32_t parse_version_text(const char *text);
// The whole of `text` as "xx.xx.xx.xx" (four numbers of one or two digits,
// nothing else) into *word; false, after the same message, otherwise.
bool read_version_text(const char *text, uint32_t *word);
// Stores `rec` as the record of partition `index`: always in the variable
// g_part_str[index], with that name in its name field, whatever the name
// field of `rec` says. -1 for an index outside the table.
int store_record(int index, const part_record &rec);
// Whether the record loaded for row `index` names another partition (or
// another variable) in its name field; false for a record never stored.
// The reports show it; the next store of the record writes its own name.
bool name_field_disagrees(int index, const part_record &rec);
// Index of a partition name in g_part_str, or -1.
int part_index(const char *name);
// Marks the records of the partitions `indices` as being written, with one
// save of the environment: a copy whose writing is cut short stays known as
// torn until its writer stores its record again. The record then holds no
// version, size or date (the partition holds none whole) and ends with the
// word "writing" after its closing blank, which readers of the record text
// pass over. 0, or -1 when the environment could not be saved.
int mark_being_written(const int *indices, int count);
// Marks the records of `indices`, marked as being written, as never begun:
// the installation ended before it erased or wrote them. They stay marked
// (the other copy of the pair may hold what the run wrote, and the two must
// not start together), but are not torn. One save; 0 or -1.
int mark_not_begun(const int *indices, int count);
// Whether the record of partition `index` is marked as being written,
// begun or not: not a copy to start from.
bool being_written(int index);
// Whether it is marked and its writing began: a copy an installation did
// not finish.
bool writing_began(int index);
// The most characters a boot line may have: what a snapshot holds.
constexpr unsigned kBootLineRoom = sizeof(ptb_snapshot::bootargs) - 1;
// Whether the environment's "bootargs" and "bootcmd" fit a snapshot whole.
// A snapshot of a longer line holds it cut short, and storing it back would
// boot the recorder on half a line: whoever stores the snapshot's lines
// checks this first. False after a message naming the line and its length.
bool boot_lines_fit();
}  // namespace ptb
