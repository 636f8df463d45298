// mkupfw: builds an upgrade image from payload files, for the people who
// build firmware. The payload files are read, never changed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trust/trust.h"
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
    "         fs=rootfs.ubifs,ver=71.9.0.20 cmd=update jpg=logo.jpg\n"
    "\n"
    "Signatures (made with minisign; recorders with keys in /etc/update/keys.d\n"
    "install only images signed by one of them):\n"
    "  mkupfw --attach IMAGE SIGFILE   append SIGFILE (IMAGE.minisig, made by\n"
    "                                  minisign -S -s KEY -m IMAGE) as the image's\n"
    "                                  signature trailer, replacing one already there\n"
    "  mkupfw --signature IMAGE        print the signature the image carries\n"
    "  mkupfw --strip IMAGE            remove the signature trailer\n"
    "The signed bytes are the image without its trailer: sign the image before\n"
    "attaching, or after stripping.\n";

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

bool read_file(const char *path, std::string *bytes) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->append(buffer, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

long long no_length(const std::string &message) {
    fail(message);
    return -1;
}

// The image's size without its signature trailer, and the trailer's text;
// -1 after a message when the trailer is malformed.
long long signed_length(const char *image, std::string *text) {
    FILE *f = fopen(image, "rb");
    if (!f) return no_length(std::string(image) + ": " + strerror(errno));
    fseeko(f, 0, SEEK_END);
    const long long size = ftello(f);
    unsigned char footer[trust::kFooterSize];
    long long length = size;
    uint32_t text_length = 0;
    std::string why;
    int trailer = 0;
    if (size >= static_cast<long long>(trust::kFooterSize) && fseeko(f, size - static_cast<long long>(trust::kFooterSize), SEEK_SET) == 0 &&
        fread(footer, 1, sizeof footer, f) == sizeof footer)
        trailer = trust::parse_footer(footer, uint64_t(size), &text_length, &why);
    if (trailer < 0) {
        fclose(f);
        return no_length(std::string(image) + ": " + why);
    }
    if (trailer > 0) {
        length = size - static_cast<long long>(trust::kFooterSize) - text_length;
        text->assign(text_length, '\0');
        if (fseeko(f, length, SEEK_SET) != 0 || fread(&(*text)[0], 1, text_length, f) != text_length) {
            fclose(f);
            return no_length(std::string(image) + ": cannot read the signature");
        }
    }
    fclose(f);
    return length;
}

int signature_command(const char *command, int argc, char **argv) {
    const std::string what = command;
    if ((what == "--attach" && argc != 4) || (what != "--attach" && argc != 3))
        return fail("usage: mkupfw --attach IMAGE SIGFILE | --signature IMAGE | --strip IMAGE");
    const char *image = argv[2];
    std::string text;
    const long long length = signed_length(image, &text);
    if (length < 0) return 1;
    if (what == "--signature") {
        if (text.empty()) return fail(std::string(image) + " carries no signature");
        fputs(text.c_str(), stdout);
        return 0;
    }
    std::string signature;
    if (what == "--attach") {
        if (!read_file(argv[3], &signature)) return fail(std::string(argv[3]) + ": " + strerror(errno));
        trust::Signature parsed;
        std::string why;
        if (!trust::parse_signature(signature.data(), signature.size(), &parsed, &why))
            return fail(std::string(argv[3]) + ": " + why);
        if (!parsed.prehashed)
            return fail(std::string(argv[3]) + ": a legacy signature of the raw file; sign with prehashing "
                                               "(the default of minisign 0.11)");
        if (signature.size() > trust::kMaxSignatureText) return fail(std::string(argv[3]) + ": too long");
    }
    if (truncate(image, length) != 0) return fail(std::string(image) + ": " + strerror(errno));
    if (signature.empty()) return 0;
    FILE *f = fopen(image, "ab");
    if (!f) return fail(std::string(image) + ": " + strerror(errno));
    const std::string footer = trust::footer_bytes(uint32_t(signature.size()));
    bool ok = fwrite(signature.data(), 1, signature.size(), f) == signature.size() &&
              fwrite(footer.data(), 1, footer.size(), f) == footer.size();
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : fail(std::string(image) + ": cannot append the signature");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kHelp, stdout);
        return 0;
    }
    if (argc >= 2 && (strcmp(argv[1], "--attach") == 0 || strcmp(argv[1], "--signature") == 0 ||
                      strcmp(argv[1], "--strip") == 0))
        return signature_command(argv[1], argc, argv);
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
