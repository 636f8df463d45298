// The writers' inner steps, shared by the installation's form
// (write_payload) and the entry points that also store the record.
#pragma once

#include "flash/writers.h"

namespace flash {
// Writes the job's payload from the image into its partition and reads it
// back; no record. `expected`, when given, is the CRC-32 the payload must
// have. The writer's lines are shown as it goes; the status says why it
// failed, partition first. `open_error`: why the image is not open
// (image_fd < 0).
status::Status write_nand_payload(int image_fd, const write_job &job, int open_error, const PayloadCrc *expected,
                                  WriteReport *report);
status::Status write_spi_payload(int image_fd, const write_job &job, const PayloadCrc *expected, WriteReport *report);
}  // namespace flash
