/*
 * Builds test inputs for the upgrade tool: kernel and UBI file-system bytes shaped for the
 * simulated board, upgrade images built from per-slot payload files with upfw::build_image, and
 * checks of what lands in flash. board_ubi_spec reads the board's configuration and the sub-page
 * size under /sys through platform::os(); startable_rootfs and ubi_with_damaged_tables both build
 * on its shape. make_test_image and image_with write their payload files into the board's
 * directory before building, and throw std::runtime_error with the builder's message when the
 * build fails. image_payload and job_for_slot read a built image's header back to find a slot's
 * bytes.
 */
#include "tests/image_helpers.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>

#include "bootfmt/bootfmt.h"
#include "platform/os.h"
#include "upfw/opened_image.h"

std::vector<uint8_t> startable_kernel(size_t size, uint32_t seed) {
    // `size` counts the header too, and a size no larger than the header gives an empty payload:
    // with a 64-byte header, 200000 gives 199936 payload bytes.
    const size_t header = bootfmt::kLegacyHeaderSize;
    return sim::make_kernel_image(uint32_t(size > header ? size - header : 0), seed);
}

sim::UbiSpec board_ubi_spec(const TestBoard &board, uint32_t seed) {
    auto conf = sim::BoardConfig::load(board.dir());
    sim::UbiSpec shape;
    shape.page_size = conf.nand_page();
    // Without NAND_BLOCK the erase block is 64 pages, e.g. 131072 bytes for a 2048-byte page.
    shape.peb_size = uint32_t(conf.get_long("NAND_BLOCK", long(shape.page_size) * 64));
    // The sub-page size as the recorder's kernel reports it for fs1.
    shape.vid_hdr_offset = conf.nand_hw_ecc() ? shape.page_size : std::min<uint32_t>(512, shape.page_size);
    int fd = platform::os().open("/sys/class/mtd/mtd5/subpagesize", O_RDONLY);
    if (fd >= 0) {
        char text[32] = {};
        // The buffer is zeroed and read one byte short so atoi always sees a terminated string;
        // the value read replaces the guess only when it is a positive number.
        if (platform::os().read(fd, text, sizeof text - 1) > 0 && atoi(text) > 0) shape.vid_hdr_offset = uint32_t(atoi(text));
        platform::os().close(fd);
    }
    shape.seed = seed;
    // The sequence number follows the seed, so images made with different seeds differ in it.
    shape.image_seq = 0x5EED0000u + seed;
    return shape;
}

std::vector<uint8_t> startable_rootfs(const TestBoard &board, size_t size, uint32_t seed) {
    sim::UbiSpec shape = board_ubi_spec(board, seed);
    const size_t blocks = (size + shape.peb_size - 1) / shape.peb_size;
    // Two blocks are taken as layout blocks: 1 MiB with 131072-byte blocks gives 8 blocks and 6
    // volume blocks, while 3 blocks or fewer give 1 volume block.
    shape.volume_lebs = uint32_t(blocks > 3 ? blocks - 2 : 1);
    std::vector<uint8_t> image = sim::make_ubi_image(shape);
    if (image.empty()) throw std::runtime_error("no UBI image for this board");
    const size_t least = 2 * size_t(shape.peb_size) + bootfmt::data_offset_for(shape.vid_hdr_offset, shape.page_size);
    // The result is max(size, least) bytes long: cut down to `size`, or kept at `least` when
    // `size` is smaller (a size of 0 gives exactly `least`).
    image.resize(std::max(size, least));
    return image;
}

std::string make_test_image(const TestBoard &board, const std::string &name,
                            const std::map<int, TestPayload> &payloads) {
    upfw::SlotSource slots[UPFW_SLOTS];
    for (const auto &p : payloads) {
        const TestPayload &payload = p.second;
        // A slot is skipped only when it has neither a size nor explicit bytes.
        if (payload.size == 0 && payload.bytes.empty()) continue;
        std::string path = board.dir() + "/" + name + "." + img_name[p.first];
        std::vector<uint8_t> bytes;
        if (!payload.bytes.empty())
            bytes = payload.bytes;
        else if (p.first == 1 && !payload.raw)
            bytes = startable_kernel(payload.size, payload.seed);
        else if (p.first == 2 && !payload.raw)
            bytes = startable_rootfs(board, payload.size, payload.seed);
        else
            bytes = random_bytes(payload.size, payload.seed + uint32_t(p.first) * 7919u);
        write_host_file(path, std::string(bytes.begin(), bytes.end()));
        slots[p.first].path = path;
        // A version of 0 takes the slot's default from ver_hex.
        slots[p.first].ver = payload.ver ? payload.ver : ver_hex[p.first];
        slots[p.first].date = 0x07E80111;
        slots[p.first].flag = load_flag[p.first];
    }
    std::string out = board.dir() + "/" + name + ".img";
    std::string error;
    if (upfw::build_image(slots, out.c_str(), &error) != 0) throw std::runtime_error(error);
    return out;
}

std::vector<uint8_t> image_payload(const std::string &image, int slot) {
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    const upfw_entry &e = hdr.entry[slot];
    // The whole file is read and the slot is sliced by the offset and size its header gives.
    return std::vector<uint8_t>(bytes.begin() + e.offset, bytes.begin() + e.offset + e.size);
}

void write_startable_copy(TestBoard &board, int copy, uint32_t seed) {
    // Copy 1 uses partitions 3 and 5; any other copy number uses 4 and 6.
    const int kernel = copy == 1 ? 3 : 4, rootfs = copy == 1 ? 5 : 6;
    // Each partition is first filled with 0xFF at its full size, so whatever the new images do not
    // cover reads as erased.
    for (int part : {kernel, rootfs}) board.write_flash(part, std::vector<uint8_t>(board.flash(part).size(), 0xFF));
    board.write_flash(kernel, startable_kernel(200000, seed));
    board.write_flash(rootfs, startable_rootfs(board, 0, seed));
}

std::vector<uint8_t> ubi_with_damaged_tables(const TestBoard &board, size_t size, uint32_t seed) {
    std::vector<uint8_t> image = startable_rootfs(board, size, seed);
    const sim::UbiSpec shape = board_ubi_spec(board, seed);
    const size_t table = bootfmt::data_offset_for(shape.vid_hdr_offset, shape.page_size);
    // One bit is flipped at byte 20 of the data area in layout blocks 0 and 1, past the headers,
    // so every header's CRC still holds.
    for (size_t layout_block : {0, 1}) image[layout_block * shape.peb_size + table + 20] ^= 0x01;
    return image;
}

bool holds_payload(const std::vector<uint8_t> &chip, const std::vector<uint8_t> &payload, size_t block) {
    if (chip.size() < payload.size()) return false;
    for (size_t start = 0; start < payload.size(); start += block) {
        const size_t end = std::min(payload.size(), start + block);
        bootfmt::EcHeader ec;
        // A chunk counts as UBI only when it is long enough for an erase-counter header and
        // decodes as valid; a shorter or invalid chunk is compared byte for byte.
        const bool ubi = end - start >= bootfmt::kUbiHeaderSize &&
                         bootfmt::decode_ec_header(&payload[start], &ec, nullptr) == bootfmt::Header::Valid;
        for (size_t i = start; i < end; ++i) {
            const size_t at = i - start;
            // Bytes 8 to 15 (the erase counter) and 60 to 63 (the header CRC) are the ones the
            // writer carries over from the chip.
            if (ubi && ((at >= 8 && at < 16) || (at >= 60 && at < 64))) continue;
            if (chip[i] != payload[i]) return false;
        }
    }
    return true;
}

write_job job_for_slot(const std::string &image, int slot, const char *dev, const char *name, int pad) {
    const std::string bytes = read_host_file(image);
    upfw_header hdr{};
    // For a file shorter than a header, `hdr` stays zeroed and the job gets offset 0 and size 0.
    if (bytes.size() >= UPFW_HEADER_SIZE) upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    write_job job{};
    snprintf(job.dev, sizeof job.dev, "%s", dev);
    snprintf(job.name, sizeof job.name, "%s", name);
    job.offset = hdr.entry[slot].offset;
    job.size = hdr.entry[slot].size;
    job.ver = 0x4709001E;
    job.date = 0x07E90203;
    job.pad = pad;
    return job;
}

std::string image_with(const TestBoard &board, const std::string &name, const std::vector<uint8_t> &kernel,
                       const std::vector<uint8_t> &fs) {
    upfw::SlotSource slots[UPFW_SLOTS];
    const std::string ker_path = board.dir() + "/" + name + ".ker", fs_path = board.dir() + "/" + name + ".fs";
    write_host_file(ker_path, std::string(kernel.begin(), kernel.end()));
    write_host_file(fs_path, std::string(fs.begin(), fs.end()));
    // Only the kernel and file-system slots are filled, each with its path and default version;
    // the other fields keep their defaults.
    slots[1] = {ker_path, ver_hex[1]};
    slots[2] = {fs_path, ver_hex[2]};
    const std::string out = board.dir() + "/" + name + ".img";
    std::string error;
    if (upfw::build_image(slots, out.c_str(), &error) != 0) throw std::runtime_error(error);
    return out;
}
