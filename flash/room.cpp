// How many payload bytes a partition can take, for the installation's
// check of its whole plan before the first erase.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "flash/flash.h"
#include "mtd/mtd.h"
#include "flash/writers.h"

namespace flash {

int payload_room(const char *dev_path, bool nand, uint64_t *room, std::string *why) {
    mtd::Partition dev;
    if (dev.open_and_read_info(dev_path, O_RDONLY) != 0) {
        *why = std::string("cannot examine ") + dev_path + ": " + strerror(errno);
        return -1;
    }
    const mtd_info_user &info = dev.info();
    if (!nand) {
        *room = info.size;
        return 0;
    }
    if (info.erasesize == 0) {
        *why = std::string(dev_path) + " reports no erase block size";
        return -1;
    }
    // The NAND writer skips bad blocks: the payload has the good ones.
    uint64_t good = 0;
    for (uint64_t at = 0; at + info.erasesize <= info.size; at += info.erasesize) {
        const int bad = dev.is_bad(at);
        if (bad < 0) {
            *why = std::string("cannot read the bad blocks of ") + dev_path + ": " + strerror(errno);
            return -1;
        }
        if (bad == 0) good += info.erasesize;
    }
    *room = good;
    return 0;
}

int nand_blocks(const char *dev_path, NandBlocks *out, bool *nand, std::string *why) {
    *out = NandBlocks{};
    mtd::Partition dev;
    if (dev.open_and_read_info(dev_path, O_RDONLY) != 0) {
        *why = std::string("cannot examine ") + dev_path + ": " + strerror(errno);
        return -1;
    }
    const mtd_info_user &info = dev.info();
    const bool is_nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    if (nand) *nand = is_nand;
    if (info.erasesize == 0) {
        *why = std::string(dev_path) + " reports no erase block size";
        return -1;
    }
    out->erasesize = info.erasesize;
    out->blocks = info.size / info.erasesize;
    if (!is_nand) return 0;
    for (uint32_t b = 0; b < out->blocks; ++b) {
        const int bad = dev.is_bad(uint64_t(b) * info.erasesize);
        if (bad < 0) {
            *why = std::string("cannot read the bad blocks of ") + dev_path + ": " + strerror(errno);
            return -1;
        }
        if (bad) out->bad.push_back(b * info.erasesize);
    }
    return 0;
}

uint32_t ubi_bad_block_reserve(uint32_t chip_blocks, uint32_t bad) {
    const uint64_t level = (uint64_t(chip_blocks) * 20 + 1023) / 1024;
    return level > bad ? uint32_t(level - bad) : 0;
}

}  // namespace flash
