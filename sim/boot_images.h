// The boot images the simulated recorders, the tests, the demo and the
// staging runs install: legacy kernel images the boot loader starts and UBI
// images the kernel attaches, made from a seed so that every run makes the
// same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A legacy boot image the boot loader starts: ARM, Linux, kernel, both CRCs
// right; `data_size` bytes of data derived from `seed`.
std::vector<uint8_t> make_kernel_image(uint32_t data_size, uint32_t seed = 1);

// What the simulated boot loader does with the bytes it read of a kernel
// copy ("nand read", then "bootm"): true when it starts the kernel, else
// false with its complaint.
bool boot_loader_starts(const std::vector<uint8_t> &copy, std::string *why);

struct UbiSpec {
    uint32_t peb_size = 128 * 1024;   // erase-block size
    uint32_t page_size = 2048;
    uint32_t vid_hdr_offset = 512;    // sub-page size of the flash the image is made for
    uint32_t image_seq = 0x5EED0001;
    std::string volume = "rootfs";    // one dynamic volume, auto-resize
    uint32_t volume_lebs = 4;         // data blocks of the volume
    uint32_t seed = 1;                // data contents
    uint64_t erase_count = 0;         // written into every EC header
};

// The layout volume (2 erase blocks, both volume-table copies) and then the
// volume's blocks, in that order; every erase block peb_size bytes. Empty
// when the shape cannot make an image (offsets outside the erase block, no
// room for the volume table, a volume name UBI refuses).
std::vector<uint8_t> make_ubi_image(const UbiSpec &shape);

}  // namespace sim
