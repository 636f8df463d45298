// The flash writers as the installation uses them: write and verify a
// payload (write_payload) and report what was done, store the partition's
// record (store_record) once the caller trusts the copy, the room a
// partition offers, and the C++ forms of the exported writers. The
// exported C API is in flash/flash.h.
#pragma once

#include "flash/flash.h"


static_assert(sizeof(write_job) == 92, "write_job keeps the layout its callers were built with");

#include <string>
#include <vector>

#include "checksum/digest.h"
#include "flash/erase_counters.h"
#include "status/status.h"

namespace flash {
// The payload's CRC-32 as the image header gave it when the run began.
struct PayloadCrc {
    uint32_t value;
};
// ---- The writers as the installation uses them ----------------------------
// The two kinds of flash a payload goes to.
enum class Medium { nand, spi };
// What a writer did: the bytes written and verified, their CRC-32, and on
// NAND what the driver's ECC did while they were written and read back.
struct WriteReport {
    uint32_t bytes = 0;
    uint32_t crc = 0;
    bool ecc_known = false;  // the driver keeps ECC statistics
    uint32_t ecc_corrected = 0;
    uint32_t ecc_failed = 0;
    // NAND: the blocks marked bad while it was written (offsets in the
    // partition, in order), each after it failed and then failed its
    // torture, and a later block was written and verified.
    std::vector<uint32_t> retired;
    // NAND: blocks failed their tortures and no later one could be written:
    // a fault of the chip or its driver, and no block was marked.
    bool chip_fault = false;
};
// The payload's bytes as the writer takes them: the caller's private
// memory (`bytes`, job.size of them from index 0), or else the image's
// descriptor `fd`, the payload starting at `offset` in it. Memory is what
// the pass that checked the signature kept; a descriptor is read once, and
// what is read is digested as it is written.
struct PayloadSource {
    int fd = -1;
    uint64_t offset = 0;
    const unsigned char *bytes = nullptr;
};
// What the payload must be: its CRC-32 as the image header gave it and,
// when the checking pass took one (`digest_known`), the BLAKE2b digest of
// the bytes that pass checked.
struct Expected {
    uint32_t crc = 0;
    bool digest_known = false;
    checksum::Digest digest;
};
// A partition as the installation's check found it before the first
// erase, read once and kept in its plan: the geometry the driver reported,
// the bad erase blocks of a NAND partition and, where a UBI image goes, the
// erase counter of each block. The writer starts from these; it still asks
// the driver as it reaches each block whether that block is bad (only the
// driver knows a block marked since), and holds the geometry of the device
// it opens against the one the plan was checked on.
struct PartitionFacts {
    bool known = false;  // the geometry was read
    mtd_info_user info{};
    bool blocks_known = false;  // the bad blocks were asked
    std::vector<uint32_t> bad;  // offsets of the bad ones, in order
    bool counters_known = false;
    EraseCounters counters;
    uint32_t blocks() const { return info.erasesize ? info.size / info.erasesize : 0; }
    uint32_t good() const { return blocks() - uint32_t(bad.size()); }
    // The payload bytes the partition can take: its size on NOR, the bytes
    // of its good erase blocks on NAND (the NAND writer skips bad ones).
    uint64_t room(Medium medium) const;
};
// The geometry of the partition at `dev_path` and, for NAND, its bad erase
// blocks. A failure's cause says why ("cannot examine /dev/mtd6: ...").
status::Status read_partition_facts(const char *dev_path, Medium medium, PartitionFacts *facts);
// The erase counters of the good blocks of the NAND partition at
// `dev_path`, whose bad blocks `facts` holds, read before the first erase
// (EraseCounters::read): what the writer carries into the blocks it writes.
status::Status read_erase_counters(const char *dev_path, PartitionFacts *facts);
// Writes the job's payload from `source` into its partition and reads it
// back; stores no record (the caller does, with store_record, once it has
// seen the copy work). `known`, when given, is what the installation's
// check found of the partition: its erase counters are the ones carried,
// and a device whose geometry is not the one checked is refused before
// anything is erased. The writer's lines are shown as it goes; a
// failure's status carries the cause ("fs2: program failed at 0x1a0000:
// Input/output error"), its code is -1 (the run picks its own code).
// The CRC-32 and the digest are those of the bytes the writer programmed,
// taken from the very buffers it programmed them from: bytes other than
// the checked ones fail the write ("ker2: the bytes written are not the
// bytes that were checked: ..."). On NAND they are only known once written,
// so the copy is then left written but unrecorded; on NOR (the boot
// loader's only copy) they are compared before anything is erased.
status::Status write_payload(Medium medium, const PayloadSource &source, const write_job &job,
                             const Expected &expected, WriteReport *report, const PartitionFacts *known = nullptr);
// The same from the opened image at the job's offset, with the CRC-32 only.
status::Status write_payload(Medium medium, int image_fd, const write_job &job, PayloadCrc expected,
                             WriteReport *report);
// Stores the partition's record (size, version, date) after write_payload,
// with the messages of the medium's writer on failure.
status::Status store_record(Medium medium, const write_job &job);

// The writers on an image already opened (and checked) by the caller: they
// read the payload through `image_fd` and never open the image's path.
// The exported functions above open the path once and call these.
// `open_error`: why the caller could not open the image (image_fd < 0).
int write_nand(int image_fd, write_job *job, int open_error = 0);
int write_spi(int image_fd, write_job *job);
// The same writers for the update run: no record is stored for bytes whose
// CRC-32 differs from `expected` (the image file changed after it was
// verified).
int write_nand(int image_fd, write_job *job, PayloadCrc expected);
int write_spi(int image_fd, write_job *job, PayloadCrc expected);
// The erase blocks of a NAND partition as its driver reports them.
struct NandBlocks {
    uint32_t erasesize = 0;
    uint32_t blocks = 0;          // erase blocks in the partition
    std::vector<uint32_t> bad;    // offsets of the bad ones, in order
    uint32_t good() const { return blocks - uint32_t(bad.size()); }
};
// The blocks of the partition at `dev_path`, or why it cannot be examined.
// `nand` (when given) says whether it is a NAND flash at all; a partition
// that is not has no bad blocks listed.
status::Status nand_blocks(const char *dev_path, NandBlocks *out, bool *nand);
// The erase blocks a kernel's UBI sets aside for blocks that go bad on a
// chip of `chip_blocks` erase blocks of which `bad` are bad already (20 in
// each 1024 of the chip, less those already bad), before a volume grows
// into what is left.
uint32_t ubi_bad_block_reserve(uint32_t chip_blocks, uint32_t bad);
// Whether the NAND writer supports the page and spare sizes of a
// partition of geometry `info`: -1 after the writer's own message when not.
int check_nand_geometry(const mtd_info_user &info);

}  // namespace flash
