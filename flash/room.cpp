// What a partition offers a payload, for the installation's check of its
// whole plan before the first erase: its geometry, its bad blocks and the
// room of its good ones, and the erase counters the writer carries on.
#include <fcntl.h>

#include "flash/flash.h"
#include "mtd/mtd.h"
#include "flash/writers.h"

namespace flash {

namespace {

status::Status cannot_examine(const char *dev_path) {
    return status::Status::from_errno(-1, "cannot examine %s", dev_path);
}

status::Status no_erase_size(const char *dev_path) {
    return status::Status::failure(-1, 0, "%s reports no erase block size", dev_path);
}

// The offsets of the bad erase blocks of `dev`, in order.
status::Status bad_blocks(mtd::Partition &dev, const char *dev_path, std::vector<uint32_t> *bad) {
    const mtd_info_user &info = dev.info();
    for (uint64_t at = 0; at + info.erasesize <= info.size; at += info.erasesize) {
        const int is_bad = dev.is_bad(at);
        if (is_bad < 0)
            return status::Status::from_errno(-1, "cannot read the bad blocks of %s", dev_path);
        if (is_bad) bad->push_back(uint32_t(at));
    }
    return {};
}

}  // namespace

uint64_t PartitionFacts::room(Medium medium) const {
    if (medium == Medium::spi) return info.size;
    return uint64_t(good()) * info.erasesize;
}

status::Status read_partition_facts(const char *dev_path, Medium medium, PartitionFacts *facts) {
    *facts = PartitionFacts{};
    mtd::Partition dev;
    if (dev.open_and_read_info(dev_path, O_RDONLY) != 0) return cannot_examine(dev_path);
    facts->info = dev.info();
    facts->known = true;
    if (medium == Medium::spi) return {};
    if (facts->info.erasesize == 0) return no_erase_size(dev_path);
    if (status::Status read = bad_blocks(dev, dev_path, &facts->bad); !read) return read;
    facts->blocks_known = true;
    return {};
}

status::Status read_erase_counters(const char *dev_path, PartitionFacts *facts) {
    mtd::Partition dev;
    if (dev.open_and_read_info(dev_path, O_RDONLY) != 0) return cannot_examine(dev_path);
    // The counters are laid out by the geometry the plan was checked on.
    const mtd_info_user &info = dev.info();
    if (!facts->blocks_known || info.size != facts->info.size || info.erasesize != facts->info.erasesize)
        return status::Status::failure(-1, 0, "%s is not the partition its bad blocks were read from", dev_path);
    facts->counters.read(dev, facts->bad);
    facts->counters_known = true;
    return {};
}

status::Status nand_blocks(const char *dev_path, NandBlocks *out, bool *nand) {
    *out = NandBlocks{};
    mtd::Partition dev;
    if (dev.open_and_read_info(dev_path, O_RDONLY) != 0) return cannot_examine(dev_path);
    const mtd_info_user &info = dev.info();
    const bool is_nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    if (nand) *nand = is_nand;
    if (info.erasesize == 0) return no_erase_size(dev_path);
    out->erasesize = info.erasesize;
    out->blocks = info.size / info.erasesize;
    if (!is_nand) return {};
    return bad_blocks(dev, dev_path, &out->bad);
}

uint32_t ubi_bad_block_reserve(uint32_t chip_blocks, uint32_t bad) {
    const uint64_t level = (uint64_t(chip_blocks) * 20 + 1023) / 1024;
    return level > bad ? uint32_t(level - bad) : 0;
}

}  // namespace flash
