// The kernel copy: a boot image the boot loader starts, read whole by the
// boot command. What the image must be is bootfmt's; the length the boot
// command reads is the recorder's own.
#include <cstdio>
#include <string>
#include <vector>

#include "bootfmt/payload.h"
#include "startable/startable.h"

namespace startable {

namespace {

// Formats a value as lowercase hexadecimal with a 0x prefix, for the length message in
// check_kernel.
std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Takes an optional 0x or 0X prefix and stops at the first non-hex character, so "400000k" reads
// 0x400000. It fails when there are no digits, or when a 17th digit would not fit, because the v
// >> 60 test runs before each shift.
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

// Splits on runs of spaces and tabs and never yields an empty word.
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

bool boot_read_length(const char *bootcmd, const char *copy, uint64_t *length) {
    if (!bootcmd || !copy) return false;
    const std::string line = bootcmd;
    size_t start = 0;
    // Visits each ';'-separated command, including an empty one after a trailing ';', and stops
    // once start passes the end. The first nand read with copy as its partition and a readable hex
    // length wins: "nand read.e 0x1000000 kernel 0x400000" gives 0x400000.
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

// The image must first pass bootfmt's judgement. Then, only when bootcmd has a nand read of this
// copy, that length must cover the whole image, so an image of 0x500000 bytes against a read of
// 0x400000 fails. A missing bootcmd or no matching read is not an error.
status::Status check_kernel(Bytes &bytes, const char *copy, const char *bootcmd) {
    bootfmt::KernelImage image;
    status::Status judged = bootfmt::judge_kernel(bytes, &image);
    if (!judged.ok()) return judged;
    uint64_t length = 0;
    if (boot_read_length(bootcmd, copy, &length) && image.image_size > length)
        return status::Status::failure(-1, 0, "the image is %s bytes, bootcmd reads %s of %s",
                                       hex(image.image_size).c_str(), hex(length).c_str(), copy);
    return {};
}

}  // namespace startable
