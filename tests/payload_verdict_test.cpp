// One verdict for a payload wherever it is judged: the builder's check
// (what mkupfw --verify asks), the recorder's installation (update -u on a
// simulated recorder) and the simulator playing the boot loader and the
// kernel, which reads the formats with code of its own. A release that
// passes the builder's check is never refused by a recorder, and neither
// passes what the boot chain would not start.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bootfmt/payload.h"
#include "engine/engine.h"
#include "env/env.h"
#include "sim/sim_formats.h"
#include "sim/sim_ubi.h"
#include "tests/image_helpers.h"

namespace {

constexpr int kKernelSlot = 1, kRootfsSlot = 2;
const uint32_t kVersion = v(71, 9, 0, 20);

bool host_accepts(int slot, const std::vector<uint8_t> &payload, std::string *why) {
    bootfmt::MemoryBytes bytes(payload.data(), payload.size());
    status::Status s;
    if (slot == kKernelSlot) {
        bootfmt::KernelImage kernel;
        s = bootfmt::judge_kernel(bytes, &kernel);
    } else {
        bootfmt::UbiImage ubi;
        s = bootfmt::judge_ubi(bytes, bootfmt::UbiFlash(), &ubi);
    }
    *why = s.cause();
    return s.ok();
}

// The recorder's installation (update -u after the compatibility check).
Captured install(const std::string &image) {
    EXPECT_EQ(env_init(), 0);
    const Captured r = capture_output([&] { return UPFW_run_update(image.c_str()); });
    env_deinit();
    return r;
}

// The simulated kernel attaching the payload as the partition fs2 holds it,
// with nothing to repair on the way (no warning, no error), and finding
// the root volume.
bool kernel_attaches(const TestBoard &board, const std::vector<uint8_t> &payload, std::string *why) {
    const sim::Partition fs2 = sim::BoardConfig::load(board.dir()).partitions()[6];
    const sim::UbiSpec flash_shape = board_ubi_spec(board);
    std::vector<uint8_t> chip(fs2.size, 0xFF);
    std::copy(payload.begin(), payload.begin() + std::min(payload.size(), chip.size()), chip.begin());
    sim::UbiFlashView view;
    view.peb_size = fs2.erasesize;
    view.peb_count = fs2.size / fs2.erasesize;
    view.page_size = flash_shape.page_size;
    view.subpage_size = flash_shape.vid_hdr_offset;
    view.read = [&](uint32_t peb, uint32_t offset, uint8_t *buf, uint32_t len) {
        std::copy_n(chip.begin() + size_t(peb) * fs2.erasesize + offset, len, buf);
        return 0;
    };
    const sim::UbiAttachResult r = sim::ubi_attach_scan(view, 0, 0);
    why->clear();
    for (const std::string &line : r.log) *why += line + "\n";
    bool root = false;
    for (const auto &volume : r.volumes) root |= volume.name == "rootfs";
    return r.error == 0 && root && why->find(" warning") == std::string::npos &&
           why->find(" error") == std::string::npos;
}

bool simulator_accepts(const TestBoard &board, int slot, const std::vector<uint8_t> &payload, std::string *why) {
    return slot == kKernelSlot ? sim::boot_loader_starts(payload, why) : kernel_attaches(board, payload, why);
}

std::vector<uint8_t> with_ec_crc(std::vector<uint8_t> image, size_t at) {
    sim::fmt::put32(&image[at + 60], sim::fmt::ubi_crc(&image[at], 60));
    return image;
}

std::vector<uint8_t> image_tree(uint32_t total) {
    std::vector<uint8_t> tree(std::max<uint32_t>(total, 64), 0);
    sim::fmt::put32(tree.data(), sim::fmt::kTreeMagic);
    sim::fmt::put32(tree.data() + 4, total);
    return tree;
}

// A kernel image with its header changed and its header CRC made right.
std::vector<uint8_t> kernel_edited(std::function<void(uint8_t *header)> edit) {
    auto image = sim::make_kernel_image(100000, 2);
    edit(image.data());
    sim::fmt::put32(image.data() + 4, 0);
    sim::fmt::put32(image.data() + 4, crc32(0, image.data(), 64));
    return image;
}

}  // namespace

TEST(PayloadVerdict, TheBuilderTheRecorderAndTheBootChainAgree) {
    TestBoard board;
    const sim::UbiSpec flash_shape = board_ubi_spec(board);
    const size_t peb = flash_shape.peb_size;
    auto ubi = [&](std::function<void(sim::UbiSpec &)> change = nullptr) {
        sim::UbiSpec shape = flash_shape;
        shape.volume_lebs = 6;
        if (change) change(shape);
        return sim::make_ubi_image(shape);
    };
    const auto good_kernel = sim::make_kernel_image(100000, 2);
    const auto good_ubi = ubi();
    struct Case {
        const char *what;
        int slot;
        std::vector<uint8_t> payload;
        bool starts;
    } cases[] = {
        {"good kernel", kKernelSlot, good_kernel, true},
        {"kernel header CRC", kKernelSlot, [&] { auto k = good_kernel; k[40] ^= 1; return k; }(), false},
        {"kernel data CRC", kKernelSlot, [&] { auto k = good_kernel; k[5000] ^= 1; return k; }(), false},
        {"kernel for another architecture", kKernelSlot, kernel_edited([](uint8_t *h) { h[29] = 3; }), false},
        {"image tree", kKernelSlot, image_tree(4096), true},
        {"image tree under its own header", kKernelSlot, image_tree(32), false},
        {"good UBI", kRootfsSlot, good_ubi, true},
        {"UBI with an erased block in the middle", kRootfsSlot,
         [&] {
             auto u = good_ubi;
             std::fill(u.begin() + 4 * peb, u.begin() + 5 * peb, 0xFF);
             return u;
         }(),
         true},
        {"UBI with its erased end left out", kRootfsSlot,
         [&] { auto u = good_ubi; u.resize(u.size() - peb / 2); return u; }(), true},
        {"UBI with a block naming another VID header offset", kRootfsSlot,
         [&] {
             auto u = good_ubi;
             sim::fmt::put32(&u[3 * peb + 16], flash_shape.vid_hdr_offset + 64);
             return with_ec_crc(u, 3 * peb);
         }(),
         false},
        {"UBI of two image sequence numbers", kRootfsSlot,
         [&] {
             auto u = good_ubi;
             u[3 * peb + 27] ^= 1;
             return with_ec_crc(u, 3 * peb);
         }(),
         false},
        {"UBI with a damaged erase-counter header", kRootfsSlot,
         [&] { auto u = good_ubi; u[5 * peb + 12] ^= 1; return u; }(), false},
        {"UBI with a damaged volume table copy", kRootfsSlot,
         [&] {
             auto u = good_ubi;
             const size_t data = (flash_shape.vid_hdr_offset + 64 + flash_shape.page_size - 1) / flash_shape.page_size * flash_shape.page_size;
             u[peb + data + 20] ^= 1;
             return u;
         }(),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(host_accepts(c.slot, c.payload, &why), c.starts) << "host: " << why;
        EXPECT_EQ(simulator_accepts(board, c.slot, c.payload, &why), c.starts) << "simulator: " << why;

        TestBoard recorder;
        TestPayload kernel = {0, kVersion}, rootfs = {0, kVersion};
        kernel.bytes = c.slot == kKernelSlot ? c.payload : good_kernel;
        rootfs.bytes = c.slot == kRootfsSlot ? c.payload : good_ubi;
        const std::string image = make_test_image(recorder, "p", {{kKernelSlot, kernel}, {kRootfsSlot, rootfs}});
        const Captured r = install(image);
        EXPECT_EQ(r.result == 0, c.starts) << "recorder: " << r.err;
        if (!c.starts) {
            // Refused before anything was erased: the copies in use stay named.
            EXPECT_NE(r.err.find(c.slot == kKernelSlot ? "ker2: not a kernel the boot loader starts: "
                                                       : "fs2: not a UBI root file system for this flash: "),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(recorder.boot_env().get("fs2").find(" writing"), std::string::npos);
        }
    }
}

// What only a recorder knows: the sub-page size its kernel reads VID
// headers at. The builder's check passes an image made for another flash
// and says which flash it is for; the recorder and the kernel refuse it.
TEST(PayloadVerdict, AnImageForAnotherSubPageSizeIsLeftToTheRecorder) {
    TestBoard board;
    sim::UbiSpec shape = board_ubi_spec(board);
    shape.vid_hdr_offset = 2 * shape.page_size;
    const auto payload = sim::make_ubi_image(shape);
    bootfmt::MemoryBytes bytes(payload.data(), payload.size());
    bootfmt::UbiImage image;
    ASSERT_TRUE(bootfmt::judge_ubi(bytes, bootfmt::UbiFlash(), &image).ok());
    EXPECT_EQ(image.vid_hdr_offset, shape.vid_hdr_offset);
    std::string why;
    EXPECT_FALSE(kernel_attaches(board, payload, &why));
    EXPECT_NE(why.find("bad VID header offset"), std::string::npos) << why;
    TestPayload kernel = {0, kVersion}, rootfs = {0, kVersion};
    kernel.bytes = sim::make_kernel_image(100000, 2);
    rootfs.bytes = payload;
    const Captured r = install(make_test_image(board, "o", {{kKernelSlot, kernel}, {kRootfsSlot, rootfs}}));
    EXPECT_EQ(r.result, -9);
    EXPECT_NE(r.err.find("fs2: not a UBI root file system for this flash: block 0: VID header offset"),
              std::string::npos)
        << r.err;
}

// The erased block in the middle goes all the way: written with every
// block's erase counter carried on (the erased one gets a header of its
// own), attached by the simulated kernel, and switched to.
TEST(PayloadVerdict, UbiWithAnErasedBlockInTheMiddleIsInstalledAndSwitchedTo) {
    TestBoard board;
    sim::UbiSpec flash_shape = board_ubi_spec(board);
    const size_t peb = flash_shape.peb_size;
    // What fs2 held before: a UBI image whose blocks were erased 7 times.
    flash_shape.erase_count = 7;
    flash_shape.volume_lebs = 6;
    board.write_flash(6, sim::make_ubi_image(flash_shape));
    flash_shape.erase_count = 0;
    auto payload = sim::make_ubi_image(flash_shape);
    std::fill(payload.begin() + 4 * peb, payload.begin() + 5 * peb, 0xFF);

    TestPayload kernel = {0, kVersion}, rootfs = {0, kVersion};
    kernel.bytes = sim::make_kernel_image(100000, 2);
    rootfs.bytes = payload;
    const std::string image = make_test_image(board, "m", {{kKernelSlot, kernel}, {kRootfsSlot, rootfs}});
    const Captured r = install(image);
    ASSERT_EQ(r.result, 0) << r.err;
    EXPECT_NE(r.out.find("fs2 attaches as ubi"), std::string::npos) << r.out;
    EXPECT_NE(board.boot_env().get("bootargs").find("ubi.mtd=fs2"), std::string::npos);

    const auto chip = board.flash(6);
    for (size_t b = 0; b < payload.size() / peb; ++b) {
        const uint8_t *ec = &chip[b * peb];
        ASSERT_EQ(sim::fmt::be32(ec), sim::fmt::kEcMagic) << "block " << b;
        EXPECT_EQ(sim::fmt::be64(ec + 8), 8u) << "block " << b;
        EXPECT_EQ(sim::fmt::be32(ec + 60), sim::fmt::ubi_crc(ec, 60)) << "block " << b;
    }
    // The formerly erased block holds its header and nothing else.
    EXPECT_TRUE(sim::fmt::all_ff(&chip[4 * peb + 64], peb - 64));
    std::string log;
    EXPECT_TRUE(kernel_attaches(board, chip, &log)) << log;
}
