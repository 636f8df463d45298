// Storing the record of a partition a writer has just written.
#pragma once

#include "flash/flash.h"
#include "flash/writers.h"

namespace flash {
// Loads the records, sets size, version and date of the job's partition and
// stores it. The messages differ between the two writers.
// Whether the CRC-32 of the bytes written matches `expected` (always, when
// the caller gave none); false after a message.
bool written_crc_matches(const write_job &job, uint32_t written_crc, const Expected *expected);
// The cause of a payload whose bytes written do not have the CRC-32 the
// image header gave.
status::Status crc_differs(const write_job &job, uint32_t written_crc, const Expected &expected);
// Whether the digest of the bytes written is the one the checking pass
// took (always, when it took none); false after a message, with the cause
// in *why.
bool written_digest_matches(const write_job &job, const checksum::Digest &written, const Expected *expected,
                            status::Status *why);
int store_written_record(const write_job &job, uint32_t size, const char *load_failed, const char *store_failed);
}  // namespace flash
