// What the recorder can start from, checked on bytes: the boot image the
// boot loader starts, the length the boot command reads, UBI for this
// flash, and what the boot lines say about UBI.
#include <gtest/gtest.h>

#include <cstring>

#include "bootfmt/bootfmt.h"
#include "bootfmt/payload.h"
#include "checksum/checksum.h"
#include "sim/boot_images.h"
#include "startable/startable.h"

namespace {

// A kernel image with its header changed by `edit` and its CRC made right.
std::vector<uint8_t> kernel_with(uint32_t data_size, void (*edit)(bootfmt::LegacyHeader &)) {
    // The header is decoded from the built image, changed in place and written back over the
    // image's first bytes, so each case differs from a good kernel only in the field `edit` sets.
    auto image = sim::make_kernel_image(data_size, 3);
    bootfmt::LegacyHeader h;
    (void)bootfmt::decode_legacy_header(image.data(), &h);
    edit(h);
    bootfmt::encode_legacy_header(h, image.data());
    return image;
}

// Builds an image tree of `total_size` zero bytes with the magic in its first four bytes and the
// same size, big-endian, in the next four. The check reads that size: image_tree(4096) cut to 4000
// bytes is refused as 4096 against 4000, and sizes below 40 are refused while 40 passes.
std::vector<uint8_t> image_tree(uint32_t total_size) {
    std::vector<uint8_t> tree(total_size, 0);
    bootfmt::put_be32(tree.data(), bootfmt::kFitMagic);
    bootfmt::put_be32(tree.data() + 4, total_size);
    return tree;
}

// Judges `bytes` as the copy named `copy`, booted by `bootcmd`; an empty result means accepted,
// anything else is the cause of the refusal.
std::string kernel_refusal(const std::vector<uint8_t> &bytes, const char *bootcmd = "", const char *copy = "ker2") {
    bootfmt::MemoryBytes memory(bytes.data(), bytes.size());
    return startable::check_kernel(memory, copy, bootcmd).cause();
}

}  // namespace

TEST(StartableKernel, WhatTheBootLoaderStartsAndWhatItRefuses) {
    // 5000 data bytes behind a 64-byte header: 5064 in all, the figure the cut case's refusal
    // names.
    auto good = sim::make_kernel_image(5000, 1);
    auto cut = good;
    // One byte short of the image's own length, so the data no longer fits the copy.
    cut.resize(good.size() - 1);
    auto bad_data = good;
    // Byte 100 lies past the 64-byte header, in the data, so only the data CRC fails.
    bad_data[100] ^= 0x10;
    auto bad_header = good;
    // Byte 40 lies inside the 64-byte header, so the refusal is about the header's own CRC.
    bad_header[40] ^= 1;
    auto with_tail = good;  // the payload's fill after the image is not read
    with_tail.resize(good.size() + 3000, 0x00);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"legacy kernel", good, ""},
        {"legacy kernel with fill after it", with_tail, ""},
        {"image tree", image_tree(4096), ""},
        {"random bytes", std::vector<uint8_t>(5000, 0x5A), "no boot image at its start (magic 0x5a5a5a5a"},
        {"erased copy", std::vector<uint8_t>(5000, 0xFF), "no boot image at its start (magic 0xffffffff"},
        {"header CRC", bad_header, "kernel image header CRC does not match"},
        {"data CRC", bad_data, "data CRC 0x"},
        {"data beyond the copy", cut, "the image is 5064 bytes, the copy holds 5063"},
        {"ramdisk", kernel_with(5000, [](bootfmt::LegacyHeader &h) { h.type = 3; }), "image type 3, not a kernel"},
        {"x86", kernel_with(5000, [](bootfmt::LegacyHeader &h) { h.arch = 3; }), "built for architecture 3, not ARM"},
        {"not Linux", kernel_with(5000, [](bootfmt::LegacyHeader &h) { h.os = 1; }), "operating system 1, not Linux"},
        {"tree longer than the copy", [] { auto t = image_tree(4096); t.resize(4000); return t; }(),
         "the image tree is 4096 bytes, the copy holds 4000"},
        {"tree shorter than its header", image_tree(8), "image tree of 8 bytes"},
        {"tree of its header alone", image_tree(40), ""},
        {"tree of 39 bytes", image_tree(39), "image tree of 39 bytes"},
    };
    // Refusals are matched by their beginning only, so a case can give the start of a cause whose
    // end holds computed values, such as the CRCs after "data CRC 0x".
    for (const auto &c : cases) {
        const std::string why = kernel_refusal(c.bytes);
        if (c.refusal.empty())
            EXPECT_EQ(why, "") << c.what;
        else
            EXPECT_EQ(why.compare(0, c.refusal.size(), c.refusal), 0) << c.what << ": " << why;
    }
}

// The boot loader reads LEN bytes of the copy ("nand read ADDR kerN LEN",
// hexadecimal with or without 0x); an image longer than that is cut short.
TEST(StartableKernel, TheBootCommandReadsTheImageWhole) {
    const auto image = sim::make_kernel_image(0x1000 - 64, 1);  // 0x1000 bytes in all
    // A read of 0xfff or fff bytes cuts the 0x1000-byte image short and refuses it, as does
    // read.e; a read with no length, a read of ker1 and a length held in a variable leave nothing
    // known to be cut from ker2.
    struct Case {
        const char *bootcmd;
        bool starts;
    } cases[] = {
        {"nand read 0x82000000 ker2 0x1000; bootm 0x82000000", true},
        {"nand read 0x82000000 ker2 0xfff; bootm 0x82000000", false},
        {"nand read 0x82000000 ker2 fff; bootm 0x82000000", false},
        {"nand read 0x82000000 ker2 1000;bootm 0x82000000", true},
        {"nand read.e 0x82000000 ker2 0x800; bootm", false},
        {"nand read 0x82000000 ker2; bootm 0x82000000", true},         // the whole partition
        {"nand read 0x82000000 ker1 0x800; bootm 0x82000000", true},   // another copy
        {"setenv x 1; nand read 0x82000000 ker2 0x800", false},
        {"nand read 0x82000000 ker2 ${kernel_size}; bootm", true},    // a length it cannot know
        {"", true},
    };
    // Every refused case must name, in hexadecimal, the length the boot command reads.
    for (const auto &c : cases) {
        const std::string why = kernel_refusal(image, c.bootcmd);
        EXPECT_EQ(why.empty(), c.starts) << c.bootcmd << ": " << why;
        if (!c.starts) {
            EXPECT_TRUE(why.find("bootcmd reads 0x") != std::string::npos) << why;
        }
    }
    // boot_read_length picks out the LEN of the read that names the given copy; here it finds one
    // and stores 0x600000.
    uint64_t length = 0;
    ASSERT_TRUE(startable::boot_read_length("nand read 0x82000000 ker1 0x600000; bootm", "ker1", &length));
    EXPECT_EQ(length, 0x600000u);
    // The full message for a short read: the image's size against the bytes read and the copy
    // read.
    EXPECT_EQ(kernel_refusal(image, "nand read 0x82000000 ker2 0xfff"),
              "the image is 0x1000 bytes, bootcmd reads 0xfff of ker2");
}

namespace {

// The flash the UBI checks judge against: 128 KiB erase blocks, 2048-byte pages and VID headers at
// 512, in the field order spec_for uses.
const startable::UbiGeometry kFlash = {128 * 1024, 2048, 512};

// Judges `bytes` as a UBI image to be written to flash of geometry `geo`; empty means accepted.
std::string ubi_refusal(const std::vector<uint8_t> &bytes, const startable::UbiGeometry &geo = kFlash) {
    bootfmt::MemoryBytes memory(bytes.data(), bytes.size());
    return startable::check_ubi_payload(memory, geo).cause();
}

// Judges `bytes` as a copy already on flash that must also hold the root volume `volume`, given by
// name or as "#N".
std::string copy_refusal(const std::vector<uint8_t> &bytes, const std::string &volume = "rootfs") {
    bootfmt::MemoryBytes memory(bytes.data(), bytes.size());
    return startable::check_ubi_copy(memory, kFlash, volume).cause();
}

// Only the erase-block size, page size and VID header offset are set; every other field keeps the
// spec's default.
sim::UbiSpec spec_for(uint32_t peb, uint32_t page, uint32_t vid) {
    sim::UbiSpec shape;
    shape.peb_size = peb;
    shape.page_size = page;
    shape.vid_hdr_offset = vid;
    return shape;
}

}  // namespace

TEST(StartableUbi, UbiForThisFlashAndWhatIsMadeForAnother) {
    const auto good = sim::make_ubi_image(spec_for(128 * 1024, 2048, 512));
    ASSERT_FALSE(good.empty());
    auto with_erased_tail = good;
    // Three whole erased blocks after the image are accepted.
    with_erased_tail.resize(good.size() + 3 * 128 * 1024, 0xFF);
    auto cut = good;  // the erased end of the last block left out
    cut.resize(good.size() - 60000);
    auto bad_crc = good;
    // Byte 9 of block 3 lies in its erase-counter header, whose CRC then fails; the payload check
    // refuses this, where the copy check below accepts like damage.
    bad_crc[3 * 128 * 1024 + 9] ^= 1;
    auto other_seq = good;
    {
        bootfmt::EcHeader ec;
        // Block 2's erase-counter header rewritten with bit 0x10 of its image sequence number
        // flipped: 0x5eed0001 becomes 0x5eed0011, the two numbers the refusal names.
        bootfmt::decode_ec_header(&other_seq[2 * 128 * 1024], &ec, nullptr);
        ec.image_seq ^= 0x10;
        bootfmt::encode_ec_header(ec, &other_seq[2 * 128 * 1024]);
    }
    const size_t peb = 128 * 1024;
    auto erased_block_first = std::vector<uint8_t>(peb, 0xFF);  // UBI formats an erased block
    // The whole good image follows one erased block, so each UBI block sits one erase block later.
    erased_block_first.insert(erased_block_first.end(), good.begin(), good.end());
    auto erased_block_between = good;
    // Block 3 made wholly erased, which the check accepts between other blocks.
    std::fill(erased_block_between.begin() + 3 * peb, erased_block_between.begin() + 4 * peb, 0xFF);
    auto header_wiped = good;  // its data left: UBI would have to erase it first
    std::fill(header_wiped.begin() + 3 * peb, header_wiped.begin() + 3 * peb + 64, 0xFF);
    auto vid_wiped = good;  // a free block UBI would write into unerased
    // Bytes 512 to 575 of block 3 are its VID header at this flash's offset; the data after it
    // stays.
    std::fill(vid_wiped.begin() + 3 * peb + 512, vid_wiped.begin() + 3 * peb + 576, 0xFF);
    auto table_differs = good;
    // Block 1 holds a volume table copy at its data offset, 2048; byte 20 falls in record 0, whose
    // CRC then fails.
    table_differs[peb + 2048 + 20] ^= 1;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string refusal;
        // Cases without a fourth value judge against kFlash; the others judge an image against
        // another flash's geometry.
        startable::UbiGeometry geo = kFlash;
    } cases[] = {
        {"made for this flash", good, ""},
        {"erased blocks after it", with_erased_tail, ""},
        {"its erased end left out", cut, ""},
        {"an erased block before it", erased_block_first, ""},
        {"an erased block between", erased_block_between, ""},
        {"a header wiped over its data", header_wiped, "block 3: no erase-counter header, and not erased"},
        {"a VID header wiped over its data", vid_wiped, "block 3: no VID header, but data"},
        {"a damaged volume table copy", table_differs,
         "block 1: volume table record 0: volume table record CRC does not match"},
        {"VID header at 2048 (no sub-pages)", sim::make_ubi_image(spec_for(128 * 1024, 2048, 2048)),
         "block 0: VID header offset 2048, the kernel reads it at 512 on this flash"},
        {"this flash without sub-pages", good, "block 0: VID header offset 512, the kernel reads it at 2048 on this flash",
         {128 * 1024, 2048, 2048}},
        {"ubi.mtd names the offset", sim::make_ubi_image(spec_for(128 * 1024, 2048, 1024)), "",
         {128 * 1024, 2048, 1024}},
        {"4 KiB pages", sim::make_ubi_image(spec_for(128 * 1024, 4096, 512)),
         "block 0: data offset 4096, the kernel expects 2048 with 2048-byte pages"},
        {"64 KiB erase blocks", sim::make_ubi_image(spec_for(64 * 1024, 2048, 512)),
         "block 0: another erase-counter header at 0x10000: the image was made for smaller erase blocks than the "
         "128 KiB of this flash"},
        {"256 KiB erase blocks", sim::make_ubi_image(spec_for(256 * 1024, 2048, 512)),
         "the erase-counter headers stand 256 KiB apart: the image was made for larger erase blocks than the 128 KiB "
         "of this flash"},
        {"a damaged header", bad_crc, "block 3: erase-counter header CRC does not match"},
        {"two image sequence numbers", other_seq, "block 2: image sequence number 0x5eed0011, block 0 has 0x5eed0001"},
        {"random bytes", std::vector<uint8_t>(300000, 0x33), "block 0: no erase-counter header magic"},
        {"an erased copy", std::vector<uint8_t>(300000, 0xFF), "no erase-counter header in any block: not a UBI image"},
        {"a kernel", sim::make_kernel_image(300000), "block 0: no erase-counter header magic"},
    };
    // Unlike the kernel test, the whole refusal must match.
    for (const auto &c : cases) {
        EXPECT_EQ(ubi_refusal(c.bytes, c.geo), c.refusal) << c.what;
    }
}

// A copy UBI has used for months: blocks in any order, erased and damaged
// headers anywhere, a stale copy of a block, a volume that grew. Only what
// makes the kernel's attach or the mount of the root fail refuses it.
TEST(StartableUbi, ACopyOnFlashIsJudgedByWhatTheKernelAttaches) {
    const size_t peb = 128 * 1024;
    sim::UbiSpec shape = spec_for(peb, 2048, 512);
    shape.volume_lebs = 6;
    const auto fresh = sim::make_ubi_image(shape);
    // Copies erase block `b` out of `image`; put below writes such a block back at position `b`,
    // so blocks can be moved about.
    auto block = [&](const std::vector<uint8_t> &image, size_t b) {
        return std::vector<uint8_t>(image.begin() + b * peb, image.begin() + (b + 1) * peb);
    };
    auto put = [&](std::vector<uint8_t> &image, size_t b, const std::vector<uint8_t> &bytes) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + b * peb);
    };
    // Blocks moved about (the layout volume's first block too), an erased
    // one in between, and a header torn by a power cut in an erase.
    auto used = fresh;
    used.resize(fresh.size() + 2 * peb, 0xFF);
    // Kept aside before `used` changes, since blocks 0 and 4 are overwritten next.
    const auto layout0 = block(fresh, 0), data2 = block(fresh, 4);
    // Block 5's content goes to 0, block 0's to 5, block 4 is erased and its former content lands
    // on 8, among the two erased blocks appended.
    put(used, 0, block(fresh, 5));
    put(used, 5, layout0);
    put(used, 4, std::vector<uint8_t>(peb, 0xFF));
    put(used, 8, data2);
    // The copy stays accepted with this damage, though the payload check refuses the same kind of
    // damage in a fresh image.
    used[6 * peb + 9] ^= 1;  // the EC header of a data block
    auto other_offset = used;
    // Bytes 16 to 19 of the erase-counter header hold the VID header offset big-endian; 0x200 with
    // bit 0x02 of its last byte flipped is 0x202, 514.
    other_offset[2 * peb + 19] ^= 0x02;  // VID headers at 514, its CRC made right
    {
        // The header's CRC covers its first 60 bytes and is stored big-endian in its last four, at
        // 60.
        std::vector<uint8_t> h(other_offset.begin() + 2 * peb, other_offset.begin() + 2 * peb + 64);
        bootfmt::put_be32(&other_offset[2 * peb + 60], bootfmt::ubi_crc(h.data(), 60));
    }
    // The layout volume's first block written anew elsewhere (a higher
    // sequence number); the old copy, damaged, not yet erased, and the
    // second table copy damaged too: the kernel reads the newest.
    auto stale_layout = used;
    {
        std::vector<uint8_t> newer = layout0;
        // Byte 40 of the VID header, itself at 512, takes the 64-bit value 100; the VID header's
        // CRC over its first 60 bytes is then stored again at 60.
        bootfmt::put_be64(&newer[512 + 40], 100);
        bootfmt::put_be32(&newer[512 + 60], bootfmt::ubi_crc(&newer[512], 60));
        put(stale_layout, 5, newer);
        std::vector<uint8_t> older = layout0;
        // The older copy's volume table, at 2048, is damaged before it lands on block 9; block 1's
        // table is damaged likewise, so only block 5's copy still holds.
        older[2048 + 3] ^= 1;
        put(stale_layout, 9, older);
        stale_layout[1 * peb + 2048 + 3] ^= 1;
    }
    auto tables_damaged = used;
    // Blocks 5 and 1, the two table copies in `used`, damaged at the same byte, so no intact table
    // copy is left.
    tables_damaged[5 * peb + 2048 + 3] ^= 1;
    tables_damaged[1 * peb + 2048 + 3] ^= 1;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string refusal;
        std::string volume = "rootfs";
    } cases[] = {
        {"fresh", fresh, ""},
        {"after months of use", used, ""},
        {"root volume by number", used, "", "#0"},
        {"a stale copy of a layout block", stale_layout, ""},
        {"another root volume", used, "the volume table names no volume \"system\", the root the boot lines name",
         "system"},
        {"a header naming another offset", other_offset,
         "block 2: VID header offset 514, the kernel reads it at 512 on this flash"},
        {"both volume tables damaged", tables_damaged, "no copy of the volume table holds"},
        {"erased", std::vector<uint8_t>(4 * peb, 0xFF), "no erase-counter header in any block: not a UBI image"},
        {"a kernel", sim::make_kernel_image(300000), "block 0: no erase-counter header magic"},
    };
    // Each copy must be accepted with an empty cause or refused with exactly the given one.
    for (const auto &c : cases) EXPECT_EQ(copy_refusal(c.bytes, c.volume), c.refusal) << c.what;
}

TEST(StartableUbi, WhatTheBootLinesSayAboutUbi) {
    // The VID header offset ubi.mtd gives for the copy, named as `copy` or as MTD device number
    // `mtd`; 0 when no entry names it.
    struct OffsetCase {
        const char *bootargs, *copy;
        int mtd;
        uint32_t offset;
    } offsets[] = {
        {"console=ttyAMA0 ubi.mtd=fs2 root=ubi0:rootfs", "fs2", 6, 0},
        {"ubi.mtd=fs2,2048 root=ubi0:rootfs", "fs2", 6, 2048},
        {"ubi.mtd=fs1,2048 ubi.mtd=fs2,4KiB", "fs2", 6, 4096},
        {"ubi.mtd=6,0x400", "fs2", 6, 1024},
        {"ubi.mtd=/dev/mtd6,512,20", "fs2", 6, 512},
        {"ubi.mtd=fs1,2048", "fs2", 6, 0},
        {"xubi.mtd=fs2,2048", "fs2", 6, 0},
    };
    // Entries name the device by partition name, by number or by /dev/mtdN; the offset is read as
    // decimal, 0x hexadecimal or with a KiB suffix, a third value is ignored, an entry for another
    // device gives 0, and xubi.mtd is not taken for ubi.mtd.
    for (const auto &c : offsets) EXPECT_EQ(startable::ubi_mtd_offset(c.bootargs, c.copy, c.mtd), c.offset) << c.bootargs;
    // boots_from_ubi holds for a ubi.mtd parameter, not for one inside a longer name nor for an
    // NFS root.
    EXPECT_TRUE(startable::boots_from_ubi("mem=1024M ubi.mtd=fs1 root=ubi0:rootfs"));
    EXPECT_FALSE(startable::boots_from_ubi("root=/dev/nfs nfsroot=1.2.3.4:/x"));
    EXPECT_FALSE(startable::boots_from_ubi("xubi.mtd=fs1"));
    // The root volume is read after ':' or '!', as "#N" for the ubiX_N form, and as empty for a
    // root that is not UBI or for no root; nfsroot= is not read as root=.
    struct RootCase {
        const char *bootargs, *volume;
    } roots[] = {
        {"ubi.mtd=fs1 root=ubi0:rootfs rw", "rootfs"}, {"root=ubi:system", "system"}, {"root=ubi0!rootfs", "rootfs"},
        {"root=ubi0_1", "#1"},  {"root=/dev/mtdblock6", ""},  {"nfsroot=ubi0:x root=ubi1:y", "y"},
        {"ubi.mtd=fs1", ""},
    };
    for (const auto &c : roots) EXPECT_EQ(startable::root_volume(c.bootargs), c.volume) << c.bootargs;
    // mtd_number reads N from /dev/mtdN and gives -1 when no number follows or anything trails it.
    EXPECT_EQ(startable::mtd_number("/dev/mtd6"), 6);
    EXPECT_EQ(startable::mtd_number("/dev/"), -1);
    EXPECT_EQ(startable::mtd_number("/dev/mtd6x"), -1);
}
