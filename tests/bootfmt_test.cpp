// The boot chain's on-flash formats: what the checks before a switch and
// the UBI-aware writer decode must be what the boot loader and the kernel
// accept, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "bootfmt/bootfmt.h"

using namespace bootfmt;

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
    std::string why;
    ASSERT_TRUE(decode_legacy_header(bytes, &back, &why)) << why;
    EXPECT_EQ(back.data_size, 1234u);
    EXPECT_EQ(back.data_crc, 0xDEADBEEFu);
    EXPECT_STREQ(back.name, "Linux");
    bytes[40] ^= 1;
    EXPECT_FALSE(decode_legacy_header(bytes, &back, &why));
    EXPECT_NE(why.find("CRC"), std::string::npos);
    bytes[0] = 0;
    EXPECT_FALSE(decode_legacy_header(bytes, &back, &why));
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
    set_erase_count(bytes, 42);
    ASSERT_EQ(decode_ec_header(bytes, &back, &why), Header::Valid);
    EXPECT_EQ(back.erase_count, 42u);
    EXPECT_EQ(back.vid_hdr_offset, 512u);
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
    std::string why;
    ASSERT_TRUE(decode_vtbl_record(bytes, &back, &why)) << why;
    EXPECT_STREQ(back.name, "rootfs");
    EXPECT_TRUE(back.used());
    bytes[20] ^= 1;
    EXPECT_FALSE(decode_vtbl_record(bytes, &back, &why));
    EXPECT_EQ(data_offset_for(512, 2048), 2048u);
    EXPECT_EQ(data_offset_for(2048, 2048), 4096u);
    EXPECT_EQ(vtbl_records(128 * 1024), 128);
    EXPECT_EQ(vtbl_records(2048), 11);
}
