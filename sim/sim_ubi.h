// The kernel's UBI as the simulated recorder plays it: the scan an attach
// makes of an MTD partition (read only: erase-counter and volume-identifier
// headers with their CRCs and offsets, the image sequence number, the layout
// volume and its two tables, the volumes they name, the blocks the volumes
// need), with the kernel's answers and messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// One partition as UBI sees it through the MTD layer.
struct UbiFlashView {
    uint32_t peb_size = 0;
    uint32_t peb_count = 0;
    uint32_t page_size = 0;     // the MTD's write size (min. I/O unit)
    uint32_t subpage_size = 0;  // the unit headers may be written in
    uint32_t device_pebs = 0;   // erase blocks of the whole chip (the bad-block reserve scales with it)
    std::function<bool(uint32_t peb)> is_bad;
    // Reads `len` bytes at `offset` of erase block `peb`: 0, 1 when the
    // controller met an uncorrectable ECC error (the bytes are handed on
    // anyway), or -errno.
    std::function<int(uint32_t peb, uint32_t offset, uint8_t *buf, uint32_t len)> read;
};

struct UbiVolumeInfo {
    uint32_t id = 0;
    std::string name;
    uint8_t type = 0;              // 1 dynamic, 2 static
    uint32_t reserved_pebs = 0;    // after an auto-resize volume took the free blocks
    uint32_t lebs_found = 0;
    bool autoresize = false;
};

struct UbiAttachResult {
    int error = 0;                  // the errno the attach answers; 0 attached
    std::vector<std::string> log;   // the kernel's messages, in order
    uint32_t vid_hdr_offset = 0, data_offset = 0, leb_size = 0;
    uint32_t good_pebs = 0, bad_pebs = 0, corrupted_pebs = 0, avail_pebs = 0;
    uint32_t image_seq = 0;
    bool empty = false;             // an erased partition: UBI would format it
    std::vector<UbiVolumeInfo> volumes;  // by volume id, user volumes only
};

// What attaching `flash` as UBI device `ubi_num` does, with the VID-header
// offset `vid_hdr_offset` (0: the kernel's default from the sub-page size).
UbiAttachResult ubi_attach_scan(const UbiFlashView &flash, int ubi_num, uint32_t vid_hdr_offset);

}  // namespace sim
