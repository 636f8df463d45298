// The kernel copy: a boot image the boot loader starts, read whole by the
// boot command.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bootfmt/bootfmt.h"
#include "checksum/checksum.h"
#include "startable/startable.h"

namespace startable {

namespace {

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string read_error(const char *what) { return std::string("cannot read ") + what + ": " + strerror(errno); }

// The CRC-32 of `length` bytes from `pos`, read in pieces.
bool crc_of(Bytes &bytes, uint64_t pos, uint64_t length, uint32_t *crc) {
    uint8_t chunk[4096];
    uint32_t running = 0;
    while (length > 0) {
        const size_t n = length < sizeof chunk ? size_t(length) : sizeof chunk;
        if (!bytes.read(pos, chunk, n)) return false;
        running = crc32(running, chunk, unsigned(n));
        pos += n;
        length -= n;
    }
    *crc = running;
    return true;
}

int check_legacy(Bytes &bytes, const uint8_t *head, uint64_t *image_size, std::string *why) {
    bootfmt::LegacyHeader h;
    if (!bootfmt::decode_legacy_header(head, &h, why)) return -1;
    if (h.type != bootfmt::kTypeKernel) {
        *why = "image type " + std::to_string(h.type) + ", not a kernel";
        return -1;
    }
    if (h.arch != bootfmt::kArchArm) {
        *why = "built for architecture " + std::to_string(h.arch) + ", not ARM";
        return -1;
    }
    if (h.os != bootfmt::kOsLinux) {
        *why = "operating system " + std::to_string(h.os) + ", not Linux";
        return -1;
    }
    const uint64_t total = bootfmt::kLegacyHeaderSize + uint64_t(h.data_size);
    if (total > bytes.size()) {
        *why = "the image is " + std::to_string(total) + " bytes, the copy holds " + std::to_string(bytes.size());
        return -1;
    }
    uint32_t crc = 0;
    if (!crc_of(bytes, bootfmt::kLegacyHeaderSize, h.data_size, &crc)) {
        *why = read_error("the kernel data");
        return -1;
    }
    if (crc != h.data_crc) {
        char text[96];
        snprintf(text, sizeof text, "data CRC 0x%08x, the header says 0x%08x", unsigned(crc), unsigned(h.data_crc));
        *why = text;
        return -1;
    }
    *image_size = total;
    return 0;
}

// A flattened image tree: the boot loader reads its header's total size.
int check_image_tree(Bytes &bytes, const uint8_t *head, uint64_t *image_size, std::string *why) {
    const uint64_t total = bootfmt::get_be32(head + 4);
    if (total < 40) {  // smaller than the tree's own header
        *why = "image tree of " + std::to_string(total) + " bytes";
        return -1;
    }
    if (total > bytes.size()) {
        *why = "the image tree is " + std::to_string(total) + " bytes, the copy holds " +
               std::to_string(bytes.size());
        return -1;
    }
    *image_size = total;
    return 0;
}

bool read_hex(const std::string &text, uint64_t *value) {
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
    uint64_t v = 0;
    size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        const char c = text[at];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        if (v >> 60) return false;
        v = v << 4 | uint64_t(d);
    }
    if (digits == 0) return false;
    *value = v;
    return true;
}

std::vector<std::string> words_of(const std::string &command) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < command.size()) {
        while (at < command.size() && (command[at] == ' ' || command[at] == '\t')) ++at;
        size_t end = at;
        while (end < command.size() && command[end] != ' ' && command[end] != '\t') ++end;
        if (end > at) words.push_back(command.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace

int check_kernel_image(Bytes &bytes, uint64_t *image_size, std::string *why) {
    uint8_t head[bootfmt::kLegacyHeaderSize];
    if (!bytes.read(0, head, sizeof head)) {
        *why = read_error("the kernel image header");
        return -1;
    }
    const uint32_t magic = bootfmt::get_be32(head);
    if (magic == bootfmt::kLegacyMagic) return check_legacy(bytes, head, image_size, why);
    if (magic == bootfmt::kFitMagic) return check_image_tree(bytes, head, image_size, why);
    *why = "no boot image at its start (magic " + hex(magic) + ", neither " + hex(bootfmt::kLegacyMagic) + " nor " +
           hex(bootfmt::kFitMagic) + ")";
    return -1;
}

bool boot_read_length(const char *bootcmd, const char *copy, uint64_t *length) {
    if (!bootcmd || !copy) return false;
    const std::string line = bootcmd;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(';', start);
        if (end == std::string::npos) end = line.size();
        const auto words = words_of(line.substr(start, end - start));
        // nand read[.suffix] ADDR PART [LEN]
        if (words.size() >= 5 && words[0] == "nand" && words[1].compare(0, 4, "read") == 0 &&
            (words[1].size() == 4 || words[1][4] == '.') && words[3] == copy && read_hex(words[4], length))
            return true;
        start = end + 1;
    }
    return false;
}

int check_kernel(Bytes &bytes, const char *copy, const char *bootcmd, std::string *why) {
    uint64_t image_size = 0;
    if (check_kernel_image(bytes, &image_size, why) != 0) return -1;
    uint64_t length = 0;
    if (boot_read_length(bootcmd, copy, &length) && image_size > length) {
        *why = "the image is " + hex(image_size) + " bytes, bootcmd reads " + hex(length) + " of " + copy;
        return -1;
    }
    return 0;
}

}  // namespace startable
