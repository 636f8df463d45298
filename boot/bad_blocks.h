// The bad blocks of the recorder's NAND partitions as their drivers report
// them, for the reports: a chip that wears shows in --show before it fails
// an installation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boot {

struct NandBadBlocks {
    std::string partition;          // "fs2"
    std::vector<uint32_t> offsets;  // of the bad blocks, in the partition
};
// Every NAND partition the kernel lists, in the partition table's order.
// A partition that cannot be examined is left out.
std::vector<NandBadBlocks> nand_bad_blocks();

}  // namespace boot
