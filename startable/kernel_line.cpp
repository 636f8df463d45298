// A kernel command line read as the kernel reads it at boot: the root it
// mounts, the file system it mounts it with and the memory it is given.
// The kernel has no second chance: a root it cannot find or mount panics
// it, and a line with too little memory boots a recorder that never takes
// an update again. Only the forms this program can follow to a copy are
// taken; anything else is refused here rather than judged by guess.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env/loaded.h"
#include "startable/startable.h"

namespace startable {

namespace {

// The words of the line as the kernel splits them (any white space).
std::vector<std::string> words_of(const char *line) {
    static const char kSpace[] = " \t\n\v\f\r";
    std::vector<std::string> words;
    for (const char *at = line + strspn(line, kSpace); *at; at += strspn(at, kSpace)) {
        const size_t n = strcspn(at, kSpace);
        words.emplace_back(at, n);
        at += n;
    }
    return words;
}

// A text of the line in a cause, its control characters escaped.
std::string shown(const std::string &text) { return env::escaped(text.c_str()); }

bool starts_with(const std::string &word, const char *key) { return word.compare(0, strlen(key), key) == 0; }

bool all_digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A number as the kernel's simple_strtoull reads it with base 0 (0x
// hexadecimal, leading-zero octal, else decimal) from `text` at `*at`;
// false when no digit is there or the value overflows 64 bits.
bool read_kernel_number(const std::string &text, size_t *at, unsigned long long *value) {
    const char *start = text.c_str() + *at;
    if (*start < '0' || *start > '9') return false;
    // "0x" without a hexadecimal digit after it is the number 0 followed by
    // "x" for the kernel; strtoull agrees.
    char *end = nullptr;
    errno = 0;
    *value = strtoull(start, &end, 0);
    if (errno == ERANGE) return false;
    *at += size_t(end - start);
    return true;
}

// A number and its unit as the kernel's memparse reads them: k/K, m/M or
// g/G after the digits; false when the size does not fit 64 bits.
bool read_memparse(const std::string &text, size_t *at, unsigned long long *size) {
    if (!read_kernel_number(text, at, size)) return false;
    int shift = 0;
    if (*at < text.size()) {
        switch (text[*at]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: break;
        }
        if (shift) ++*at;
    }
    if (shift && (*size >> (64 - shift)) != 0) return false;
    *size <<= shift;
    return true;
}

// The value of "mem=": a size, then an optional "@start", the whole text.
// Trailing characters the kernel would pass over are refused: the text is
// not what its writer meant.
bool read_memory_size(const std::string &text, unsigned long long *size) {
    size_t at = 0;
    if (!read_memparse(text, &at, size)) return false;
    if (at == text.size()) return true;
    if (text[at] != '@') return false;
    ++at;
    unsigned long long start = 0;  // where the bank begins; only its size counts
    return read_memparse(text, &at, &start) && at == text.size();
}

// A size for people: whole MiB as "NM", else bytes.
std::string size_text(unsigned long long size) {
    if (size != 0 && size % (1ull << 20) == 0) return std::to_string(size >> 20) + "M";
    return std::to_string(size) + " bytes";
}

// The VID-header offset of "ubi.mtd=": empty (the kernel's default), or a
// number with an optional KiB, MiB or GiB, the whole text.
bool reads_as_offset(const std::string &text) {
    if (text.empty()) return true;
    size_t at = 0;
    unsigned long long value = 0;
    if (!read_kernel_number(text, &at, &value)) return false;
    const std::string unit = text.substr(at);
    return unit.empty() || unit == "KiB" || unit == "MiB" || unit == "GiB";
}

// "fsN": a file-system copy of this recorder, named as the boot lines name
// it (whether N is a partition here is the copy check's to say).
bool is_filesys_copy(const std::string &device) {
    return device.size() == 3 && starts_with(device, "fs") && device[2] >= '0' && device[2] <= '9';
}

// The UBI device and volume of a root the kernel mounts from UBI, in the
// forms UBIFS reads: ubiX:NAME, ubi:NAME (device 0), '!' in place of ':',
// and ubiX_Y (volume number Y). "ubiY" (device 0, volume Y, easily taken
// for device Y) and a path (/dev/ubiX_Y, which the kernel looks up as a
// block device) are not taken. False when `root` is none of these.
bool read_ubi_root(const std::string &root, unsigned *device) {
    if (!starts_with(root, "ubi")) return false;
    size_t at = 3;
    while (at < root.size() && root[at] >= '0' && root[at] <= '9') ++at;
    const std::string number = root.substr(3, at - 3);
    if (number.size() > 2) return false;
    *device = number.empty() ? 0 : unsigned(atoi(number.c_str()));
    if (at >= root.size()) return false;
    const char separator = root[at];
    const std::string volume = root.substr(at + 1);
    if (separator == ':' || separator == '!') return !volume.empty();
    return separator == '_' && !number.empty() && all_digits(volume) && volume.size() <= 3;
}

}  // namespace

status::Status judge_kernel_line(const char *bootargs, std::string *root_copy) {
    const char *line = bootargs ? bootargs : "";
    if (root_copy) root_copy->clear();
    // The kernel reads a quoted text as one word, blanks and all, and
    // hands whatever follows "--" to init. The boot-line readers of this
    // program split at every blank: a line on which the two differ is
    // refused, as is a quoted value of a parameter read here.
    bool quoted = false;
    for (const char *c = line; *c; ++c) {
        if (*c == '"') quoted = !quoted;
        if (quoted && strchr(" \t\n\v\f\r", *c))
            return status::Status::failure(-1, 0, "a quoted text with blanks in it, which the kernel reads as one "
                                                  "word: this program does not store such a line");
    }
    const std::vector<std::string> words = words_of(line);
    std::vector<std::string> roots, fstypes, attached, memory;
    for (const std::string &w : words) {
        if (w == "--")
            return status::Status::failure(-1, 0, "a \"--\": the kernel hands what follows to init, and this program "
                                                  "does not store such a line");
        // A quote opening a word is not part of the parameter's name.
        const std::string bare = w[0] == '"' ? w.substr(1) : w;
        const bool read_here = starts_with(bare, "root=") || starts_with(bare, "rootfstype=") ||
                               starts_with(bare, "ubi.mtd=") || starts_with(bare, "mem=");
        if (read_here && w.find('"') != std::string::npos)
            return status::Status::failure(-1, 0, "%s: a quoted value, which this program does not read",
                                           shown(w).c_str());
        if (starts_with(w, "root=")) roots.push_back(w.substr(5));
        if (starts_with(w, "rootfstype=")) fstypes.push_back(w.substr(11));
        if (starts_with(w, "ubi.mtd=")) attached.push_back(w.substr(8));
        if (starts_with(w, "mem=")) memory.push_back(w.substr(4));
    }

    // Every "mem=" adds a bank; together they are the memory the system
    // has. The recorder keeps an image being installed in /dev/shm, half of
    // the memory: below 128 MiB it would start and never take an update.
    constexpr unsigned long long kLeastMemory = 128ull << 20;
    unsigned long long total = 0;
    for (const std::string &m : memory) {
        unsigned long long size = 0;
        if (!read_memory_size(m, &size))
            return status::Status::failure(-1, 0, "mem=%s: not a size the kernel reads (digits or 0x hexadecimal, "
                                                  "then k, M or G, and an optional @start)", shown(m).c_str());
        total = total + size < total ? ~0ull : total + size;
    }
    if (!memory.empty() && total < kLeastMemory)
        return status::Status::failure(-1, 0, "mem= gives the kernel %s of memory, less than the 128M the "
                                              "recorder needs to take an update (/dev/shm holds it in half of the "
                                              "memory)", size_text(total).c_str());

    for (const std::string &a : attached) {
        const size_t comma = a.find(',');
        const std::string device = a.substr(0, comma);
        const std::string rest = comma == std::string::npos ? "" : a.substr(comma + 1);
        const size_t next = rest.find(',');
        if (device.empty() || (comma != std::string::npos && !reads_as_offset(rest.substr(0, next))))
            return status::Status::failure(-1, 0, "ubi.mtd=%s: not an MTD device with a VID-header offset the "
                                                  "kernel reads", shown(a).c_str());
        // A fourth field gives the UBI device its number; the root below is
        // found by the order of "ubi.mtd=" alone.
        if (next != std::string::npos && rest.find(',', next + 1) != std::string::npos)
            return status::Status::failure(-1, 0, "ubi.mtd=%s: a UBI device number is given, which this program "
                                                  "does not follow to a copy", shown(a).c_str());
    }

    // The kernel mounts the last root= it is given.
    if (roots.empty()) return status::Status::failure(-1, 0, "it names no root file system (no root=)");
    const std::string &root = roots.back();
    if (root == "/dev/nfs") return {};
    unsigned device = 0;
    if (!read_ubi_root(root, &device))
        return status::Status::failure(-1, 0, "root=%s: this program stores only a root on a UBI volume of the "
                                              "file-system copy the line attaches (ubi.mtd=fs1 root=ubi0:rootfs) or "
                                              "over the network (root=/dev/nfs)", shown(root).c_str());
    // UBI numbers its devices in the order of "ubi.mtd=".
    if (device >= attached.size())
        return status::Status::failure(-1, 0, "root=%s is on ubi%u, which the line does not attach (%zu ubi.mtd=)",
                                       shown(root).c_str(), device, attached.size());
    const std::string copy = attached[device].substr(0, attached[device].find(','));
    if (!is_filesys_copy(copy))
        return status::Status::failure(-1, 0, "root=%s is on ubi%u, which is not a file-system copy "
                                              "(ubi.mtd=%s, not ubi.mtd=fs1 or fs2)",
                                       shown(root).c_str(), device, shown(attached[device]).c_str());
    // Without rootfstype the kernel tries only the file systems of block
    // devices, and UBIFS is none: the mount fails and the kernel panics.
    if (fstypes.empty() || fstypes.back() != "ubifs")
        return status::Status::failure(-1, 0, "root=%s is a UBI volume, which the kernel mounts only with "
                                              "rootfstype=ubifs (%s%s)",
                                       shown(root).c_str(), fstypes.empty() ? "none is given" : "rootfstype=",
                                       fstypes.empty() ? "" : shown(fstypes.back()).c_str());
    if (root_copy) *root_copy = copy;
    return {};
}

}  // namespace startable
