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

}  // namespace flash
