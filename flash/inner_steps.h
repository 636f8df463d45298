// The writers' inner steps, shared by the installation's form
// (write_payload) and the entry points that also store the record.
#pragma once

#include "flash/writers.h"

namespace flash {
// Writes the job's payload from `source` into its partition and reads it
// back; no record. `expected`, when given, is what the payload must be
// (its digest only when digest_known). The writer's lines are shown as it
// goes; the status says why it failed, partition first. `open_error`: why
// the image is not open (no bytes and source.fd < 0).
status::Status write_nand_payload(const PayloadSource &source, const write_job &job, int open_error,
                                  const Expected *expected, WriteReport *report);
status::Status write_spi_payload(const PayloadSource &source, const write_job &job, const Expected *expected,
                                 WriteReport *report);
// The source of the old forms: the image's descriptor at the job's offset.
inline PayloadSource image_at_job(int image_fd, const write_job &job) {
    PayloadSource source;
    source.fd = image_fd;
    source.offset = job.offset;
    return source;
}
}  // namespace flash
