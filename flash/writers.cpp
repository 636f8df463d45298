// The writers as the installation uses them: write and verify, report what
// was done; the record is stored by the caller once it trusts the copy.
#include "flash/flash.h"
#include "flash/record.h"
#include "flash/inner_steps.h"
#include "flash/writers.h"

namespace flash {

status::Status write_payload(Medium medium, const PayloadSource &source, const write_job &job,
                             const Expected &expected, WriteReport *report) {
    return medium == Medium::nand ? write_nand_payload(source, job, 0, &expected, report)
                                  : write_spi_payload(source, job, &expected, report);
}

status::Status write_payload(Medium medium, int image_fd, const write_job &job, PayloadCrc expected,
                             WriteReport *report) {
    Expected crc_only;
    crc_only.crc = expected.value;
    return write_payload(medium, image_at_job(image_fd, job), job, crc_only, report);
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
