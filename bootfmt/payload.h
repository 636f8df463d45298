// What can be told of a kernel or UBI payload from its bytes alone, before
// any recorder sees it: the boot image's header and data CRCs, and UBI's
// headers: their CRCs, the erase-block size their spacing gives, the
// offsets and the image sequence number they name, the layout volume's two
// tables and the volumes they name. What depends on the recorder's flash
// (the sub-page size the kernel expects, the partition's good blocks) is
// reported, for the builder to compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootfmt/bootfmt.h"

namespace bootfmt {

// Reads `len` bytes at `pos` of the payload; false when they cannot be read.
using ReadAt = std::function<bool(uint64_t pos, void *buf, size_t len)>;

struct KernelSurvey {
    bool fit = false;         // a flattened image tree, not a legacy image
    uint64_t image_size = 0;  // the bytes the boot loader loads
    LegacyHeader header;      // of a legacy image
};
// The payload of `size` bytes starts with a boot image the boot loader
// starts: a legacy image (ARM, Linux, kernel) whose header and data CRCs
// hold and whose data lies inside the payload, or a flattened image tree
// whose total size does. False with the reason.
bool survey_kernel(const ReadAt &read, uint64_t size, KernelSurvey *out, std::string *why);

struct UbiVolumeSurvey {
    uint32_t id = 0;
    std::string name;
    uint32_t reserved_pebs = 0;
    uint32_t blocks = 0;  // blocks of it the payload holds
    bool autoresize = false;
};
struct UbiSurvey {
    uint32_t peb_size = 0;        // from the spacing of the erase-counter headers
    uint32_t blocks = 0;          // erase blocks of the payload
    uint32_t erased_blocks = 0;
    uint32_t vid_hdr_offset = 0, data_offset = 0, image_seq = 0;
    // The page sizes (powers of two) from which the kernel derives this
    // data offset from this VID-header offset.
    std::vector<uint32_t> page_sizes;
    std::vector<UbiVolumeSurvey> volumes;
    // The good erase blocks a partition needs to attach it: the volumes'
    // blocks, the layout volume's two, one each for wear-levelling and the
    // block map.
    uint32_t blocks_needed = 0;
};
// The payload of `size` bytes is a consistent UBI image: false with the
// reason, which names the first erase block that fails.
bool survey_ubi(const ReadAt &read, uint64_t size, UbiSurvey *out, std::string *why);

}  // namespace bootfmt
