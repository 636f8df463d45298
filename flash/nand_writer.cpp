// The raw NAND writer: the payload block by block from the start of the
// partition. Each good block is erased just before its pages are written;
// blocks the driver reports bad are skipped. Every page is read back, and
// the driver's ECC statistics are taken around each block's read-back. A
// block that fails to erase, to program, to read back equal or whose read
// needed more ECC than it had is marked bad and its data written again on
// the next good block; a block whose fresh data already needed corrected
// bits is erased and written once more, and kept if it corrects again (its
// data reads right; UBI scrubs such blocks itself). The blocks the payload
// does not reach are erased as well.
//
// A payload that is a UBI image keeps the partition's wear record: each
// block's erase-counter header carries the count of the block it lands on,
// plus one, and every block the payload leaves empty gets a header of its
// own, so the kernel finds the partition formatted (flash/erase_counters.h).
//
// The empty (all 0xFF) pages that end an erase block's data are left
// erased instead of programmed: a UBI file system takes such a page for
// free space and programs it later, which a controller whose hardware ECC
// of an empty page is not itself empty turns into an uncorrectable page.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "report/reporter.h"
#include "flash/erase_counters.h"
#include "flash/flash.h"
#include "flash/record.h"
#include "flash/inner_steps.h"
#include "mtd/mtd.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"
#include "flash/writers.h"

using platform::os;

extern "C" {
void *ptr_to_globals = nullptr;

void *xzalloc(int size) { return size > 0 ? calloc(1, size_t(size)) : nullptr; }
}

namespace {

constexpr uint32_t kLargestPage = 2048;

struct WorkArea {
    // What goes on the chip: the payload's page is read into it, digested
    // there, and programmed from it.
    unsigned char programmed[kLargestPage];
    unsigned char readback[kLargestPage];
};

// Why a block failed: the step, and the errno of the call when it had one.
struct BlockFailure {
    enum Step { erase, program, read_back, ecc } step = program;
    int error = 0;
    uint32_t block = 0;
    bool after_torture = false;  // it had passed a torture in this run
};

// "program failed (Input/output error)", "read back differs", ...
std::string failure_text(const BlockFailure &f) {
    std::string text;
    switch (f.step) {
    case BlockFailure::erase: text = "erase failed"; break;
    case BlockFailure::program: text = "program failed"; break;
    case BlockFailure::read_back: text = "read back differs"; break;
    case BlockFailure::ecc: text = "ECC could not correct its read-back"; break;
    }
    if (f.error) text += std::string(" (") + strerror(f.error) + ")";
    return text;
}

struct PageLoop {
    mtd::Partition chip;
    char name[sizeof(write_job::name) + 1] = "";  // the partition, for causes
    // Where the next page goes in the partition.
    uint32_t write_pos = 0;
    flash::PayloadSource source;
    int32_t remaining = 0;
    uint32_t input_pos = 0;  // the next payload byte to write, from its start
    int64_t current_block = -1;
    // Running CRC (not yet inverted) of the payload bytes of the blocks that
    // stay on the chip: a block written again takes its CRC back with it.
    uint32_t crc = 0xFFFFFFFFu;
    // The same for the digest of those bytes, as they were programmed.
    checksum::Blake2b digest;
    // What a look ahead in the image found about the current block: the
    // partition offset of its next page that holds data, or the block's end
    // when the rest of the block's data is empty. Valid for lookahead_block.
    int64_t lookahead_block = -1;
    uint32_t next_data_pos = 0;
    bool pad = false;
    uint32_t total = 0;                   // the payload's size
    const char *progress_name = nullptr;  // set only when progress is heard
    // A UBI image: its first erase-counter header and the partition's counts.
    bool ubi = false;
    bootfmt::EcHeader image_ec;
    flash::EraseCounters counters;
    bool ecc_known = false;  // the driver answers for its ECC statistics
    // Why the write stopped, and why the last block was retired (the cause
    // when the retired blocks leave the payload no room).
    status::Status failure, retired_because;
    // Blocks that passed a torture in this run: a second failure makes them
    // bad without another.
    std::set<uint32_t> tortured;
    // Blocks that failed their torture, not yet marked: they are marked once
    // a later block has been written and verified.
    std::vector<BlockFailure> unconfirmed;
    std::vector<uint32_t> retired;  // marked bad in this run, in order
    // What the tortures' reads cost the ECC: not the payload's, so not in
    // the write's counts.
    mtd::EccCounts torture_ecc;
    bool any_verified = false;  // a block of this run was written and verified
};

status::Status step_failed(const PageLoop &w, const char *step, uint32_t at, int error) {
    return mtd::failure_at(w.name, step, at, error);
}

const mtd_info_user &geometry(const PageLoop &w) { return w.chip.info(); }

// A bad-block query or mark the driver refused: "ioctl(<request>)" and the
// error text.
void say_ioctl_errno(const PageLoop &w) {
    char what[48];
    snprintf(what, sizeof what, "ioctl(%s)", w.chip.failed_request());
    progress::message_follows();
    report::errno_line(what);
}

// Reads `length` payload bytes from the payload's position `at`: from the
// caller's memory, or from the image. What the image's read returned.
ssize_t take_payload(const PageLoop &w, unsigned char *into, uint32_t length, uint32_t at) {
    if (w.source.bytes) {
        memcpy(into, w.source.bytes + at, length);
        return ssize_t(length);
    }
    return os().pread(w.source.fd, into, length, off_t(w.source.offset + at));
}

// The image offset of the payload's position `at`, for causes.
unsigned image_offset(const PageLoop &w, uint32_t at) { return unsigned(w.source.offset + at); }

bool all_erased(const unsigned char *bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

// Whether every page of the payload after the one at `pos`, up to the end of
// the current erase block or of the payload, holds only 0xFF; `scratch` is
// one page of room. An image that cannot be read here counts as data: the
// page is then programmed, and the read fails again in its own turn. What
// is read here is only a guess: a page's bytes are those read for it.
bool rest_of_block_is_empty(PageLoop &w, uint32_t pos, uint32_t input_pos, int64_t remaining,
                            unsigned char *scratch) {
    const uint32_t writesize = geometry(w).writesize;
    const uint32_t block_end = uint32_t(w.current_block) + geometry(w).erasesize;
    if (w.lookahead_block == w.current_block && w.next_data_pos > pos) return w.next_data_pos >= block_end;
    w.lookahead_block = w.current_block;
    uint32_t at = pos + writesize, input = input_pos + writesize;
    int64_t left = remaining - writesize;
    for (; at < block_end && left > 0; at += writesize, input += writesize, left -= writesize) {
        const uint32_t length = left < int64_t(writesize) ? uint32_t(left) : writesize;
        if (take_payload(w, scratch, length, input) != ssize_t(length) || !all_erased(scratch, length)) {
            w.next_data_pos = at;
            return false;
        }
    }
    w.next_data_pos = block_end;
    return true;
}

void say(const char *text) {
    progress::message_follows();
    report::text(UPFW_REPORT_ERR, text);
}

void say_errno(const char *step) {
    progress::message_follows();
    report::errno_line(step);
}

// Marks the blocks that failed their torture, now that a later block was
// written and verified: the chip works, those blocks do not. Each is
// reported as it is marked. False after a message when a mark cannot be set.
bool confirm_failed_blocks(PageLoop &w) {
    w.any_verified = true;
    for (const BlockFailure &f : w.unconfirmed) {
        if (w.chip.mark_bad(f.block) != 0) {
            w.failure =
                status::Status::from_errno(-1, "%s: cannot mark the block at 0x%x bad", w.name, unsigned(f.block));
            say_ioctl_errno(w);
            return false;
        }
        w.retired.push_back(f.block);
        progress::message_follows();
        report::err("%s: block at 0x%x retired: %s, %s\n", w.name, unsigned(f.block), failure_text(f).c_str(),
                    f.after_torture ? "failed again after it passed its torture" : "torture failed");
    }
    w.unconfirmed.clear();
    return true;
}

// The patterns a torture programs, each over the whole block: alternating
// bits both ways, then every bit cleared.
constexpr uint8_t kTorturePatterns[] = {0xA5, 0x5A, 0x00};

// Tortures the block at `block`: for each pattern it is erased, read back
// erased, programmed whole and read back equal. An erase or program the
// chip fails, a page that reads otherwise, or an ECC step that fails on the
// way fails it; bits the ECC corrects do not (they are what ECC is for,
// and a block is never retired for correctable bits alone). Each erase
// counts in the block's erase counter. 1 passed, 0 failed, -1 after a
// message (a request the driver refused, not the chip).
int torture(PageLoop &w, WorkArea &work, uint32_t block) {
    const uint32_t page = geometry(w).writesize, end = block + geometry(w).erasesize;
    mtd::EccCounts before, after;
    const bool ecc = w.ecc_known && w.chip.ecc(&before);
    auto refused = [&](const char *step, uint32_t at, int error) {
        w.failure = step_failed(w, step, at, error);
        say_errno(w.chip.failed_request());
        return -1;
    };
    // A read the chip fails is a failure of the block; any other refusal
    // stops the write.
    auto read_page = [&](uint32_t at) {
        const ssize_t got = w.chip.read_at(work.readback, page, at);
        if (got == ssize_t(page)) return 1;
        if (got < 0 && errno != EIO && errno != EBADMSG) return refused("read back", at, errno);
        return 0;
    };
    int verdict = 1;
    for (uint8_t pattern : kTorturePatterns) {
        if (w.chip.erase_block(block) != 0) {
            verdict = errno == EIO ? 0 : refused("erase", block, errno);
            break;
        }
        if (w.ubi) w.counters.erased(block);
        for (uint32_t at = block; at < end && verdict == 1; at += page)
            if ((verdict = read_page(at)) == 1 && !all_erased(work.readback, page)) verdict = 0;
        memset(work.programmed, pattern, page);
        for (uint32_t at = block; at < end && verdict == 1; at += page) {
            const ssize_t put = w.chip.program_at(work.programmed, page, at);
            if (put < 0 && errno == EIO) verdict = 0;
            else if (put != ssize_t(page)) verdict = refused("program", at, put < 0 ? errno : 0);
        }
        for (uint32_t at = block; at < end && verdict == 1; at += page)
            if ((verdict = read_page(at)) == 1 && memcmp(work.readback, work.programmed, page) != 0) verdict = 0;
        if (verdict != 1) break;
    }
    if (ecc && w.chip.ecc(&after)) {
        w.torture_ecc.corrected += after.corrected - before.corrected;
        w.torture_ecc.failed += after.failed - before.failed;
        if (verdict == 1 && after.failed != before.failed) verdict = 0;
    }
    return verdict;
}

// A block of the partition failed `f`. The first time in this run it is
// tortured, and used again when it passes; otherwise it is bad, and marked
// once a later block has been written and verified. 1 use it again, 0 go
// on to the next block, -1 after a message.
int block_failed(PageLoop &w, WorkArea &work, BlockFailure f) {
    if (w.tortured.count(f.block)) {
        f.after_torture = true;
        w.unconfirmed.push_back(f);
        return 0;
    }
    const int verdict = torture(w, work, f.block);
    if (verdict < 0) return -1;
    if (verdict == 0) {
        w.unconfirmed.push_back(f);
        return 0;
    }
    w.tortured.insert(f.block);
    progress::message_follows();
    report::err("%s: block at 0x%x passed its torture after %s; used again\n", w.name, unsigned(f.block),
                failure_text(f).c_str());
    return 1;
}

// Erases one block for new contents. 1 erased; 0 the chip failed to erase
// it (*failed says so); -1 after a message.
int erase_block(PageLoop &w, uint32_t block, BlockFailure *failed) {
    if (w.chip.erase_block(block) == 0) {
        if (w.ubi) w.counters.erased(block);
        return 1;
    }
    const status::Status st = step_failed(w, "erase", block, errno);
    // Only the chip's own failure is the block's; a refusal of the request
    // (a read-only device, a bad argument) stops the write.
    if (errno != EIO) {
        w.failure = st;
        say_errno(w.chip.failed_request());
        report::err("Fail on erase mtd device!\n");
        return -1;
    }
    w.retired_because = st;
    *failed = BlockFailure{BlockFailure::erase, EIO, block};
    return 0;
}

enum class BlockOutcome { Kept, Failed, Error };

// The block at w.current_block failed `step`: `because` is the cause.
BlockOutcome block_fails(PageLoop &w, BlockFailure::Step step, int error, status::Status because,
                         BlockFailure *failed) {
    w.retired_because = std::move(because);
    *failed = BlockFailure{step, error, uint32_t(w.current_block)};
    return BlockOutcome::Failed;
}

// Writes the payload's pages that belong to the block at w.current_block,
// each read back at once; on Kept, *consumed payload bytes, and *crc and
// *digest running on over them.
BlockOutcome write_block(PageLoop &w, WorkArea &work, uint32_t *consumed, uint32_t *crc, checksum::Blake2b *digest,
                         BlockFailure *failed) {
    const uint32_t writesize = geometry(w).writesize;
    const uint32_t block = uint32_t(w.current_block), block_end = block + geometry(w).erasesize;
    uint32_t pos = block, input = w.input_pos, done = 0;
    int64_t remaining = w.remaining;
    uint32_t block_crc = w.crc;
    checksum::Blake2b block_digest = w.digest;
    while (remaining > 0 && pos < block_end) {
        uint32_t chunk_len = writesize;
        if (w.pad && uint32_t(remaining) < writesize) {
            chunk_len = uint32_t(remaining);
            memset(work.programmed + chunk_len, 0xFF, writesize - chunk_len);
        }
        ssize_t got = take_payload(w, work.programmed, chunk_len, input);
        if (got != ssize_t(chunk_len)) {
            if (got == 0) {
                w.failure = status::Status::failure(-1, 0, "%s: the image ends at 0x%x, inside the payload", w.name,
                                                    image_offset(w, input));
                say("read file return 0 size!\n");
            } else {
                if (got > 0) errno = ENODATA;
                w.failure = status::Status::from_errno(-1, "%s: cannot read the image at 0x%x", w.name,
                                                    image_offset(w, input));
                say_errno("File I/O error on input file");
            }
            return BlockOutcome::Error;
        }
        // The payload's bytes as they are programmed, before the writer puts
        // its own erase count into a UBI image's header: the checking pass
        // saw the image's header. This page is not read again; another read
        // of the image could give other bytes.
        block_crc = crc32_no_comp(block_crc, work.programmed, chunk_len);
        block_digest.update(work.programmed, chunk_len);
        // The block's erase-counter header carries the count of the block
        // it lands on; an empty block of the image gets one of its own.
        if (w.ubi && pos == block && chunk_len >= bootfmt::kUbiHeaderSize &&
            !flash::carry_erase_count(work.programmed, w.counters.count(block)) &&
            all_erased(work.programmed, writesize))
            flash::empty_block_header(w.image_ec, w.counters.count(block), work.programmed, writesize);
        // An empty page with only empty pages after it in its block is
        // already on the chip since the erase; it is read back all the same.
        const bool leave_erased = all_erased(work.programmed, writesize) &&
                                  rest_of_block_is_empty(w, pos, input, remaining, work.readback);
        const ssize_t put = leave_erased ? ssize_t(writesize) : w.chip.program_at(work.programmed, writesize, pos);
        // The chip refused to program the page: a worn block, or a fault of
        // the chip; the torture tells which.
        if (put < 0 && errno == EIO)
            return block_fails(w, BlockFailure::program, EIO, step_failed(w, "program", pos, EIO), failed);
        if (put != ssize_t(writesize)) {
            w.failure = step_failed(w, "program", pos, put < 0 ? errno : 0);
            say_errno("pwrite");
            return BlockOutcome::Error;
        }
        const ssize_t got_back = w.chip.read_at(work.readback, writesize, pos);
        if (got_back != ssize_t(writesize)) {
            w.failure = step_failed(w, "read back", pos, got_back < 0 ? errno : 0);
            say_errno("pread");
            return BlockOutcome::Error;
        }
        // A page left erased must read erased as a whole, fill included.
        if (memcmp(work.programmed, work.readback, leave_erased ? writesize : chunk_len) != 0)
            return block_fails(w, BlockFailure::read_back, 0,
                               status::Status::failure(-1, 0, "%s: read back differs at 0x%x", w.name, unsigned(pos)),
                               failed);
        remaining -= chunk_len;
        done += chunk_len;
        pos += writesize;
        input += writesize;
        if (w.progress_name) progress::writing(w.progress_name, w.total - uint32_t(remaining), w.total);
    }
    *consumed = done;
    *crc = block_crc;
    *digest = block_digest;
    return BlockOutcome::Kept;
}

// Writes the block at w.current_block, after erasing it, by the ECC rules.
// 1 kept (the payload position moved on), 0 the block failed (the data goes
// to the next block), -1 after a message.
int write_one_block(PageLoop &w, WorkArea &work) {
    const uint32_t block = uint32_t(w.current_block);
    for (int attempt = 0;; ++attempt) {
        BlockFailure failed;
        const int erased = erase_block(w, block, &failed);
        if (erased < 0) return -1;
        if (erased == 0) {
            const int again = block_failed(w, work, failed);
            if (again == 1) continue;
            return again;
        }
        mtd::EccCounts before, after;
        const bool ecc = w.ecc_known && w.chip.ecc(&before);
        uint32_t consumed = 0, crc = 0;
        checksum::Blake2b digest;
        BlockOutcome outcome = write_block(w, work, &consumed, &crc, &digest, &failed);
        if (outcome == BlockOutcome::Error) return -1;
        const bool counted = ecc && w.chip.ecc(&after);
        // Data the ECC could not correct is as wrong as a difference seen.
        if (outcome == BlockOutcome::Kept && counted && after.failed != before.failed)
            outcome = block_fails(w, BlockFailure::ecc, 0,
                                  status::Status::failure(-1, 0,
                                                          "%s: ECC could not correct the block at 0x%x as read back",
                                                          w.name, unsigned(block)),
                                  &failed);
        if (outcome == BlockOutcome::Failed) {
            const int again = block_failed(w, work, failed);
            if (again == 1) continue;
            return again;
        }
        if (counted && after.corrected != before.corrected) {
            if (attempt == 0) continue;  // worn bits or a disturbed page: once more
            progress::message_follows();
            report::out("Block at %x corrects bit flips again after it was written anew; kept\n", unsigned(block));
        }
        w.crc = crc;
        w.digest = digest;
        w.input_pos += consumed;
        w.remaining -= int32_t(consumed);
        return confirm_failed_blocks(w) ? 1 : -1;
    }
}

// A block after the payload's data: erased, and for a UBI image given an
// erase-counter header of its own, read back. 1 done, 0 the block failed,
// -1 after a message.
int prepare_empty_block(PageLoop &w, WorkArea &work, uint32_t block) {
    const uint32_t page = geometry(w).writesize;
    for (;;) {
        BlockFailure failed;
        const int erased = erase_block(w, block, &failed);
        if (erased < 0) return -1;
        if (erased == 1 && w.ubi) {
            flash::empty_block_header(w.image_ec, w.counters.count(block), work.programmed, page);
            // A header the chip refuses or that reads back wrong fails its
            // block, as a page of data would.
            const ssize_t put = w.chip.program_at(work.programmed, page, block);
            if (put < 0 && errno == EIO) {
                w.retired_because = step_failed(w, "program", block, EIO);
                failed = BlockFailure{BlockFailure::program, EIO, block};
            } else if (put != ssize_t(page)) {
                w.failure = step_failed(w, "program", block, put < 0 ? errno : 0);
                say_errno("pwrite");
                return -1;
            } else {
                const ssize_t got = w.chip.read_at(work.readback, page, block);
                if (got != ssize_t(page)) {
                    w.failure = step_failed(w, "read back", block, got < 0 ? errno : 0);
                    say_errno("pread");
                    return -1;
                }
                if (memcmp(work.readback, work.programmed, page) == 0) return confirm_failed_blocks(w) ? 1 : -1;
                w.retired_because =
                    status::Status::failure(-1, 0, "%s: read back differs at 0x%x", w.name, unsigned(block));
                failed = BlockFailure{BlockFailure::read_back, 0, block};
            }
        } else if (erased == 1) {
            return confirm_failed_blocks(w) ? 1 : -1;
        }
        const int again = block_failed(w, work, failed);
        if (again != 1) return again;
    }
}

// Runs the block loop; returns true both when done and when it stopped with
// the payload not all written (the caller then sees `remaining` still
// positive), false after a message when a step failed. Then the blocks the
// payload did not reach are erased (given headers for a UBI image); false
// after a message when that fails.
bool write_blocks(PageLoop &w, WorkArea &work) {
    const uint32_t erasesize = geometry(w).erasesize, size = geometry(w).size;
    uint32_t &write_pos = w.write_pos;
    while (w.remaining != 0) {
        // The data goes to the first good block at or after write_pos.
        if (write_pos >= size || size - write_pos < erasesize) return true;  // out of blocks
        w.current_block = write_pos;
        const int bad = w.chip.is_bad(write_pos);
        if (bad < 0) {
            w.failure = status::Status::from_errno(-1, "%s: cannot read the bad-block mark at 0x%x", w.name,
                                                unsigned(write_pos));
            say_ioctl_errno(w);
            return true;
        }
        if (bad == 1) {
            progress::message_follows();
            report::err("Bad block at %x, %u block(s) from %x will be skipped\n", unsigned(write_pos), 1u,
                    unsigned(write_pos));
            write_pos += erasesize;
            continue;
        }
        // (A failure after the block's data was taken, a mark the driver
        // refused, leaves nothing to write but is a failure all the same.)
        if (write_one_block(w, work) < 0) return false;
        write_pos += erasesize;
    }
    // The rest of the partition.
    for (; write_pos < size && size - write_pos >= erasesize; write_pos += erasesize) {
        const int bad = w.chip.is_bad(write_pos);
        if (bad < 0) {
            w.failure = status::Status::from_errno(-1, "%s: cannot read the bad-block mark at 0x%x", w.name,
                                                unsigned(write_pos));
            say_ioctl_errno(w);
            return false;
        }
        if (bad == 1) continue;
        if (prepare_empty_block(w, work, write_pos) < 0) return false;
    }
    // The partition's last good block has no later one to vouch for the
    // chip: a single failed block there, after blocks of this run were
    // written and verified, is the block's own fault. Left unmarked, it
    // would fail every later installation of this copy.
    if (w.unconfirmed.size() == 1 && w.any_verified && w.remaining == 0) return confirm_failed_blocks(w);
    return true;
}

// Blocks failed their tortures and no later block could be written: the
// chip or its driver fails every block from the first of them on, and none
// was marked. The cause names the fault.
status::Status chip_fault(const PageLoop &w) {
    const BlockFailure &f = w.unconfirmed.front();
    char from[32] = "";
    if (w.any_verified) snprintf(from, sizeof from, " from 0x%x on", unsigned(f.block));
    std::string what;
    switch (f.step) {
    case BlockFailure::erase: what = std::string("every erase of ") + w.name + from + " fails"; break;
    case BlockFailure::program: what = std::string("every program of ") + w.name + from + " fails"; break;
    case BlockFailure::read_back: what = std::string("every block of ") + w.name + from + " reads back wrong"; break;
    case BlockFailure::ecc:
        what = std::string("every block of ") + w.name + from + " reads back with errors the ECC cannot correct";
        break;
    }
    if (f.error) what += std::string(" with ") + strerror(f.error);
    return status::Status::failure(-1, 0, "%s; no block was marked bad", what.c_str());
}

// Whether the payload starts a UBI image. The header kept in w.image_ec
// is only the pattern of the headers the writer makes for empty blocks;
// the payload's own bytes are those its pages are read with.
bool payload_is_ubi(PageLoop &w) {
    uint8_t first[bootfmt::kUbiHeaderSize];
    return w.total >= sizeof first && take_payload(w, first, sizeof first, 0) == ssize_t(sizeof first) &&
           flash::starts_ubi_image(first, sizeof first, &w.image_ec);
}

}  // namespace

namespace flash {


namespace {

// The page and spare sizes the NAND writer supports.
bool nand_geometry_supported(const mtd_info_user &info) {
    const uint32_t page = info.writesize, oob = info.oobsize;
    const bool known = (page == 512 && oob == 16) || (page == 256 && oob == 8) || (page == 2048 && oob == 64) ||
                       (page == 2048 && oob == 128);
    return known && info.erasesize >= page && info.erasesize % page == 0;
}

}  // namespace

int check_nand_geometry(const mtd_info_user &info) {
    if (nand_geometry_supported(info)) return 0;
    report::err("Unknown flash (not normal NAND)\n");
    return -1;
}

status::Status write_nand_payload(const PayloadSource &source, const write_job &job, int open_error,
                                  const Expected *expected, WriteReport *report, const PartitionFacts *known) {
    if (report) *report = WriteReport{};
    if (!ptr_to_globals) {
        ptr_to_globals = xzalloc(int(sizeof(WorkArea)));
        if (!ptr_to_globals) {
            report::err("Cannot allocate the NAND work area!\n");
            return status::Status::failure(-1, ENOMEM, "%.*s: no memory for the NAND writer's work area",
                                           int(sizeof job.name), job.name);
        }
    } else {
        memset(ptr_to_globals, 0, sizeof(WorkArea));
    }
    WorkArea &work = *static_cast<WorkArea *>(ptr_to_globals);

    char dev_path[sizeof job.dev + 1];
    snprintf(dev_path, sizeof dev_path, "%.*s", int(sizeof job.dev), job.dev);
    PageLoop w;
    snprintf(w.name, sizeof w.name, "%.*s", int(sizeof job.name), job.name);
    if (w.chip.open(dev_path, O_RDWR) != 0) {
        const status::Status failed = status::Status::from_errno(-1, "%s: cannot open %s", w.name, dev_path);
        report::errno_line("open flash");
        return failed;
    }
    if (w.chip.read_info() != 0) {
        const status::Status failed =
            status::Status::from_errno(-1, "%s: cannot ask %s for its geometry", w.name, dev_path);
        report::errno_line(w.chip.failed_request());
        return failed;
    }
    const mtd_info_user &info = w.chip.info();
    if (status::Status same = same_geometry(w.name, dev_path, info, known); !same) return same;
    if (!nand_geometry_supported(info)) {
        report::err("Unknown flash (not normal NAND)\n");
        return status::Status::failure(-1, 0, "%s: %s has %u-byte pages and %u spare bytes, not a NAND flash the writer knows",
                                       w.name, dev_path, unsigned(info.writesize), unsigned(info.oobsize));
    }
    // The byte counter is signed 32-bit: a larger job is refused before
    // anything is erased.
    if (job.size > 0x7FFFFFFFu) {
        report::err("Image %u bytes is too large for the NAND writer\n", unsigned(job.size));
        return status::Status::failure(-1, 0, "%s: the payload of %u bytes is too large for the NAND writer", w.name,
                                       unsigned(job.size));
    }
    w.remaining = int32_t(job.size);
    w.total = job.size;
    w.input_pos = 0;
    w.pad = job.pad != 0;

    w.source = source;
    mtd::EccCounts at_start, at_end;
    w.ecc_known = w.chip.ecc(&at_start);
    bool rest_erased = false;
    if (!w.source.bytes && w.source.fd < 0) {
        errno = open_error ? open_error : EBADF;
        w.failure = status::Status::from_errno(-1, "%s: cannot open the image", w.name);
        report::errno_line("open input file");
    } else if (!w.pad && uint32_t(w.remaining) % info.writesize != 0) {
        w.failure = status::Status::failure(-1, 0, "%s: the payload of %u bytes is not a whole number of %u-byte pages",
                                            w.name, unsigned(job.size), unsigned(info.writesize));
        report::err("Input file is not page aligned\n");
    } else if (uint64_t(uint32_t(w.remaining) / info.writesize) * info.writesize > info.size) {
        report::err("Image %d bytes, NAND page %d bytes, OOB area %u bytes, device size %u bytes\n", int(w.remaining),
                int(info.writesize), unsigned(info.oobsize), unsigned(info.size));
        errno = EFBIG;
        w.failure = status::Status::failure(-1, EFBIG, "%s: the payload of %u bytes does not fit into %s (%u bytes)",
                                            w.name, unsigned(job.size), dev_path, unsigned(info.size));
        report::errno_line("Input file does not fit into device");
    } else {
        // The wear record is read before the first erase changes it: by
        // the installation's check, which kept it, or else here.
        w.ubi = payload_is_ubi(w);
        if (w.ubi && known && known->counters_known)
            w.counters = known->counters;
        else if (w.ubi)
            w.counters.read(w.chip);
        progress::erasing(w.name, info.size);
        progress::erased(w.name, info.size);
        if (progress::listening()) {
            w.progress_name = w.name;
            progress::writing(w.name, 0, w.total);
        }
        rest_erased = write_blocks(w, work);
    }

    // What the driver's ECC did during this write, from the first read to
    // the last (also when the write failed).
    mtd::EccCounts seen;
    if (w.ecc_known && w.chip.ecc(&at_end)) {
        seen.corrected = at_end.corrected - at_start.corrected - w.torture_ecc.corrected;
        seen.failed = at_end.failed - at_start.failed - w.torture_ecc.failed;
    }
    if (report) report->retired = w.retired;
    const bool chip_failed = w.failure.ok() && !w.unconfirmed.empty();
    if (report) report->chip_fault = chip_failed;
    if (report && w.ecc_known) {
        report->ecc_known = true;
        report->ecc_corrected = seen.corrected;
        report->ecc_failed = seen.failed;
    }
    if (seen.corrected || seen.failed)
        report::out("%s: ECC corrected %u bit(s), %u step(s) failed\n", w.name, unsigned(seen.corrected),
               unsigned(seen.failed));
    w.chip.close();
    if (w.remaining > 0) {
        progress::message_follows();
        report::err("Data was only partially written due to error\n");
        if (!w.failure.ok()) return w.failure;
        if (chip_failed) return chip_fault(w);
        // The blocks ran out: the last one retired says why.
        if (!w.retired_because.ok()) return w.retired_because;
        return status::Status::failure(-1, 0, "%s: no good block left for the payload at 0x%x (%u bytes not written)",
                                       w.name, unsigned(w.write_pos), unsigned(w.remaining));
    }
    if (!rest_erased || chip_failed) {
        report::err("The blocks after the data were not erased\n");
        return chip_failed ? chip_fault(w) : w.failure;
    }
    report::out("image_length = 0x%08x\n", unsigned(job.size));
    report::out("image_crc = 0x%08x\n", unsigned(~w.crc));
    if (!flash::written_crc_matches(job, ~w.crc, expected))
        return crc_differs(job, ~w.crc, *expected);
    // The copy stays as written, unrecorded: the caller stores no record
    // for a failed write, so the boot loader never takes it.
    status::Status differs;
    if (expected && expected->digest_known && !flash::written_digest_matches(job, w.digest.final(), expected, &differs))
        return differs;
    if (report) {
        report->bytes = job.size;
        report->crc = ~w.crc;
    }
    return {};
}

namespace {

// The writer that also stores the record, as the exported function and its
// C++ forms do.
int write_nand_recording(int image_fd, write_job *job, int open_error, const PayloadCrc *crc) {
    if (!job) return -1;
    Expected expected;
    if (crc) expected.crc = crc->value;
    if (!write_nand_payload(image_at_job(image_fd, *job), *job, open_error, crc ? &expected : nullptr, nullptr).ok())
        return -1;
    return store_record(Medium::nand, *job).ok() ? 0 : -1;
}

}  // namespace

int write_nand(int image_fd, write_job *job, int open_error) {
    return write_nand_recording(image_fd, job, open_error, nullptr);
}

int write_nand(int image_fd, write_job *job, PayloadCrc expected) {
    return write_nand_recording(image_fd, job, 0, &expected);
}

}  // namespace flash

extern "C" int nand_flash_write_file(const char *image_path, write_job *job) {
    if (!image_path || !job) return -1;
    const flash::RawFile file = flash::open_raw_file(image_path);
    if (file.refused) return -1;
    return flash::write_nand(file.fd.get(), job, file.open_error);
}
