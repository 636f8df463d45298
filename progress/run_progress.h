// The calls through which the update run and the flash writers tell how far
// they are, and the hook of whoever draws status lines. The callback the
// recorder's application sets is in progress/progress.h.
#pragma once

#include <cstdint>

#include "progress/progress.h"

namespace progress {

// Whether anybody listens; callers skip all bookkeeping when not.
bool listening();

// The run: what it will write in all (after planning); then each partition.
void checking(uint64_t done, uint64_t total);
void run_planned(uint64_t total);
void erasing(const char *partition, uint64_t size);
void erased(const char *partition, uint64_t size);
// Bytes of the payload written and read back so far; reported when a new
// whole percent is reached (never backwards, also after a block is written
// again), and always at the end.
void writing(const char *partition, uint64_t done, uint64_t total);
void switching();
void finished(bool success);

// Said before a message printed while a partition is being written, so
// that whoever draws a status line for it ends that line first and the
// message stands on a line of its own.
void message_follows();
// Set by whoever draws status lines (null: nobody).
void set_line_ender(void (*end_line)());

}  // namespace progress
