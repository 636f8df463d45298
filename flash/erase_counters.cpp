/*
 * Keeps a table of UBI erase counts for a raw NAND partition, one per block, so that rewriting the
 * partition keeps its wear history. read fills the table from each good block's erase-counter
 * header; bad, unreadable or damaged blocks get the mean of the valid counts. erased raises a
 * block's count after each erase, and count reports it. carry_erase_count and empty_block_header
 * put those counts into the first page the writer puts on each block. read must come first: before
 * it the table is empty, count returns 0 and erased does nothing.
 */
#include "flash/erase_counters.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace flash {

namespace {

// UBI takes larger counters for a damaged header.
constexpr uint64_t kLargestCount = 0x7FFFFFFF;

bool valid_header(const uint8_t *bytes, bootfmt::EcHeader *header) {
    std::string why;
    // A header whose count is over kLargestCount counts as damaged, so its block gets the mean
    // instead.
    return bootfmt::decode_ec_header(bytes, header, &why) == bootfmt::Header::Valid &&
           header->erase_count <= kLargestCount;
}

}  // namespace

bool starts_ubi_image(const uint8_t *bytes, size_t length, bootfmt::EcHeader *first) {
    // The length test comes first, so decoding never reads past a short payload.
    return length >= bootfmt::kUbiHeaderSize && valid_header(bytes, first);
}

void EraseCounters::read(mtd::Partition &chip) { read_blocks(chip, nullptr); }

void EraseCounters::read(mtd::Partition &chip, const std::vector<uint32_t> &bad) { read_blocks(chip, &bad); }

void EraseCounters::read_blocks(mtd::Partition &chip, const std::vector<uint32_t> *bad) {
    const mtd_info_user &info = chip.info();
    // An erase size of 0 becomes 1, so the divisions here and in erased and count never divide by
    // zero.
    erasesize_ = info.erasesize ? info.erasesize : 1;
    const uint32_t blocks = info.size / erasesize_;
    counts_.assign(blocks, 0);
    std::vector<bool> known(blocks, false);
    uint64_t sum = 0, valid = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const uint32_t start = b * erasesize_;
        // binary_search needs the bad offsets in ascending order; a bad block stays unknown and
        // gets the mean.
        if (bad ? std::binary_search(bad->begin(), bad->end(), start) : chip.is_bad(start) != 0) continue;
        uint8_t bytes[bootfmt::kUbiHeaderSize];
        bootfmt::EcHeader header;
        if (chip.read_at(bytes, sizeof bytes, start) != ssize_t(sizeof bytes) || !valid_header(bytes, &header)) continue;
        counts_[b] = header.erase_count;
        known[b] = true;
        sum += header.erase_count;
        ++valid;
    }
    // Integer mean: valid counts 10, 11 and 13 give 34 / 3 = 11. With no valid header, every block
    // gets 0.
    const uint64_t mean = valid ? sum / valid : 0;
    for (uint32_t b = 0; b < blocks; ++b)
        if (!known[b]) counts_[b] = mean;
}

void EraseCounters::erased(uint32_t block_start) {
    const uint32_t b = block_start / erasesize_;
    // Offsets outside the partition are ignored, and the count stops at kLargestCount, so the
    // header still reads as valid.
    if (b < counts_.size() && counts_[b] < kLargestCount) ++counts_[b];
}

uint64_t EraseCounters::count(uint32_t block_start) const {
    const uint32_t b = block_start / erasesize_;
    return b < counts_.size() ? counts_[b] : 0;
}

bool carry_erase_count(uint8_t *page, uint64_t count) {
    bootfmt::EcHeader header;
    // Only a page that already starts with a valid header is changed.
    if (!valid_header(page, &header)) return false;
    bootfmt::set_erase_count(page, count);
    return true;
}

void empty_block_header(const bootfmt::EcHeader &image, uint64_t count, uint8_t *page, uint32_t page_size) {
    // 0xFF is the erased state, so the page programs nothing past the header.
    memset(page, 0xFF, page_size);
    bootfmt::EcHeader header = image;
    header.erase_count = count;
    bootfmt::encode_ec_header(header, page);
}

}  // namespace flash
