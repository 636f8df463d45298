// The writers' inner steps, shared by the installation's form
// (write_payload) and the entry points that also store the record.
#pragma once

#include "flash/writers.h"
#include "platform/os.h"

namespace flash {
// Writes the job's payload from `source` into its partition and reads it
// back; no record. `expected`, when given, is what the payload must be
// (its digest only when digest_known). The writer's lines are shown as it
// goes; the status says why it failed, partition first. `open_error`: why
// the image is not open (no bytes and source.fd < 0). `known`: what the
// installation's check found of the partition (write_payload).
status::Status write_nand_payload(const PayloadSource &source, const write_job &job, int open_error,
                                  const Expected *expected, WriteReport *report,
                                  const PartitionFacts *known = nullptr);
status::Status write_spi_payload(const PayloadSource &source, const write_job &job, const Expected *expected,
                                 WriteReport *report, const PartitionFacts *known = nullptr);
// Whether the device a writer opened is the one the installation's check
// read: the same size, erase block, page and spare sizes. A failure names
// the partition, before anything is erased.
status::Status same_geometry(const char *name, const char *dev_path, const mtd_info_user &opened,
                             const PartitionFacts *known);
// The file an exported raw writer copies, opened for reading without
// waiting (O_NONBLOCK: a FIFO with no writer would hold the open, and its
// reads, forever). Only a regular file is read: anything else (a FIFO, a
// directory, a device) is refused after a line naming it, before its
// first read. `fd` is then invalid and `refused` set; when the open itself
// failed, `open_error` says why and the writer reports it in its turn.
struct RawFile {
    platform::unique_fd fd;
    int open_error = 0;
    bool refused = false;
};
RawFile open_raw_file(const char *path);
// The source of the old forms: the image's descriptor at the job's offset.
inline PayloadSource image_at_job(int image_fd, const write_job &job) {
    PayloadSource source;
    source.fd = image_fd;
    source.offset = job.offset;
    return source;
}
}  // namespace flash
