/*
 * Stands up a simulated recorder for the C consumer and builds upgrade images on it.
 * `consumer_simulated_board` must run first: it makes a temporary directory, initialises a board
 * there and installs a `SimOs` on it as the platform's OS, and every later call reads `g_dir`.
 * `consumer_make_image` writes a boot-loader, kernel and UBI payload to files and packs them with
 * `upfw::build_image`. `consumer_set_conf` edits the board's configuration and swaps in a fresh
 * `SimOs`, and `consumer_remove_board` detaches it and deletes the directory.
 */
#include "simulated_board.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/os.h"
#include "bootfmt/bootfmt.h"
#include "sim/board.h"
#include "sim/boot_images.h"
#include "sim/sim_os.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

namespace {

std::string g_dir;
std::unique_ptr<sim::SimOs> g_os;
// The C caller gets this string's `c_str()`, so each `consumer_make_image` call invalidates the
// path returned before.
std::string g_image;

bool write_payload(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool whole = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The result of `fclose` counts too, since buffered bytes that fail to flush would leave a
    // short file even after a full `fwrite`.
    return fclose(f) == 0 && whole;
}

// The payloads a recorder starts: a kernel the boot loader starts and a UBI
// image the kernel attaches on this board's NAND; the boot loader's bytes
// are its own business.
std::vector<uint8_t> payload_for(int slot, unsigned seed) {
    if (slot == 1) return sim::make_kernel_image(10240 - uint32_t(bootfmt::kLegacyHeaderSize), seed);
    if (slot == 2) {
        const sim::BoardConfig conf = sim::BoardConfig::load(g_dir);
        sim::UbiSpec shape;
        shape.page_size = conf.nand_page();
        // Without `NAND_BLOCK` an erase block is 64 pages; a 2048-byte page gives 131072 bytes.
        shape.peb_size = uint32_t(conf.get_long("NAND_BLOCK", long(shape.page_size) * 64));
        // With hardware ECC the VID header takes a whole page; otherwise it sits at 512, or at the
        // page size if smaller: 2048 gives 512, 256 gives 256.
        shape.vid_hdr_offset = conf.nand_hw_ecc() ? shape.page_size : std::min<uint32_t>(512, shape.page_size);
        shape.volume_lebs = 1;
        shape.seed = seed;
        shape.image_seq = 0x5EED0000u + seed;
        return sim::make_ubi_image(shape);
    }
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131u + seed * 7u + (i >> 8));
    return bytes;
}

}  // namespace

extern "C" const char *consumer_simulated_board(void) {
    char pattern[] = "/tmp/c_consumer.XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return nullptr;
    }
    g_dir = pattern;
    std::string error;
    if (!sim::init_board(g_dir, sim::InitOptions{}, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    g_os = std::make_unique<sim::SimOs>(g_dir);
    platform::set_os(g_os.get());
    return g_dir.c_str();
}

extern "C" const char *consumer_make_image(const char *name, unsigned bld_ver) {
    // Versions of the simulated recorder's platform; the file system a 9.x
    // like the one it was made with.
    struct {
        int slot;
        uint32_t ver;
    } const payloads[] = {{0, bld_ver}, {1, 0x4709001Eu}, {2, 0x47090014u}};
    upfw::SlotSource slots[UPFW_SLOTS];
    for (const auto &p : payloads) {
        const std::string path = g_dir + "/" + name + "." + img_name[p.slot];
        // Each slot's seed is its number plus one, so every image gets the same payload bytes.
        const std::vector<uint8_t> bytes = payload_for(p.slot, unsigned(p.slot) + 1);
        if (bytes.empty() || !write_payload(path, bytes)) {
            perror(path.c_str());
            return nullptr;
        }
        slots[p.slot].path = path;
        slots[p.slot].ver = p.ver;
        slots[p.slot].date = 0x07E90203u;
        slots[p.slot].flag = load_flag[p.slot];
    }
    g_image = g_dir + "/" + name + ".img";
    std::string error;
    if (upfw::build_image(slots, g_image.c_str(), &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    return g_image.c_str();
}

extern "C" int consumer_set_conf(const char *key, const char *value) {
    sim::BoardConfig conf = sim::BoardConfig::load(g_dir);
    conf.set(key, value);
    conf.save(g_dir);
    // The platform lets go of the old OS before the assignment destroys it, so it never points at
    // a freed `SimOs`.
    platform::set_os(nullptr);
    g_os = std::make_unique<sim::SimOs>(g_dir);
    platform::set_os(g_os.get());
    return 0;
}

extern "C" void consumer_remove_board(void) {
    platform::set_os(nullptr);
    g_os.reset();
    if (!g_dir.empty() && ::system(("rm -rf '" + g_dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    g_dir.clear();
}
