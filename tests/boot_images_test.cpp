// The image generator: what it makes must decode as the boot loader and the
// kernel read it, for every geometry the tests and the stages ask for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "bootfmt/bootfmt.h"
#include "checksum/checksum.h"
#include "sim/boot_images.h"

namespace {

// The sizes run from a header with no payload at all to an odd length that is a multiple of
// neither 4 nor a page, so both the header's own check and the payload CRC are exercised on each
// shape.
TEST(BootImages, KernelImageDecodesWithBothCrcs) {
    for (uint32_t size : {0u, 1u, 4096u, 300001u}) {
        SCOPED_TRACE(size);
        // The second argument is the seed that fills the payload; the last two checks below show
        // it alone decides the bytes.
        auto image = sim::make_kernel_image(size, 7);
        // The image is exactly header plus payload, with no padding, so a 300001-byte payload
        // gives a file of kLegacyHeaderSize + 300001 bytes.
        ASSERT_EQ(image.size(), bootfmt::kLegacyHeaderSize + size);
        bootfmt::LegacyHeader h;
        const status::Status decoded = bootfmt::decode_legacy_header(image.data(), &h);
        ASSERT_TRUE(decoded.ok()) << decoded.cause();
        EXPECT_EQ(h.data_size, size);
        EXPECT_EQ(h.os, bootfmt::kOsLinux);
        EXPECT_EQ(h.arch, bootfmt::kArchArm);
        EXPECT_EQ(h.type, bootfmt::kTypeKernel);
        // The data CRC is recomputed here with crc32 over the payload bytes only, starting from 0,
        // and must equal what the generator stored in the header.
        EXPECT_EQ(h.data_crc, crc32(0, image.data() + bootfmt::kLegacyHeaderSize, size));
    }
    // Equal seeds must give identical images and different seeds different ones; the boardsim
    // comparison further down depends on this.
    EXPECT_EQ(sim::make_kernel_image(1000, 3), sim::make_kernel_image(1000, 3));
    EXPECT_NE(sim::make_kernel_image(1000, 3), sim::make_kernel_image(1000, 4));
}

// Every block as the kernel's scan reads it: the EC header naming the
// shape's offsets and sequence number, the VID header where it says, the
// layout volume's two identical tables naming the one volume, and that
// volume's blocks numbered in order.
void expect_ubi_image(const sim::UbiSpec &shape, const std::vector<uint8_t> &image) {
    // As the format tests show, a VID header at 512 on 2048-byte pages puts the data at 2048,
    // while one at 2048 puts it at 4096.
    const uint32_t data_offset = bootfmt::data_offset_for(shape.vid_hdr_offset, shape.page_size);
    // Physical blocks 0 and 1 hold the two copies of the layout volume, followed by one block per
    // logical block of the volume; 4 LEBs make 6 blocks.
    const uint32_t pebs = 2 + shape.volume_lebs;
    ASSERT_EQ(image.size(), size_t(pebs) * shape.peb_size);
    // This holds block 0's table, so block 1's copy can be compared with it byte for byte.
    std::vector<uint8_t> first_table;
    for (uint32_t peb = 0; peb < pebs; ++peb) {
        SCOPED_TRACE(peb);
        const uint8_t *block = image.data() + size_t(peb) * shape.peb_size;
        bootfmt::EcHeader ec;
        std::string why;
        ASSERT_EQ(bootfmt::decode_ec_header(block, &ec, &why), bootfmt::Header::Valid) << why;
        EXPECT_EQ(ec.vid_hdr_offset, shape.vid_hdr_offset);
        EXPECT_EQ(ec.data_offset, data_offset);
        EXPECT_EQ(ec.image_seq, shape.image_seq);
        EXPECT_EQ(ec.erase_count, shape.erase_count);
        // Everything between the 64-byte EC header and the VID header must read as erased; with
        // the VID header at 512 that is 448 bytes of 0xFF.
        EXPECT_TRUE(bootfmt::all_erased(block + 64, shape.vid_hdr_offset - 64));
        bootfmt::VidHeader vid;
        ASSERT_EQ(bootfmt::decode_vid_header(block + shape.vid_hdr_offset, &vid, &why), bootfmt::Header::Valid)
            << why;
        EXPECT_EQ(vid.vol_type, bootfmt::kVolumeDynamic);
        if (peb < 2) {
            EXPECT_EQ(vid.vol_id, bootfmt::kLayoutVolumeId);
            EXPECT_EQ(vid.compat, bootfmt::kLayoutVolumeCompat);
            EXPECT_EQ(vid.lnum, peb);
            // The slot count comes from the data space left in the block, so both copies are
            // compared over the same length the kernel would read.
            const int slots = bootfmt::vtbl_records(shape.peb_size - data_offset);
            std::vector<uint8_t> table(block + data_offset,
                                       block + data_offset + size_t(slots) * bootfmt::kVtblRecordSize);
            if (peb == 0) first_table = table;
            else EXPECT_EQ(table, first_table);
            // Every slot must decode cleanly, used or not, so empty records still have to carry a
            // valid record check.
            for (int i = 0; i < slots; ++i) {
                bootfmt::VtblRecord r;
                const status::Status decoded =
                    bootfmt::decode_vtbl_record(table.data() + i * bootfmt::kVtblRecordSize, &r);
                ASSERT_TRUE(decoded.ok()) << i << ": " << decoded.cause();
                if (i == 0) {
                    EXPECT_EQ(r.reserved_pebs, shape.volume_lebs);
                    EXPECT_EQ(std::string(r.name), shape.volume);
                    EXPECT_EQ(r.vol_type, bootfmt::kVolumeDynamic);
                    EXPECT_EQ(r.flags, bootfmt::kVolumeAutoResize);
                } else {
                    EXPECT_FALSE(r.used()) << i;
                }
            }
        } else {
            // Data blocks belong to volume 0 and are numbered from the third block on; for
            // example, block 5 holds logical block 3.
            EXPECT_EQ(vid.vol_id, 0u);
            EXPECT_EQ(vid.lnum, peb - 2);
            // Free space at the end of a block stays erased.
            EXPECT_EQ(block[shape.peb_size - 1], 0xFF);
        }
    }
}

TEST(BootImages, UbiImageDecodesForEachGeometry) {
    struct Case {
        uint32_t peb, page, vid, lebs;
        const char *volume;
    } cases[] = {
        {128 * 1024, 2048, 512, 4, "rootfs"},   // 2 KiB-page SLC with sub-pages
        {128 * 1024, 2048, 2048, 3, "rootfs"},  // the same chip with hardware ECC
        {16 * 1024, 512, 256, 6, "root"},       // small-page NAND
        {256 * 1024, 4096, 4096, 1, "a-much-longer-volume-name"},
    };
    for (const Case &c : cases) {
        // The first two cases differ only in the VID header offset, so tracing on it names the
        // failing case.
        SCOPED_TRACE(c.vid);
        sim::UbiSpec shape;
        shape.peb_size = c.peb;
        shape.page_size = c.page;
        shape.vid_hdr_offset = c.vid;
        shape.volume_lebs = c.lebs;
        shape.volume = c.volume;
        // Both values are derived from the LEB count so that no two cases share them; 4 LEBs give
        // sequence 0x1238 and erase count 40.
        shape.image_seq = 0x1234 + c.lebs;
        shape.erase_count = c.lebs * 10;
        expect_ubi_image(shape, sim::make_ubi_image(shape));
    }
}

// Each refusal starts from a default shape with one field spoiled, and it shows up as an empty
// image rather than as an error.
TEST(BootImages, UbiImageRefusesSizesNoImageFits) {
    sim::UbiSpec shape;
    shape.page_size = 3000;  // not a divisor of the erase block
    EXPECT_TRUE(sim::make_ubi_image(shape).empty());
    // The shape is reset so the page-size fault from the previous step does not carry over.
    shape = {};
    // At 32 the VID header would overlap the 64-byte EC header.
    shape.vid_hdr_offset = 32;  // inside the EC header
    EXPECT_TRUE(sim::make_ubi_image(shape).empty());
    shape = {};
    shape.volume = "";
    EXPECT_TRUE(sim::make_ubi_image(shape).empty());
}

// The whole file is read as raw bytes; a missing or unreadable file yields an empty vector, which
// then fails the comparison.
std::vector<uint8_t> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(BootImages, BoardsimMakesTheSameImages) {
    // mkdtemp fills in the XXXXXX in place and returns null when it fails.
    char dir[] = "/tmp/bootimgXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string kernel = std::string(dir) + "/k", ubi = std::string(dir) + "/u";
    const std::string boardsim = BOARDSIM_PATH;
    ASSERT_EQ(system((boardsim + " mkimage kernel " + kernel + " --size 5000 --seed 9").c_str()), 0);
    EXPECT_EQ(slurp(kernel), sim::make_kernel_image(5000, 9));
    ASSERT_EQ(system((boardsim + " mkimage ubi " + ubi +
                      " --peb 65536 --page 2048 --vid-offset 2048 --lebs 2 --volume fs --seed 5 --image-seq 77")
                         .c_str()),
              0);
    // The page size is left at the shape's default, so this comparison holds only while that
    // default matches the --page 2048 given to boardsim.
    sim::UbiSpec shape;
    shape.peb_size = 65536;
    shape.vid_hdr_offset = 2048;
    shape.volume_lebs = 2;
    shape.volume = "fs";
    shape.seed = 5;
    shape.image_seq = 77;
    EXPECT_EQ(slurp(ubi), sim::make_ubi_image(shape));
    // Sizes no image fits, and words that are no number, are refused.
    EXPECT_NE(system((boardsim + " mkimage ubi " + ubi + " --page 3000 2>/dev/null").c_str()), 0);
    EXPECT_NE(system((boardsim + " mkimage kernel " + kernel + " --size ten 2>/dev/null").c_str()), 0);
    // The cleanup's exit status is ignored.
    system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
