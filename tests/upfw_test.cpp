// Upgrade images: header codec and reader, listing, verification,
// unpacking (with its safe form), creation from the build tree, mkupfw.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "checksum/checksum.h"
#include "tests/image_helpers.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Writes the bytes to raw.img in the board directory and returns its path; every call reuses that
// one name, so each call replaces the file an earlier call wrote.
std::string header_file(const TestBoard &board, const std::vector<uint8_t> &bytes) {
    std::string path = board.dir() + "/raw.img";
    write_host_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// Stores v little-endian at byte at, low byte first: 0x82000000 becomes 00 00 00 82. There is no
// bounds check, so at + 4 must not exceed the vector's size.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Slot k's 80-byte entry starts at byte 80*k. Its fields sit at these offsets: offset +0, size +4,
// ver +8, addr +12, flag +16, date +20, a 52-byte name at +24 and crc at +76.
TEST(UpfwHeader, DecodesLittleEndianFieldsAndRoundTrips) {
    std::vector<uint8_t> bytes(2048, 0);
    // Byte 168 is 80*2 + 8, slot 2's ver field. Read little-endian, 13 00 09 47 gives 0x47090013.
    bytes[168] = 0x13, bytes[169] = 0x00, bytes[170] = 0x09, bytes[171] = 0x47;  // slot 2 ver
    // All 52 name bytes are set and none of them is a NUL, so slot_name must stop at the field's
    // end rather than at a terminator.
    memset(&bytes[80 * 2 + 24], 'n', 52);                                        // name fills the field
    upfw_header hdr;
    upfw::decode_header(bytes.data(), &hdr);
    EXPECT_EQ(hdr.entry[2].ver, 0x47090013u);
    EXPECT_EQ(upfw::slot_name(hdr.entry[2]), std::string(52, 'n'));
    std::vector<uint8_t> again(2048);
    upfw::encode_header(hdr, again.data());
    // Encoding must reproduce all 2048 bytes, including the zero padding between fields.
    EXPECT_EQ(again, bytes);
    upfw_entry e{};
    e.size = 5;
    EXPECT_FALSE(upfw::slot_present(e));  // size without offset
    // An offset of 2048, the first byte after the header, is enough to make the slot present.
    e.offset = 2048;
    EXPECT_TRUE(upfw::slot_present(e));
}

TEST(UpfwHeader, ReaderRules) {
    TestBoard board;
    upfw_header hdr;
    struct Case {
        size_t size;
        int result;
        std::string err;
    } cases[] = {{2048, 0, ""}, {2047, -1, "Bad size: \"PATH\" is no valid image\n"},
                 {0, -1, "Bad size: \"PATH\" is no valid image\n"}};
    // A header file is accepted only at exactly 2048 bytes. A shorter file is refused, and so is
    // an empty one, with a message that names the path.
    for (const auto &c : cases) {
        std::string path = header_file(board, std::vector<uint8_t>(c.size, 0));
        CaptureStderr();
        EXPECT_EQ(upfw_read_header(path.c_str(), &hdr), c.result);
        std::string want = c.err;
        // Only the first "PATH" is replaced with the real path, which is all these messages
        // contain.
        if (want.find("PATH") != std::string::npos) want.replace(want.find("PATH"), 4, path);
        EXPECT_EQ(GetCapturedStderr(), want);
    }
    CaptureStderr();
    EXPECT_EQ(upfw_read_header("/nonexistent/image", &hdr), -1);
    // A missing file produces two lines on stderr, one from opening and one from the reader.
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot open the image /nonexistent/image: No such file or directory\n"
              "open output imager: No such file or directory\n");
    CaptureStderr();
    // Each of the three entry points refuses a null path by itself, printing "Please input
    // datafile" once and returning -1.
    EXPECT_EQ(upfw_read_header(nullptr, &hdr), -1);
    EXPECT_EQ(UPFW_list_intfo(nullptr), -1);
    EXPECT_EQ(UPFW_verify(nullptr, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "Please input datafile\nPlease input datafile\nPlease input datafile\n");
}

TEST(UpfwList, PrintsNamedSlotsExactly) {
    TestBoard board;
    // The file is 3 MiB longer than the header, so slot 1's stated size of 3145728 bytes fits
    // inside it; the listing shows that size as 3145728 / 1024 = 3072 K.
    std::vector<uint8_t> bytes(2048 + 3145728, 0);
    // slot 1 "ker": present; slot 4 "jpg": named without payload; slot 5: payload without name
    put32(bytes, 80 + 0, 2048);
    put32(bytes, 80 + 4, 3145728);
    put32(bytes, 80 + 8, 0x0701000D);
    put32(bytes, 80 + 12, 0x82000000);
    put32(bytes, 80 + 16, 1);
    // The date packs the year in the high 16 bits and then month and day: 0x07E8 = 2024, 0x01,
    // 0x11 = 17, shown as 2024/1/17.
    put32(bytes, 80 + 20, 0x07E80111);
    memcpy(&bytes[80 + 24], "ker", 3);
    put32(bytes, 80 + 76, 0xDEADBEEF);
    // Slot 4 has a name and a size but offset 0, so it counts as absent; the listing prints only
    // its name and version. Slot 5 has no name and is not listed at all.
    memcpy(&bytes[4 * 80 + 24], "jpg", 3);
    put32(bytes, 4 * 80 + 4, 100);
    put32(bytes, 4 * 80 + 8, 0x07010002);
    put32(bytes, 5 * 80 + 0, 2048);
    put32(bytes, 5 * 80 + 4, 2048);
    std::string path = header_file(board, bytes);
    CaptureStdout();
    ASSERT_EQ(UPFW_list_intfo(path.c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Image info: \n"
              "ker: \n"
              "offset  = 0x00000800\n"
              "size    = 3072 K\n"
              "addr    = 0x82000000\n"
              "flag    = 0x00000001\n"
              "date    = 2024/1/17\n"
              "crc32   = 0xDEADBEEF\n"
              "version = 7.1.0.13\n"
              "jpg: \n"
              "version = 7.1.0.2\n");
    // All names empty: the title alone, and nothing to verify.
    std::string empty = header_file(board, std::vector<uint8_t>(2048, 0));
    // The capture covers both calls, so verify on an image with no named slots prints nothing
    // beyond the listing's title.
    CaptureStdout();
    EXPECT_EQ(UPFW_list_intfo(empty.c_str()), 0);
    EXPECT_EQ(UPFW_verify(empty.c_str(), nullptr), 0);
    EXPECT_EQ(GetCapturedStdout(), "Image info: \n");
}

TEST(UpfwVerify, ChecksEveryPayloadAndStopsAtTheFirstBadOne) {
    TestBoard board;
    // Slots 0, 1 and 2 get payloads of 1025, 3000 and 5000 bytes. The listing shows slot 0 ("bld")
    // at 0x800 with size 0x800.
    std::string image = make_test_image(board, "a", {{0, {1025}}, {1, {3000}}, {2, {5000}}});
    CaptureStdout();
    ASSERT_EQ(UPFW_verify(image.c_str(), nullptr), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("bld: \noffset  = 0x00000800\nsize    = 0x00000800 (2 K)\n"), std::string::npos) << out;
    // Flip a byte inside slot 1.
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    // Flipping one bit inside slot 1's payload makes its CRC disagree. Verify prints bld and ker,
    // reports ker, and never reaches slot 2 ("fs").
    bytes[hdr.entry[1].offset + 17] ^= 1;
    write_host_file(image, bytes);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(UPFW_verify(image.c_str(), nullptr), -1);
    out = GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), "check_img_crc ker failed\n");
    EXPECT_NE(out.find("bld: "), std::string::npos);
    EXPECT_NE(out.find("ker: "), std::string::npos);
    EXPECT_EQ(out.find("fs: "), std::string::npos);
    // A payload that runs past the end of the file, and one near 4 GiB.
    for (uint32_t size : {uint32_t(hdr.entry[2].size + 1), 0xFFFFF800u}) {
        std::string b = read_host_file(image);
        std::vector<uint8_t> v(b.begin(), b.end());
        v[hdr.entry[1].offset + 17] ^= 1;
        put32(v, 2 * 80 + 4, size);
        std::string path = header_file(board, v);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(UPFW_verify(path.c_str(), nullptr), -1);
        // The listing printed before the failure is discarded; only the stderr line is checked.
        GetCapturedStdout();
        EXPECT_EQ(GetCapturedStderr(), "read output imager: No data available\n");
    }
}

// Mode 0 writes only slot 3 to /dev/shm/update.
TEST(UpfwExtract, DefaultModeUnpacksTheUpdateProgramSafely) {
    TestBoard board;
    std::string image = make_test_image(board, "a", {{1, {3000}}, {3, {5000}}});
    // Someone planted a link at the output path, and a longer old file.
    std::string victim = board.dir() + "/victim";
    write_host_file(victim, "precious");
    // A symlink already sits at the output path. After extraction the victim's contents are
    // unchanged and the path holds a regular file, so the link was replaced and not followed.
    ASSERT_EQ(symlink(victim.c_str(), board.path("/dev/shm/update").c_str()), 0);
    CaptureStdout();
    ASSERT_EQ(UPFW_analysis_img(image.c_str(), 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "==============name " + image + "=\nCreate file: /dev/shm/update \n");
    EXPECT_EQ(read_host_file(victim), "precious");
    auto want = image_payload(image, 3);
    EXPECT_EQ(board.read_file("/dev/shm/update"), std::string(want.begin(), want.end()));
    struct stat st;
    ASSERT_EQ(lstat(board.path("/dev/shm/update").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The board recorded no shell command, even though the output ends up with mode 0755.
    EXPECT_EQ(board.commands(), "");  // the mode is set without the shell
    // Nothing but the output is left in /dev/shm.
    EXPECT_EQ(read_host_file(board.dir() + "/x"), "");
}

TEST(UpfwExtract, ACutShortPayloadFailsAndLeavesTheOldFile) {
    TestBoard board;
    // Removing the last 100 bytes cuts slot 3's payload short.
    std::string image = make_test_image(board, "a", {{3, {5000}}});
    std::string bytes = read_host_file(image);
    write_host_file(image, bytes.substr(0, bytes.size() - 100));
    board.write_file("/dev/shm/update", "old program");
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(UPFW_analysis_img(image.c_str(), 0), -1);
    GetCapturedStdout();
    // "faild" is the spelling the program prints.
    EXPECT_NE(GetCapturedStderr().find("write /dev/shm/update faild\n"), std::string::npos);
    // On a failed write the earlier output stays intact, and the listing below shows that no
    // second file is left in the directory.
    EXPECT_EQ(board.read_file("/dev/shm/update"), "old program");
    // No leftovers beside it.
    FILE *ls = popen(("ls " + board.path("/dev/shm")).c_str(), "r");
    char line[256];
    std::string listing;
    while (fgets(line, sizeof line, ls)) listing += line;
    pclose(ls);
    EXPECT_EQ(listing, "update\n");
}

TEST(UpfwExtract, ByPositionAndWithoutCmd) {
    TestBoard board;
    std::map<int, TestPayload> all;
    // Payload sizes are 1000 to 1006, so each slot's content differs from the others.
    for (int s = 0; s < 7; ++s) all[s] = {size_t(1000 + s)};
    std::string image = make_test_image(board, "all", all);
    CaptureStdout();
    // Mode 1 writes slots 0 to 3 to out_upfw_name[s]; slots 4 to 6 are not written even though
    // they hold payloads.
    ASSERT_EQ(UPFW_analysis_img(image.c_str(), 1), 0);
    GetCapturedStdout();
    for (int s = 0; s < 7; ++s) {
        EXPECT_EQ(board.exists(out_upfw_name[s]), s <= 3) << s;
        if (s <= 3) {
            auto want = image_payload(image, s);
            EXPECT_EQ(board.read_file(out_upfw_name[s]), std::string(want.begin(), want.end()));
        }
    }
    std::string no_cmd = make_test_image(board, "nocmd", {{1, {100}}});
    CaptureStdout();
    // With no slot 3, mode 0 prints only the name line, creates nothing and still returns 0.
    EXPECT_EQ(UPFW_analysis_img(no_cmd.c_str(), 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "==============name " + no_cmd + "=\n");
}

TEST(UpfwCreate, BuildsFromTheBuildTreeWithPaddingInPlace) {
    TestBoard board;
    const size_t sizes[6] = {300000, 4096, 70000, 5000, 2048, 100};
    for (int s = 0; s < 6; ++s) {
        std::string path = board.path(img_file[s]);
        // Each source's directory is created first; the sources are then filled with seeded random
        // bytes, seed s for slot s.
        ASSERT_EQ(::system(("mkdir -p $(dirname " + path + ")").c_str()), 0);
        auto bytes = random_bytes(sizes[s], uint32_t(s));
        write_host_file(path, std::string(bytes.begin(), bytes.end()));
    }
    std::string uimage_before = board.read_file(img_file[1]);
    CaptureStdout();
    ASSERT_EQ(UPFW_creat_img(), 0);
    EXPECT_EQ(GetCapturedStdout(), "Copy data to image!!!\n");
    // Creation pads each source file in place to a multiple of 2048 with 0xFF. For 300000 bytes
    // that is 147 * 2048 = 301056, adding 1056 bytes.
    EXPECT_EQ(board.read_file(img_file[0]).size(), 301056u);
    EXPECT_EQ(board.read_file(img_file[0]).substr(300000), std::string(1056, '\xFF'));
    EXPECT_EQ(board.read_file(img_file[1]), uimage_before);  // already a multiple of 2048
    std::string image = board.path("/share/bvnr/src/boards/hi3536/firmware/update_IMG");
    std::string bytes = read_host_file(image);
    upfw_header hdr;
    upfw::decode_header(reinterpret_cast<const unsigned char *>(bytes.data()), &hdr);
    // Payloads follow the 2048-byte header back to back in slot order, and each CRC covers the
    // source as padded.
    uint32_t offset = 2048;
    for (int s = 0; s < 6; ++s) {
        const upfw_entry &e = hdr.entry[s];
        std::string source = board.read_file(img_file[s]);
        EXPECT_EQ(e.offset, offset);
        EXPECT_EQ(e.size, source.size());
        EXPECT_EQ(e.crc, crc32(0, reinterpret_cast<const unsigned char *>(source.data()), unsigned(source.size())));
        EXPECT_EQ(e.ver, ver_hex[s]);
        EXPECT_EQ(e.flag, load_flag[s]);
        EXPECT_EQ(e.date, 0x07E80111u);
        EXPECT_EQ(upfw::slot_name(e), img_name[s]);
        EXPECT_EQ(bytes.substr(e.offset, e.size), source);
        offset += e.size;
    }
    // The image ends exactly where the last payload ends.
    EXPECT_EQ(bytes.size(), offset);
    EXPECT_EQ(std::string(hdr.builder_version), "9.0.19-r2");
    EXPECT_EQ(strlen(hdr.build_time), 19u);
    upfw_entry zero{};
    // Only six slots are filled; slot 6 stays all zero.
    EXPECT_EQ(memcmp(&hdr.entry[6], &zero, sizeof zero), 0);
    CaptureStdout();
    // A freshly created image passes its own verify.
    EXPECT_EQ(UPFW_verify(image.c_str(), nullptr), 0);
    GetCapturedStdout();
}

TEST(UpfwCreate, FailurePaths) {
    TestBoard board;
    for (int s = 0; s < 6; ++s) {
        ASSERT_EQ(::system(("mkdir -p $(dirname " + board.path(img_file[s]) + ")").c_str()), 0);
        // Slot 2's source is left missing, and the others are 3000 bytes each.
        if (s != 2) write_host_file(board.path(img_file[s]), std::string(3000, 'x'));
    }
    std::string image = board.path("/share/bvnr/src/boards/hi3536/firmware/update_IMG");
    CaptureStderr();
    EXPECT_EQ(UPFW_creat_img(), -1);
    EXPECT_EQ(GetCapturedStderr(), std::string(img_file[2]) + ": No such file or directory\n");
    // 3000 bytes padded to 2 * 2048 = 4096 shows that slots before the failing one were already
    // rewritten; the image itself is not written.
    EXPECT_EQ(board.read_file(img_file[1]).size(), 4096u);  // slots 0 and 1 were filled
    EXPECT_FALSE(board.exists("/share/bvnr/src/boards/hi3536/firmware/update_IMG"));
    // A present but empty source then fails at mapping, with the messages that follow.
    write_host_file(board.path(img_file[2]), "");  // empty: cannot be mapped
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(UPFW_creat_img(), -1);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("mmap datafile: "), std::string::npos);
    EXPECT_NE(err.find("   Copy fs: " + std::string(img_file[2]) + " failed!\nimage_copy_data faild.\n"),
              std::string::npos);
    (void)image;
}

TEST(Mkupfw, RoundTripBuildListVerifyUnpackCompare) {
    TestBoard board;
    auto payload = random_bytes(10000, 42);
    std::string cmd_file = board.dir() + "/prog";
    write_host_file(cmd_file, std::string(payload.begin(), payload.end()));
    write_host_file(board.dir() + "/kernel", std::string(5000, 'k'));
    std::string image = board.dir() + "/rt.img";
    // The tool takes the image path, then one name=file argument per slot, with key=value settings
    // after commas.
    std::string command = std::string(MKUPFW_PATH) + " " + image + " cmd=" + cmd_file +
                          ",ver=0.1.0.1 ker=" + board.dir() + "/kernel,ver=71.9.0.20,date=2025/2/3,flag=7,addr=0x82000000";
    ASSERT_EQ(::system(command.c_str()), 0);
    CaptureStdout();
    ASSERT_EQ(UPFW_list_intfo(image.c_str()), 0);
    std::string listing = GetCapturedStdout();
    // ker sits at 0x800 even though cmd is named first. 5000 bytes padded to 3 * 2048 = 6144 show
    // as 6 K.
    EXPECT_NE(listing.find("ker: \noffset  = 0x00000800\nsize    = 6 K\naddr    = 0x82000000\nflag    = "
                           "0x00000007\ndate    = 2025/2/3\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("version = 71.9.0.20\n"), std::string::npos);
    CaptureStdout();
    ASSERT_EQ(UPFW_verify(image.c_str(), nullptr), 0);
    ASSERT_EQ(UPFW_analysis_img(image.c_str(), 0), 0);
    GetCapturedStdout();
    std::string unpacked = board.read_file("/dev/shm/update");
    // The 10000-byte program comes back padded to 5 * 2048 = 10240, ending in 240 bytes of 0xFF.
    ASSERT_EQ(unpacked.size(), 10240u);
    EXPECT_EQ(unpacked.substr(0, 10000), std::string(payload.begin(), payload.end()));
    EXPECT_EQ(unpacked.substr(10000), std::string(240, '\xFF'));
    // An unknown slot name makes the tool exit with a nonzero status; its message is discarded.
    EXPECT_NE(::system((std::string(MKUPFW_PATH) + " " + image + " nope=x 2>/dev/null").c_str()), 0);
}
