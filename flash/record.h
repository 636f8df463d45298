// Storing the record of a partition a writer has just written.
#pragma once

#include "flash/flash.h"

namespace flash {
// Loads the records, sets size, version and date of the job's partition and
// stores it. The messages differ between the two writers.
int store_written_record(const write_job &job, uint32_t size, const char *load_failed, const char *store_failed);
}  // namespace flash
