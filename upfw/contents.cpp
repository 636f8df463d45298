// What the kernel and root file-system payloads of an image are, as far as
// their bytes tell without a recorder: for the builder's check before a
// release (mkupfw --verify).
#include <cinttypes>
#include <cstdio>

#include "bootfmt/payload.h"
#include "report/reporter.h"
#include "platform/os.h"
#include "upfw/upfw.h"

namespace upfw {

namespace {

// Slot indices in the header's entry table that hold the kernel and the root file-system payloads;
// the other slots are not surveyed here.
constexpr int kKernelSlot = 1, kRootfsSlot = 2;

// Reads relative to the payload's start: position 0 is the byte at the entry's offset in the image
// file. The descriptor and offset are captured by value, so the reader stays usable after this
// returns. A read counts only when every requested byte arrives.
bootfmt::ReadAt payload_reader(const Image &image, const upfw_entry &e) {
    const int fd = image.fd();
    const uint64_t offset = e.offset;
    return [fd, offset](uint64_t pos, void *buf, size_t len) {
        return platform::os().pread(fd, buf, len, off_t(offset + pos)) == ssize_t(len);
    };
}

// Joins the page sizes for a sentence: {512, 2048, 4096} gives "512, 2048 or 4096", a single size
// gives just that number, and an empty list gives an empty string.
std::string list_pages(const std::vector<uint32_t> &pages) {
    std::string text;
    for (size_t i = 0; i < pages.size(); ++i)
        text += (i == 0 ? "" : i + 1 == pages.size() ? " or " : ", ") + std::to_string(pages[i]);
    return text;
}

}  // namespace

// Returns how many present payloads failed their survey: 0, 1 or 2. An absent slot is neither
// surveyed nor counted, so an image with no kernel and no file system returns 0.
int report_payload_contents(const Image &image) {
    const upfw_header &hdr = image.header();
    int bad = 0;
    const upfw_entry &ker = hdr.entry[kKernelSlot];
    if (slot_present(ker)) {
        bootfmt::KernelSurvey k;
        std::string why;
        if (!bootfmt::survey_kernel(payload_reader(image, ker), ker.size, &k, &why)) {
            report::out("ker: not a kernel image the boot loader starts: %s\n", why.c_str());
            ++bad;
        } else if (k.fit) {
            report::out("ker: flattened image tree of %" PRIu64 " bytes\n", k.image_size);
        } else {
            report::out("ker: kernel image \"%s\" for ARM Linux, %" PRIu64 " bytes, header and data CRCs good\n",
                   k.header.name, k.image_size);
        }
    }
    const upfw_entry &fs = hdr.entry[kRootfsSlot];
    if (slot_present(fs)) {
        bootfmt::UbiSurvey u;
        std::string why;
        if (!bootfmt::survey_ubi(payload_reader(image, fs), fs.size, &u, &why)) {
            report::out("fs: not a UBI image: %s\n", why.c_str());
            ++bad;
        } else {
            report::out("fs: UBI image of %u erase blocks of %u bytes (%u erased), VID headers at %u, data at %u "
                   "(pages of %s bytes), image sequence number 0x%08X\n",
                   u.blocks, u.peb_size, u.erased_blocks, u.vid_hdr_offset, u.data_offset,
                   list_pages(u.page_sizes).c_str(), u.image_seq);
            for (const auto &v : u.volumes)
                report::out("fs: volume %u \"%s\": %u blocks reserved, %u in the image%s\n", v.id, v.name.c_str(),
                       v.reserved_pebs, v.blocks, v.autoresize ? ", grows to fill the partition" : "");
            // The block count printed is the larger of what the volumes need and what the image
            // holds, so the partition size named is never below the image's own block count.
            report::out("fs: a recorder attaches it when its flash takes VID headers at %u (its sub-page size, or the "
                   "offset in ubi.mtd=) and the partition has %u good erase blocks of %u bytes or more\n",
                   u.vid_hdr_offset, u.blocks_needed > u.blocks ? u.blocks_needed : u.blocks, u.peb_size);
        }
    }
    return bad;
}

}  // namespace upfw
