// The simulated kernel's UBI: an attach must refuse what the recorder's
// kernel refuses and accept what it accepts, or the checks before a switch
// are tested against the wrong judge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <mtd/ubi-user.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "bootfmt/bootfmt.h"
#include "platform/os.h"
#include "sim/boot_images.h"
#include "tests/test_board.h"

using platform::os;

namespace {

constexpr int kFs1 = 5, kFs2 = 6;
constexpr uint32_t kPeb = 0x20000;

// Attaches MTD `mtd` through /dev/ubi_ctrl as the product does (a zeroed
// request, the device number chosen by the kernel): the device number, or
// -errno.
int attach(int mtd, int32_t vid_hdr_offset = 0) {
    int ctrl = os().open("/dev/ubi_ctrl", O_RDWR, 0);
    if (ctrl < 0) return -errno;
    ubi_attach_req req;
    memset(&req, 0, sizeof req);
    req.ubi_num = UBI_DEV_NUM_AUTO;
    req.mtd_num = mtd;
    req.vid_hdr_offset = vid_hdr_offset;
    int rc = os().ioctl(ctrl, UBI_IOCATT, &req);
    int err = errno;
    os().close(ctrl);
    return rc == 0 ? req.ubi_num : -err;
}

int detach(int32_t num) {
    int ctrl = os().open("/dev/ubi_ctrl", O_RDWR, 0);
    if (ctrl < 0) return -errno;
    int rc = os().ioctl(ctrl, UBI_IOCDET, &num);
    int err = errno;
    os().close(ctrl);
    return rc == 0 ? 0 : -err;
}

std::vector<uint8_t> image(std::function<void(sim::UbiSpec &)> change = nullptr) {
    sim::UbiSpec shape;
    if (change) change(shape);
    return sim::make_ubi_image(shape);
}

// Re-encodes the EC header of block `peb` after `change`.
void edit_ec(std::vector<uint8_t> &img, uint32_t peb, std::function<void(bootfmt::EcHeader &)> change) {
    bootfmt::EcHeader ec;
    std::string why;
    ASSERT_EQ(bootfmt::decode_ec_header(img.data() + peb * kPeb, &ec, &why), bootfmt::Header::Valid);
    change(ec);
    bootfmt::encode_ec_header(ec, img.data() + peb * kPeb);
}

}  // namespace

TEST(SimUbi, FactoryCopyOneAttachesWithItsRootVolume) {
    TestBoard board;
    EXPECT_EQ(board.read_file("/sys/class/mtd/mtd5/subpagesize"), "512\n");
    int num = attach(kFs1);
    ASSERT_EQ(num, 0);
    EXPECT_EQ(board.read_file("/sys/class/ubi/ubi0/mtd_num"), "5\n");
    EXPECT_EQ(board.read_file("/sys/class/ubi/ubi0_0/name"), "rootfs\n");
    // The auto-resize volume takes what the reserves leave (the layout
    // volume's 2 blocks, 1 each for wear-levelling and the block map, 2 for
    // bad blocks of the 56-block chip).
    EXPECT_EQ(board.read_file("/sys/class/ubi/ubi0_0/reserved_ebs"), "10\n");
    EXPECT_EQ(attach(kFs1), -EEXIST);
    // The next attach gets the next number; an erased partition attaches
    // with no volumes, as the kernel formats it.
    EXPECT_EQ(attach(kFs2), 1);
    EXPECT_FALSE(board.exists("/sys/class/ubi/ubi1_0"));
    EXPECT_EQ(detach(0), 0);
    EXPECT_FALSE(board.exists("/sys/class/ubi/ubi0"));
    EXPECT_FALSE(board.exists("/sys/class/ubi/ubi0_0"));
    EXPECT_EQ(detach(0), -EINVAL);
    // A device left attached is still attached in the next run.
    board.reboot();
    EXPECT_EQ(board.read_file("/sys/class/ubi/ubi1/mtd_num"), "6\n");
    EXPECT_EQ(attach(kFs2), -EEXIST);
}

TEST(SimUbi, AttachAnswersAsTheKernelForEachImage) {
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> make;
        int expect;  // 0 attached, else -errno
        const char *log;
    } cases[] = {
        {"made for hardware-ECC pages", [] { return image([](sim::UbiSpec &s) { s.vid_hdr_offset = 2048; }); },
         -EINVAL, "bad VID header offset 2048, expected 512"},
        {"two image sequence numbers",
         [] {
             auto img = image();
             edit_ec(img, 3, [](bootfmt::EcHeader &ec) { ec.image_seq = 77; });
             return img;
         },
         -EINVAL, "bad image sequence number 77 in PEB 3"},
        {"both volume-table copies damaged",
         [] {
             auto img = image();
             img[0 * kPeb + 2048 + 5] ^= 0xFF;
             img[1 * kPeb + 2048 + 5] ^= 0xFF;
             return img;
         },
         -EINVAL, "both volume tables are corrupted"},
        {"one volume-table copy damaged",
         [] {
             auto img = image();
             img[1 * kPeb + 2048 + 5] ^= 0xFF;
             return img;
         },
         0, "volume table copy #2 is corrupted"},
        {"no layout volume",
         [] {
             auto img = image();
             return std::vector<uint8_t>(img.begin() + 2 * kPeb, img.end());
         },
         -EINVAL, "the layout volume was not found"},
        {"a payload that is not UBI", [] { return random_bytes(4 * kPeb, 3); }, -EINVAL,
         "the layout volume was not found"},
        {"a damaged EC header CRC is a block to erase",
         [] {
             auto img = image();
             img[3 * kPeb + 10] ^= 1;
             return img;
         },
         0, "valid VID header but corrupted EC header at PEB 3"},
        {"more blocks than the partition keeps",
         [] { return image([](sim::UbiSpec &s) { s.volume_lebs = 15; }); }, -ENOSPC, "not enough PEBs"},
        {"no room for the reserves", [] { return image([](sim::UbiSpec &s) { s.volume_lebs = 13; }); }, -ENOSPC,
         "no enough physical eraseblocks (0, need 1)"},
        {"volume's blocks + 4 = the partition's blocks",
         [] { return image([](sim::UbiSpec &s) { s.volume_lebs = 12; }); }, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBoard board;
        std::vector<uint8_t> erased(0x200000, 0xFF);
        board.write_flash(kFs2, erased);
        board.write_flash(kFs2, c.make());
        EXPECT_EQ(attach(kFs2), c.expect);
        const std::string log = read_host_file(board.dir() + "/kernel.log");
        EXPECT_TRUE(has(log, c.log)) << log;
        EXPECT_EQ(board.exists("/sys/class/ubi/ubi0_0"), c.expect == 0);
    }
}

TEST(SimUbi, SubPageSizeFollowsTheController) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> conf;
        uint32_t page;
        const char *subpage;
    } cases[] = {
        {{}, 2048, "512\n"},
        {{{"NAND_HW_ECC", "1"}}, 2048, "2048\n"},
        {{{"NAND_SUBPAGE", "1024"}}, 2048, "1024\n"},
        {{}, 512, "512\n"},
    };
    for (const Case &c : cases) {
        sim::InitOptions o;
        o.conf = c.conf;
        o.nand_page = c.page;
        o.nand_oob = c.page / 32;
        TestBoard board(o);
        SCOPED_TRACE(c.subpage);
        EXPECT_EQ(board.read_file("/sys/class/mtd/mtd6/subpagesize"), c.subpage);
        // The factory's copy is made for this flash and attaches.
        EXPECT_EQ(attach(kFs1), 0) << read_host_file(board.dir() + "/kernel.log");
    }
    // An image made for sub-pages does not attach where a page is the unit,
    // unless the attach names the image's offset.
    sim::InitOptions o;
    o.conf = {{"NAND_HW_ECC", "1"}};
    TestBoard board(o);
    board.write_flash(kFs2, image());
    EXPECT_EQ(attach(kFs2), -EINVAL);
    EXPECT_EQ(attach(kFs2, 512), 0);
}

TEST(SimUbi, AVolumeTablePageTheControllerCannotCorrectCountsAsADamagedCopy) {
    // A page of the first table programmed a second time: its hardware ECC
    // matches nothing, so UBI's read fails and it takes the second copy.
    sim::InitOptions o;
    o.conf = {{"NAND_HW_ECC", "1"}};
    TestBoard board(o);
    int fd = os().open("/dev/mtd5", O_RDWR, 0);
    std::vector<uint8_t> page(2048);
    ASSERT_EQ(os().pread(fd, page.data(), page.size(), 4096), 2048);
    ASSERT_EQ(os().pwrite(fd, page.data(), page.size(), 4096), 2048);
    os().close(fd);
    EXPECT_EQ(attach(kFs1), 0);
    EXPECT_TRUE(has(read_host_file(board.dir() + "/kernel.log"), "volume table copy #1 is corrupted"));
}

TEST(SimUbi, BadBlocksAreSkipped) {
    sim::InitOptions o;
    o.conf = {{"BAD_BLOCKS", "mtd5:1"}};
    TestBoard board(o);
    // The factory wrote around the bad block; the attach skips it.
    EXPECT_EQ(attach(kFs1), 0);
    EXPECT_EQ(board.read_file("/sys/class/ubi/ubi0/bad_peb_count"), "1\n");
}

TEST(SimUbi, KernelWithoutUbiAndBusyDevices) {
    {
        sim::InitOptions o;
        o.conf = {{"UBI", "0"}};
        TestBoard board(o);
        EXPECT_EQ(attach(kFs1), -ENOENT);
        struct stat st;
        EXPECT_NE(os().stat("/dev/ubi_ctrl", &st), 0);
        EXPECT_FALSE(board.exists("/sys/class/ubi"));
    }
    {
        // The running system's root file system: attached at boot, held.
        sim::InitOptions o;
        o.conf = {{"UBI_ATTACHED", "mtd5"}};
        TestBoard board(o);
        EXPECT_EQ(board.read_file("/sys/class/ubi/ubi0/mtd_num"), "5\n");
        EXPECT_EQ(board.read_file("/sys/class/ubi/ubi0_0/name"), "rootfs\n");
        EXPECT_EQ(attach(kFs1), -EEXIST);
        EXPECT_EQ(detach(0), -EBUSY);
        EXPECT_EQ(attach(kFs2), 1);
        EXPECT_EQ(detach(1), 0);
    }
    {
        sim::InitOptions o;
        o.conf = {{"UBI_DETACH_FAIL", "1"}};
        TestBoard board(o);
        EXPECT_EQ(attach(kFs1), 0);
        EXPECT_EQ(detach(0), -EBUSY);
        EXPECT_TRUE(board.exists("/sys/class/ubi/ubi0_0"));
    }
}

TEST(SimUbi, FactoryCopyOneIsABootableKernel) {
    TestBoard board;
    auto ker1 = board.flash(3);
    bootfmt::LegacyHeader h;
    const status::Status decoded = bootfmt::decode_legacy_header(ker1.data(), &h);
    ASSERT_TRUE(decoded.ok()) << decoded.cause();
    EXPECT_EQ(h.data_size + 64, 0x80000u);  // the size its record gives
    // Copy 2 is erased.
    auto ker2 = board.flash(4), fs2 = board.flash(6);
    EXPECT_TRUE(bootfmt::all_erased(ker2.data(), ker2.size()));
    EXPECT_TRUE(bootfmt::all_erased(fs2.data(), fs2.size()));
}
