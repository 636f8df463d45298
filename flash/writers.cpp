// The writers as the installation uses them: write and verify, report what
// was done; the record is stored by the caller once it trusts the copy.
#include <cstdio>
#include <cstring>

#include "flash/flash.h"
#include "flash/record.h"

namespace flash {

int write_spi_leaving_record(int image_fd, write_job *job, PayloadCrc expected);

status::Status write_payload(Medium medium, int image_fd, const write_job &job, PayloadCrc expected,
                             WriteReport *report) {
    write_job copy = job;
    const int r = medium == Medium::nand ? write_nand_leaving_record(image_fd, &copy, expected)
                                         : write_spi_leaving_record(image_fd, &copy, expected);
    if (report) {
        *report = WriteReport{};
        if (medium == Medium::nand)
            for (const EccTally &t : ecc_tallies())
                if (t.partition == job.name) {
                    report->ecc_known = true;
                    report->ecc_corrected = t.corrected;
                    report->ecc_failed = t.failed;
                }
    }
    if (r != 0) return status::Status::failure(-1, 0, "%.*s: the write failed", int(sizeof job.name), job.name);
    if (report) {
        report->bytes = job.size;
        report->crc = expected.value;
    }
    return {};
}

status::Status store_record(Medium medium, const write_job &job) {
    const int r = medium == Medium::nand
                      ? store_written_record(job, job.size, "get_env_mtd_table faild!\n", "set_env_partition faild!\n")
                      : store_written_record(job, job.size, "flprog_get_part_table faild!\n",
                                             "flprog_set_part_table faild!\n");
    if (r != 0)
        return status::Status::failure(-1, 0, "%.*s: its record was not stored", int(sizeof job.name), job.name);
    return {};
}

}  // namespace flash
