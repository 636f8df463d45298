// What the loaded environment is (read from flash, the built-in default,
// nothing), for reports that must not present as the recorder's what was
// not read from it. The exported C API is in env/env.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "env/env.h"

namespace env {
// What the loaded environment is, for reports that must not present as
// the recorder's what was not read from it: nothing (never loaded, or the
// load failed), the built-in default (both copies on flash damaged), or a
// copy read from flash.
enum class Loaded { Nothing, BuiltInDefault, FromFlash };
Loaded what_is_loaded();

// Both copies on flash failed their CRC and at least one still holds
// entries that read as name=value: the boot loader runs on its built-in
// default, and the records, boot lines and addresses are only in those
// copies. Saving is then refused (a save would write the default over
// both), until the environment is mended with replace_damaged.
bool damaged();
// The line that says so, with the ways to mend it.
extern const char *const kDamagedLine;

// What one damaged copy still holds: its save counter and the entries that
// read as name=value, in order, each with its offset in the block. Text
// that does not read so is passed over and its start remembered.
struct ReadableCopy {
    struct Entry {
        uint32_t offset;    // in the block (the text starts at 4)
        std::string text;   // name=value
    };
    uint32_t block_offset = 0;   // of the copy on the partition
    uint8_t counter = 0;
    std::vector<Entry> entries;
    // Where the text first stops making sense, 0 when every entry up to the
    // list's end reads; list_ends: the closing empty entry was found.
    uint32_t stops_at = 0;
    bool list_ends = false;
};
// The two copies as loaded; meaningful while damaged().
const ReadableCopy &damaged_copy(int copy);
// The entries that read as name=value in a block of the environment.
ReadableCopy read_entries(const uint8_t *block, size_t size);

// Replaces the loaded (damaged) environment by `entries` (name=value each)
// and saves it into both copies with a fresh CRC. -1 (after a line) when
// the environment is not damaged, the entries do not fit, or the save fails.
int replace_damaged(const std::vector<std::string> &entries);

// What an entry's name or value may hold. The boot loader and the reports
// read the environment as one entry to a line: a line feed or carriage
// return in a value forges another entry, an escape byte drives the
// terminal that shows it. A value may hold any byte but LF, CR, ESC, the
// other control bytes below 0x20 and DEL; TAB stays (every partition
// record holds TABs). A name must not be empty and holds no '=', blank or
// control byte. Null when the text may be stored, else what is wrong.
const char *value_problem(const char *value);
const char *name_problem(const char *name);

// Stored text as the reports print it: LF as \n, CR as \r, the other
// control bytes but TAB, and DEL, as \xNN (ESC as \x1b); TAB and bytes
// from 0x80 as stored, and nothing else changed.
std::string escaped(const char *text);
std::string escaped(const char *text, size_t length);

// How many entries named `name` the loaded environment holds (0 when
// nothing is loaded), and their values in order.
std::vector<std::string> values_named(const char *name);

// For each (name, keep_last) of `keep`: keeps one entry of that name (the
// first, or the last when keep_last) and removes the others, the entries
// around them in their order; then one save of both copies. 0, or -1 after
// a line when nothing is loaded or the save fails (the loaded image is
// then as it was).
int keep_one_entry_each(const std::vector<std::pair<std::string, bool>> &keep);

// A run checks its steps before the first change by making them on the
// loaded environment with saves held: while held, a save makes every check
// it makes (a loaded environment, not damaged) and keeps what it would
// store in memory. Whoever holds them releases them.
void hold_saves(bool held);
// The loaded environment's block as it stands (a step checked with saves
// held, to be stored when the step acts); empty when nothing is loaded.
std::vector<uint8_t> staged_image();
// Puts a block taken by staged_image() in place of the loaded one and saves
// it into both copies. 0, or -1 after a line.
int store_staged(const std::vector<uint8_t> &image);
// The loaded environment's entries (name=value), in order.
std::vector<std::string> entries();

// Sets `name` to `value` in the loaded environment without saving it: the
// next save (a record's, the boot lines') carries it to flash together
// with what it belongs to. -1 when nothing is loaded or it does not fit.
int set_unsaved(const char *name, const char *value);
}  // namespace env
