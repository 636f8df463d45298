// mkupfw: builds an upgrade image from payload files, for the people who
// build firmware. The payload files are read, never changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upfw/upfw.h"

namespace {

const char kHelp[] =
    "Usage: mkupfw OUTPUT SLOT=FILE[,ver=V][,date=Y/M/D][,flag=N][,addr=N] ...\n"
    "\n"
    "Builds an upgrade image at OUTPUT from the payload files named per slot.\n"
    "SLOT is one of: bld (boot loader), ker (kernel), fs (root file system),\n"
    "cmd (the update program), jpg (boot logo), bld2 (second boot loader),\n"
    "tool. Slots not named stay empty. Each payload is filled up with 0xFF to\n"
    "a multiple of 2048 bytes inside the image; the files are not changed.\n"
    "\n"
    "  ver=V     version a.b.c.d (each 0-255) or a number such as 0x47090013;\n"
    "            default: the slot table's version of the slot\n"
    "  date=D    year/month/day; default 2024/1/17\n"
    "  flag=N    flag word; default: the slot table's flag\n"
    "  addr=N    load address; default: the slot table's load address\n"
    "\n"
    "Example:\n"
    "  mkupfw update.bin bld=u-boot.bin,ver=71.9.1.5 ker=uImage,ver=71.9.0.20 \\\n"
    "         fs=rootfs.ubifs,ver=71.9.0.20 cmd=update jpg=logo.jpg\n";

bool parse_number(const std::string &text, uint32_t *out) {
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

bool parse_version(const std::string &text, uint32_t *out) {
    unsigned a, b, c, d;
    char tail;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) {
        if (a > 255 || b > 255 || c > 255 || d > 255) return false;
        *out = a << 24 | b << 16 | c << 8 | d;
        return true;
    }
    return parse_number(text, out);
}

bool parse_date(const std::string &text, uint32_t *out) {
    unsigned y, m, d;
    char tail;
    if (sscanf(text.c_str(), "%u/%u/%u%c", &y, &m, &d, &tail) != 3 || y > 0xFFFF || m > 255 || d > 255)
        return false;
    *out = y << 16 | m << 8 | d;
    return true;
}

int fail(const std::string &message) {
    fprintf(stderr, "mkupfw: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kHelp, stdout);
        return 0;
    }
    if (argc < 3) {
        fputs(kHelp, stderr);
        return 2;
    }
    upfw::SlotSource slots[UPFW_SLOTS];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) return fail("expected SLOT=FILE, got " + arg);
        std::string slot_name = arg.substr(0, eq);
        int slot = -1;
        for (int s = 0; s < UPFW_SLOTS; ++s)
            if (slot_name == img_name[s]) slot = s;
        if (slot < 0) return fail("unknown slot " + slot_name);
        upfw::SlotSource &src = slots[slot];
        src.ver = ver_hex[slot];
        src.date = 0x07E80111;
        src.flag = load_flag[slot];
        src.load_addr = load_addr[slot];
        std::string rest = arg.substr(eq + 1);
        size_t comma = rest.find(',');
        src.path = rest.substr(0, comma);
        if (src.path.empty()) return fail("no file for slot " + slot_name);
        while (comma != std::string::npos) {
            size_t next = rest.find(',', comma + 1);
            std::string option = rest.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
            comma = next;
            size_t oeq = option.find('=');
            std::string key = option.substr(0, oeq), value = oeq == std::string::npos ? "" : option.substr(oeq + 1);
            bool ok = key == "ver"    ? parse_version(value, &src.ver)
                      : key == "date" ? parse_date(value, &src.date)
                      : key == "flag" ? parse_number(value, &src.flag)
                      : key == "addr" ? parse_number(value, &src.load_addr)
                                      : false;
            if (!ok) return fail("bad option " + option + " for slot " + slot_name);
        }
    }
    std::string error;
    if (upfw::build_image(slots, argv[1], &error) != 0) return fail(error);
    return 0;
}
