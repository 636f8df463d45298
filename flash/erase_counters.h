// UBI's wear record on a raw NAND partition that holds (or is about to hold)
// a UBI image: each block's erase counter, read from its erase-counter
// header before the first erase and carried through every erase the writer
// makes, so that installing an image never throws the wear history away.
#pragma once

#include <cstdint>
#include <vector>

#include "bootfmt/bootfmt.h"
#include "mtd/mtd.h"

namespace flash {

// Whether the first bytes of a payload (at least 64) start a UBI image: a
// valid erase-counter header. Its offsets and image sequence number in
// *first.
bool starts_ubi_image(const uint8_t *bytes, size_t length, bootfmt::EcHeader *first);

class EraseCounters {
public:
    // Reads the erase-counter header of every good block of the partition.
    // A valid header gives the block's count; a missing or damaged one (or
    // one that cannot be read) gets the mean of the valid counts, 0 when
    // there are none, as UBI itself does when it attaches.
    void read(mtd::Partition &chip);
    // The same for a partition whose bad blocks (offsets, in order) are
    // known already: only the others are read.
    void read(mtd::Partition &chip, const std::vector<uint32_t> &bad);
    // The block at `block_start` was erased once more.
    void erased(uint32_t block_start);
    // The count its header carries now.
    uint64_t count(uint32_t block_start) const;

private:
    // `bad`: the known bad blocks, or null to ask the driver for each.
    void read_blocks(mtd::Partition &chip, const std::vector<uint32_t> *bad);

    uint32_t erasesize_ = 1;
    std::vector<uint64_t> counts_;
};

// The erase-counter header of a payload block, at the start of `page`,
// set to `count` (CRC recomputed, every other field as the image has it).
// False, with the page unchanged, when the block starts with no valid header.
bool carry_erase_count(uint8_t *page, uint64_t count);
// A page that gives an empty block its erase-counter header: the image's
// offsets and sequence number with `count`; the rest of the page erased.
void empty_block_header(const bootfmt::EcHeader &image, uint64_t count, uint8_t *page, uint32_t page_size);

}  // namespace flash
