// The writers as the installation uses them: write and verify, report what
// was done; the record is stored by the caller once it trusts the copy.
#include "flash/flash.h"
#include "flash/record.h"
#include "flash/inner_steps.h"
#include "flash/writers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/os.h"
#include "report/reporter.h"

namespace flash {

status::Status write_payload(Medium medium, const PayloadSource &source, const write_job &job,
                             const Expected &expected, WriteReport *report, const PartitionFacts *known) {
    // Every medium other than nand goes to the SPI writer. Both writers get `expected` by address,
    // so a CRC is always compared.
    return medium == Medium::nand ? write_nand_payload(source, job, 0, &expected, report, known)
                                  : write_spi_payload(source, job, &expected, report, known);
}

status::Status same_geometry(const char *name, const char *dev_path, const mtd_info_user &opened,
                             const PartitionFacts *known) {
    // With no facts, or none read, there is nothing to hold the device against and the write goes
    // on.
    if (!known || !known->known) return {};
    const mtd_info_user &was = known->info;
    // A difference in type, size, erase size, page size or spare size refuses the device before
    // the writer erases anything.
    if (opened.type == was.type && opened.size == was.size && opened.erasesize == was.erasesize &&
        opened.writesize == was.writesize && opened.oobsize == was.oobsize)
        return {};
    // Only sizes are printed, so a change in type or spare size alone shows equal numbers on both
    // sides.
    const status::Status changed = status::Status::failure(
        -1, 0,
        "%s: %s is not the partition the installation was checked on: %u bytes in %u-byte erase blocks of "
        "%u-byte pages, checked with %u, %u and %u",
        name, dev_path, unsigned(opened.size), unsigned(opened.erasesize), unsigned(opened.writesize),
        unsigned(was.size), unsigned(was.erasesize), unsigned(was.writesize));
    // Printed here and also returned, so the cause reaches both the output and the caller.
    report::err("%s\n", changed.cause().c_str());
    return changed;
}

status::Status write_payload(Medium medium, int image_fd, const write_job &job, PayloadCrc expected,
                             WriteReport *report) {
    // digest_known stays false, so the writer compares the CRC-32 and no digest.
    Expected crc_only;
    crc_only.crc = expected.value;
    // `known` is left out, so this form skips the geometry check.
    return write_payload(medium, image_at_job(image_fd, job), job, crc_only, report);
}

RawFile open_raw_file(const char *path) {
    RawFile file;
    // A null path gives EFAULT without calling open, and refused stays false.
    if (!path) {
        file.open_error = EFAULT;
        return file;
    }
    // O_NONBLOCK keeps open from waiting on a FIFO, so fstat can still examine it and refuse it.
    file.fd.reset(platform::os().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Here refused stays false and open_error holds errno, so the caller can tell a failed open
    // from a refused file.
    if (!file.fd.valid()) {
        file.open_error = errno;
        return file;
    }
    struct stat st;
    if (platform::os().fstat(file.fd.get(), &st) != 0) {
        file.open_error = errno;
        report::err("%s: cannot examine it: %s\n", path, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        // open_error stays 0, so only refused marks this case.
        report::err("%s: not a regular file; the flash writers copy only regular files\n", path);
    } else {
        return file;
    }
    // The descriptor is closed and dropped, so a refused file never reaches a writer.
    file.fd.reset();
    file.refused = true;
    return file;
}

status::Status store_record(Medium medium, const write_job &job) {
    // Both media store through store_written_record with job.size. Only the failure messages
    // differ.
    const int r = medium == Medium::nand
                      ? store_written_record(job, job.size, "get_env_mtd_table faild!\n", "set_env_partition faild!\n")
                      : store_written_record(job, job.size, "flprog_get_part_table faild!\n",
                                             "flprog_set_part_table faild!\n");
    if (r != 0)
        return status::Status::failure(-1, 0, "%.*s: its record was not stored", int(sizeof job.name), job.name);
    return {};
}

}  // namespace flash
