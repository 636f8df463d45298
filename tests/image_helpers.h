// Making upgrade images for tests: payload files of given sizes and
// versions in the board's directory, built with the product's builder. The
// kernel and file-system slots carry what the recorder can start from (a
// boot image, UBI for the board's flash), so an installation goes through;
// other slots, and payloads marked raw, carry seeded random bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/boot_images.h"
#include "tests/test_board.h"
#include "flash/flash.h"
#include "upfw/upfw.h"

struct TestPayload {
    size_t size = 0;  // 0: slot empty
    uint32_t ver = 0;
    uint32_t seed = 1;
    bool raw = false;            // random bytes in the kernel or file-system slot too
    std::vector<uint8_t> bytes = {};  // these bytes instead of made ones (size ignored)
};

// Builds DIR/<name>.img from payloads per slot; returns its host path.
// The payload files stay beside it as DIR/<name>.<slot>.
std::string make_test_image(const TestBoard &board, const std::string &name,
                            const std::map<int, TestPayload> &payloads);
// The bytes a slot carries in the image (filled up to 2048).
std::vector<uint8_t> image_payload(const std::string &image, int slot);

// A boot image of `size` bytes in all (at least its 64-byte header).
std::vector<uint8_t> startable_kernel(size_t size, uint32_t seed = 1);
// The UBI image the board's file-system copies take: its erase-block,
// page and sub-page sizes (as the simulated kernel reports the sub-page).
sim::UbiSpec board_ubi_spec(const TestBoard &board, uint32_t seed = 1);
// A UBI image for the board of `size` bytes: as many volume blocks as make
// it that long, cut to `size` (what is cut is erased space, which the
// erased partition holds anyway). Never shorter than the layout blocks and
// the first volume block's headers.
std::vector<uint8_t> startable_rootfs(const TestBoard &board, size_t size, uint32_t seed = 1);
// Writes a copy the recorder can start straight into the board's flash (no
// record): both partitions erased, then a boot image into ker<copy> and UBI
// for the board into fs<copy>.
void write_startable_copy(TestBoard &board, int copy, uint32_t seed = 1);
// A UBI image for the board with both copies of its volume table damaged:
// every header holds, the kernel refuses to attach it.
std::vector<uint8_t> ubi_with_damaged_tables(const TestBoard &board, size_t size, uint32_t seed = 1);
// Whether `chip` starts with `payload` as the NAND writer lays a UBI image
// down: the erase counter of each erase-counter header (and so its CRC) is
// the block's own, carried over; every other byte as in the payload.
bool holds_payload(const std::vector<uint8_t> &chip, const std::vector<uint8_t> &payload, size_t block = 0x20000);

// The job a writer gets for slot `slot` of `image` into partition `name`
// at `dev`: the payload's place in the image, a fixed version and date.
write_job job_for_slot(const std::string &image, int slot, const char *dev, const char *name, int pad = 1);
// An image whose kernel and file-system slots carry exactly the given bytes.
std::string image_with(const TestBoard &board, const std::string &name, const std::vector<uint8_t> &kernel,
                       const std::vector<uint8_t> &fs);
