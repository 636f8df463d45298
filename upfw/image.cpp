// The image format: the slot tables, the header codec and the header reader.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "checksum/checksum.h"
#include "platform/os.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

using platform::os;

extern "C" {

// Each table is indexed by slot number. img_name gives the name stored in each entry and the slot
// an unpacking in mode 0 selects; out_upfw_name gives the file each slot is unpacked to.
const char *const img_name[UPFW_SLOTS] = {"bld", "ker", "fs", "cmd", "jpg", "bld2", "tool"};
// An empty path makes UPFW_creat_img skip the slot and leave its entry zero.
const char *const img_file[UPFW_SLOTS] = {
    "/share/bvnr/targets/hi3536g/firmware/uboot_2048M",
    "/share/bvnr/targets/hi3536g/firmware/uImage",
    "/share/bvnr/targets/hi3536g/firmware/ubifs",
    "/share/bvnr/src/boards/hi3536/firmware/update",
    "/share/bvnr/targets/hi3536g/firmware/boot.jpg",
    "/share/bvnr/targets/hi3536g/firmware/uboot_4096M",
    "",
};
const char *const out_upfw_name[UPFW_SLOTS] = {"/dev/shm/bld.bin", "/dev/shm/ker.bin",  "/dev/shm/ubifs.bin",
                                               "/dev/shm/update",  "/dev/shm/boot.jpg", "/dev/shm/bld2.bin",
                                               "/dev/shm/tool.bin"};
// Version words copied unchanged into each entry; version_text shows how one reads as four bytes.
const uint32_t ver_hex[UPFW_SLOTS] = {0x0701021B, 0x0701000D, 0x47090013, 0x00010001,
                                      0x07010002, 0x0701031B, 0x00000100};
// Per-slot flag and load address, copied into the entries by UPFW_creat_img.
const uint32_t load_flag[UPFW_SLOTS] = {0, 0, 1, 1, 1, 0, 1};
const uint32_t load_addr[UPFW_SLOTS] = {0, 0, 0, 0, 0, 0, 0};

}  // extern "C"

namespace upfw {

namespace {

// Each entry is 80 bytes at slot times 80. It holds six little-endian words at 0, 4, 8, 12, 16 and
// 20 (offset, size, ver, load_addr, flag, date), the name at 24 and the CRC-32 at 76. The build
// time and builder version strings sit at the fixed offsets that follow.
constexpr size_t kEntrySize = 80;
constexpr size_t kBuildTimeOffset = 560;
constexpr size_t kBuilderVersionOffset = 592;

// Little-endian: the bytes 78 56 34 12 read as 0x12345678.
uint32_t get32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Inverse of get32: 0x12345678 is stored as 78 56 34 12.
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

}  // namespace

// The output is zeroed first. Both strings are forced to end in a terminator even when the stored
// bytes have none. The name is copied raw and may fill its field with no terminator, which is why
// slot_name bounds it with strnlen.
void decode_header(const unsigned char bytes[UPFW_HEADER_SIZE], upfw_header *hdr) {
    memset(hdr, 0, sizeof *hdr);
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        const unsigned char *e = bytes + s * kEntrySize;
        upfw_entry &out = hdr->entry[s];
        out.offset = get32(e + 0);
        out.size = get32(e + 4);
        out.ver = get32(e + 8);
        out.load_addr = get32(e + 12);
        out.flag = get32(e + 16);
        out.date = get32(e + 20);
        memcpy(out.name, e + 24, UPFW_NAME_SIZE);
        out.crc = get32(e + 76);
    }
    memcpy(hdr->build_time, bytes + kBuildTimeOffset, sizeof hdr->build_time);
    hdr->build_time[sizeof hdr->build_time - 1] = '\0';
    memcpy(hdr->builder_version, bytes + kBuilderVersionOffset, sizeof hdr->builder_version);
    hdr->builder_version[sizeof hdr->builder_version - 1] = '\0';
}

// Zero-filling first leaves the bytes between fields, and any name or string tail, as zeros, so
// the same header always encodes to the same bytes.
void encode_header(const upfw_header &hdr, unsigned char bytes[UPFW_HEADER_SIZE]) {
    memset(bytes, 0, UPFW_HEADER_SIZE);
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        unsigned char *e = bytes + s * kEntrySize;
        const upfw_entry &in = hdr.entry[s];
        put32(e + 0, in.offset);
        put32(e + 4, in.size);
        put32(e + 8, in.ver);
        put32(e + 12, in.load_addr);
        put32(e + 16, in.flag);
        put32(e + 20, in.date);
        memcpy(e + 24, in.name, UPFW_NAME_SIZE);
        put32(e + 76, in.crc);
    }
    memcpy(bytes + kBuildTimeOffset, hdr.build_time, sizeof hdr.build_time);
    memcpy(bytes + kBuilderVersionOffset, hdr.builder_version, sizeof hdr.builder_version);
}

// Both must be nonzero. An offset of 0 would point into the header, and build_image gives an empty
// payload offset 0 and size 0, so such a slot counts as absent.
bool slot_present(const upfw_entry &e) { return e.offset != 0 && e.size != 0; }

// Stops at the first terminator or at UPFW_NAME_SIZE bytes, whichever comes first.
std::string slot_name(const upfw_entry &e) { return std::string(e.name, strnlen(e.name, UPFW_NAME_SIZE)); }

std::string version_text(uint32_t ver) {
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(ver >> 24), unsigned((ver >> 16) & 0xFF),
             unsigned((ver >> 8) & 0xFF), unsigned(ver & 0xFF));
    return text;
}

namespace {

// Writes all of `count` bytes, going on after a short write, so that a
// failure reports the error that stopped it (a full disk is "No space left
// on device", not whatever errno held before).
bool write_all(int fd, const unsigned char *bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = os().write(fd, bytes, count);
        // An interrupted write is retried; any other failure stops the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that makes no progress is given EIO, so the caller's message names an error.
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

}  // namespace

// Returns 0, or -1 with *error (when given) set to what failed followed by strerror(errno). A null
// build_time stamps the local time instead. On failure the output may be left partly written.
int build_image(const SlotSource (&slots)[UPFW_SLOTS], const char *out_path, std::string *error,
                const char *build_time) {
    auto fail = [&](const std::string &what) {
        if (error) *error = what + ": " + strerror(errno);
        return -1;
    };
    upfw_header hdr{};
    uint64_t measured[UPFW_SLOTS] = {};
    uint32_t offset = UPFW_HEADER_SIZE;
    std::vector<unsigned char> buffer(64 * 1024);
    // First pass: sizes and CRCs of the payloads as they will be stored.
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        if (slots[s].path.empty()) continue;
        platform::unique_fd in(os().open(slots[s].path.c_str(), O_RDONLY));
        if (!in.valid()) return fail("open " + slots[s].path);
        uint64_t length = 0;
        uint32_t crc = 0;
        ssize_t n;
        while ((n = os().read(in.get(), buffer.data(), buffer.size())) > 0) {
            crc = crc32(crc, buffer.data(), unsigned(n));
            length += uint64_t(n);
        }
        if (n < 0) return fail("read " + slots[s].path);
        // Rounds up to 2048: 5000 bytes become 6144. A length of 0 stays 0, which gives the slot
        // offset 0 and makes it absent.
        uint64_t padded = (length + 2047) / 2048 * 2048;
        // Keeps the end of every payload within 32 bits, since offsets and sizes are stored in
        // 32-bit words.
        if (padded + offset > 0xFFFFFFFFull) {
            errno = EFBIG;
            return fail("image too large at " + slots[s].path);
        }
        std::vector<unsigned char> fill(size_t(padded - length), 0xFF);
        crc = crc32(crc, fill.data(), unsigned(fill.size()));
        measured[s] = length;
        upfw_entry &e = hdr.entry[s];
        e.offset = padded ? offset : 0;
        e.size = uint32_t(padded);
        e.crc = crc;
        e.ver = slots[s].ver;
        e.date = slots[s].date;
        e.flag = slots[s].flag;
        e.load_addr = slots[s].load_addr;
        snprintf(e.name, sizeof e.name, "%s", img_name[s]);
        offset += uint32_t(padded);
    }
    if (build_time) {
        snprintf(hdr.build_time, sizeof hdr.build_time, "%s", build_time);
    } else {
        time_t now = os().time();
        struct tm local;
        localtime_r(&now, &local);
        strftime(hdr.build_time, sizeof hdr.build_time, "%Y-%m-%d %H:%M:%S", &local);
    }
    snprintf(hdr.builder_version, sizeof hdr.builder_version, "%s", "9.0.19-r2");

    platform::unique_fd out(os().open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!out.valid()) return fail(std::string("open ") + out_path);
    unsigned char bytes[UPFW_HEADER_SIZE];
    encode_header(hdr, bytes);
    if (!write_all(out.get(), bytes, sizeof bytes)) return fail("write header");
    // Second pass: the payloads, each filled up with 0xFF.
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        if (slots[s].path.empty()) continue;
        platform::unique_fd in(os().open(slots[s].path.c_str(), O_RDONLY));
        if (!in.valid()) return fail("open " + slots[s].path);
        // Only the bytes the header describes: a payload that grows meanwhile
        // (even the output itself) cannot make the image grow without end.
        uint64_t written = 0;
        ssize_t n = 0;
        // Copies at most the length measured in the first pass, so the bytes copied agree with the
        // CRC already in the header.
        while (written < measured[s]) {
            const size_t want = size_t(std::min<uint64_t>(buffer.size(), measured[s] - written));
            if ((n = os().read(in.get(), buffer.data(), want)) <= 0) break;
            if (!write_all(out.get(), buffer.data(), size_t(n))) return fail("write payload");
            written += uint64_t(n);
        }
        if (n < 0) return fail("read " + slots[s].path);
        // A file that shrank since the first pass fails with EAGAIN rather than producing a
        // payload whose CRC is wrong.
        if (written != measured[s]) {
            errno = EAGAIN;
            return fail(slots[s].path + " changed while the image was built");
        }
        // Fills the padding with 0xFF, as the first pass assumed when it took the CRC.
        if (written != hdr.entry[s].size) {
            std::vector<unsigned char> fill(size_t(hdr.entry[s].size - written), 0xFF);
            if (!write_all(out.get(), fill.data(), fill.size())) return fail("write payload");
        }
    }
    // A close error, such as delayed write-back failing, is reported like a write error.
    if (out.close() != 0) return fail("close output");
    return 0;
}

}  // namespace upfw

// Returns -1 for a null hdr, or after open_image's failure has been printed; otherwise copies the
// decoded header out.
extern "C" int upfw_read_header(const char *path, upfw_header *hdr) {
    if (!hdr) return -1;
    upfw::Image image;
    if (upfw::open_image(path, &image) != 0) {
        image.print_failure();
        return -1;
    }
    *hdr = image.header();
    return 0;
}
