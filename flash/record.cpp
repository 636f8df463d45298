/*
 * Checks the bytes a writer produced against what the image header and the checking pass expected,
 * and then stores the partition's record. Each check passes when the caller gave nothing to
 * compare. On a mismatch it prints a message, and the caller gets a status that carries the cause.
 * store_written_record finds the job's partition by name, loads every record, changes size,
 * version and date on a copy of that record, stores it back and syncs.
 */
#include "flash/record.h"
#include "report/reporter.h"

#include <cstdio>

#include "platform/os.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "flash/writers.h"

namespace flash {

bool written_crc_matches(const write_job &job, uint32_t written_crc, const Expected *expected) {
    if (!expected || written_crc == expected->crc) return true;
    // job.name may fill its field with no terminator, so the precision bounds how much of it is
    // printed.
    report::err("%.*s: payload CRC 0x%08x, the image header says 0x%08x: the image changed after it was verified\n",
            int(sizeof job.name), job.name, unsigned(written_crc), unsigned(expected->crc));
    return false;
}

status::Status crc_differs(const write_job &job, uint32_t written_crc, const Expected &expected) {
    return status::Status::failure(-1, 0, "%.*s: the payload's CRC-32 0x%08x differs from the image header's 0x%08x",
                                   int(sizeof job.name), job.name, unsigned(written_crc), unsigned(expected.crc));
}

bool written_digest_matches(const write_job &job, const checksum::Digest &written, const Expected *expected,
                            status::Status *why) {
    if (!expected || !expected->digest_known || written == expected->digest) return true;
    // The CRC-32 matched (it is compared first): only bytes changed on
    // purpose, with their CRC-32 kept, get here.
    static const char kWhy[] = "the bytes written are not the bytes that were checked: the image changed after its check";
    report::err("%.*s: %s\n", int(sizeof job.name), job.name, kWhy);
    *why = status::Status::failure(-1, 0, "%.*s: %s", int(sizeof job.name), job.name, kWhy);
    return false;
}

int store_written_record(const write_job &job, uint32_t size, const char *load_failed, const char *store_failed) {
    // One byte more than the field, so snprintf always terminates the copy it hands to part_index.
    char name[sizeof job.name + 1];
    snprintf(name, sizeof name, "%.*s", int(sizeof job.name), job.name);
    // A negative index means that no partition has this name, so nothing is loaded or stored.
    int index = ptb::part_index(name);
    if (index < 0) {
        report::err("Not valid image, exit without update ptb!\n");
        return -1;
    }
    ptb_snapshot snap;
    if (get_env_mtd_table(&snap) < 0) {
        report::err("%s", load_failed);
        return -1;
    }
    // Copied from the loaded table, so every field other than size, ver and date is stored back as
    // it was.
    part_record rec = snap.part[index];
    rec.size = size;
    rec.ver = job.ver;
    rec.date = job.date;
    if (ptb::store_record(index, rec) < 0) {
        report::err("%s", store_failed);
        return -1;
    }
    // Runs only after a successful store, so a zero return means the record was flushed as well.
    platform::os().sync();
    return 0;
}

}  // namespace flash
