// The boot chain's on-flash formats: what the checks before a switch and
// the UBI-aware writer decode must be what the boot loader and the kernel
// accept, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "bootfmt/bootfmt.h"
#include "bootfmt/payload.h"
#include "sim/boot_images.h"

using namespace bootfmt;

// "123456789" is the standard CRC-32 check input, with result 0xCBF43926; ubi_crc leaves out the
// final inversion, so it must return that value XOR 0xFFFFFFFF.
TEST(BootFormats, UbiCrcIsTheUninvertedCrc32) {
    const char text[] = "123456789";
    EXPECT_EQ(ubi_crc(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u ^ 0xFFFFFFFFu);
}

TEST(BootFormats, LegacyHeaderRoundTripAndDamage) {
    LegacyHeader h;
    h.data_size = 1234;
    h.data_crc = 0xDEADBEEF;
    strcpy(h.name, "Linux");
    uint8_t bytes[kLegacyHeaderSize];
    encode_legacy_header(h, bytes);
    LegacyHeader back;
    ASSERT_TRUE(decode_legacy_header(bytes, &back).ok());
    EXPECT_EQ(back.data_size, 1234u);
    EXPECT_EQ(back.data_crc, 0xDEADBEEFu);
    EXPECT_STREQ(back.name, "Linux");
    // Flipping one bit inside the header must be reported as a CRC failure.
    bytes[40] ^= 1;
    EXPECT_NE(decode_legacy_header(bytes, &back).cause().find("CRC"), std::string::npos);
    // Zeroing the first byte must also fail the decode, whatever cause is given.
    bytes[0] = 0;
    EXPECT_FALSE(decode_legacy_header(bytes, &back).ok());
}

TEST(BootFormats, EraseCounterHeaderStatesAndCountPatch) {
    EcHeader h;
    h.erase_count = 41;
    h.vid_hdr_offset = 512;
    h.data_offset = 2048;
    h.image_seq = 0x1234;
    uint8_t bytes[kUbiHeaderSize];
    encode_ec_header(h, bytes);
    EcHeader back;
    std::string why;
    ASSERT_EQ(decode_ec_header(bytes, &back, &why), Header::Valid);
    EXPECT_EQ(back.erase_count, 41u);
    EXPECT_EQ(back.image_seq, 0x1234u);
    // Patching the count must keep the header valid, so the header CRC is rewritten too, and the
    // other fields survive.
    set_erase_count(bytes, 42);
    ASSERT_EQ(decode_ec_header(bytes, &back, &why), Header::Valid);
    EXPECT_EQ(back.erase_count, 42u);
    EXPECT_EQ(back.vid_hdr_offset, 512u);
    // A damaged header decodes as Bad, while an all-0xFF one decodes as Erased; the two states
    // stay distinct.
    bytes[20] ^= 0x10;
    EXPECT_EQ(decode_ec_header(bytes, &back, &why), Header::Bad);
    memset(bytes, 0xFF, sizeof bytes);
    EXPECT_EQ(decode_ec_header(bytes, &back, &why), Header::Erased);
}

TEST(BootFormats, VolumeTableRecordAndOffsets) {
    VtblRecord r;
    r.reserved_pebs = 6;
    r.vol_type = kVolumeDynamic;
    r.alignment = 1;
    strcpy(r.name, "rootfs");
    r.name_len = 6;
    r.flags = kVolumeAutoResize;
    uint8_t bytes[kVtblRecordSize];
    encode_vtbl_record(r, bytes);
    VtblRecord back;
    ASSERT_TRUE(decode_vtbl_record(bytes, &back).ok());
    EXPECT_STREQ(back.name, "rootfs");
    EXPECT_TRUE(back.used());
    bytes[20] ^= 1;
    EXPECT_FALSE(decode_vtbl_record(bytes, &back).ok());
    EXPECT_EQ(data_offset_for(512, 2048), 2048u);
    EXPECT_EQ(data_offset_for(2048, 2048), 4096u);
    // A 2048-byte data area holds 11 records, while 128 KiB yields 128.
    EXPECT_EQ(vtbl_records(128 * 1024), 128);
    EXPECT_EQ(vtbl_records(2048), 11);
}

// The builder's side of the one UBI judge: with no recorder to ask, the
// erase-block size comes from the spacing of the erase-counter headers and
// the page sizes from the offsets. Erased blocks anywhere and an erased end
// left out are flash as UBI finds it; 0 stands for any image sequence.
TEST(BootFormats, AUbiPayloadJudgedWithoutARecorder) {
    // With the default 128 KiB blocks and 4 LEBs, the image has 6 blocks.
    sim::UbiSpec shape;
    shape.volume_lebs = 4;
    const auto good = sim::make_ubi_image(shape);
    const size_t peb = shape.peb_size;
    // An erased block is placed in front, so the judge counts 7 blocks and must still find the
    // headers after it.
    auto erased_first = std::vector<uint8_t>(peb, 0xFF);
    erased_first.insert(erased_first.end(), good.begin(), good.end());
    auto cut = good;
    // Half a block is cut from the end, and the result is still judged as 6 blocks.
    cut.resize(good.size() - peb / 2);
    auto seq_zero = good;
    // In the EC header of block 3, the word at offset 24 is set to 0, and the CRC at offset 60 is
    // recomputed over the first 60 bytes so the header stays valid.
    put_be32(&seq_zero[3 * peb + 24], 0);
    put_be32(&seq_zero[3 * peb + 60], ubi_crc(&seq_zero[3 * peb], 60));
    auto one_block = std::vector<uint8_t>(good.begin(), good.begin() + peb);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string refusal;
        // Cases that give no size expect 128 KiB blocks and 6 blocks in all.
        uint32_t peb = 128 * 1024, blocks = 6;
    } cases[] = {
        {"fresh", good, ""},
        {"an erased block first", erased_first, "", 128 * 1024, 7},
        {"its erased end left out", cut, ""},
        {"a block of sequence 0", seq_zero, ""},
        {"16 KiB erase blocks", sim::make_ubi_image([] {
             sim::UbiSpec u;
             u.peb_size = 16384;
             u.page_size = 512;
             return u;
         }()),
         "", 16384},
        {"one erase block", one_block, "only one erase-counter header: not a UBI image of two or more erase blocks"},
        {"no header", std::vector<uint8_t>(3 * peb, 0xFF), "no erase-counter header in any block: not a UBI image"},
    };
    for (const auto &c : cases) {
        MemoryBytes bytes(c.bytes.data(), c.bytes.size());
        UbiImage image;
        // The default UbiFlash gives no recorder geometry, so the block size is inferred from the
        // spacing of the EC headers.
        const status::Status s = judge_ubi(bytes, UbiFlash(), &image);
        EXPECT_EQ(s.cause(), c.refusal) << c.what;
        // For a refused image, only the refusal text is checked.
        if (!s.ok()) continue;
        EXPECT_EQ(image.peb_size, c.peb) << c.what;
        EXPECT_EQ(image.blocks, c.blocks) << c.what;
        EXPECT_EQ(image.image_seq, shape.image_seq) << c.what;
        ASSERT_EQ(image.volumes.size(), 1u) << c.what;
        EXPECT_EQ(image.volumes[0].name, "rootfs") << c.what;
    }
}
