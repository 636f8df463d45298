/*
 * Builds and inspects the simulated recorder's directory: board.conf, one image file per flash
 * partition, the two environment copies, the identity EEPROM and the files a running system shows
 * under root/proc. BoardConfig holds board.conf as KEY=VALUE entries in file order, and every get
 * or has passes through the key table, whose per-key readers also check values for conf_problem
 * and init_problem. init_board checks everything before writing, then lays out directories,
 * board.conf, erased flash, copy 1 through factory_write, the environment, the EEPROM, marker
 * files and trusted keys, and last the boot files. boot_board replays a reboot from the
 * environment the boot loader would choose.
 */
#include "sim/board.h"

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/boot_images.h"
#include "sim/env_fixture.h"
#include "sim/sim_util.h"
#include "trust/trust.h"
#include "trust/signature_check.h"

namespace sim {

namespace {

// mtd0 to mtd9 in order; initial_config writes PARTITIONS from these, so index i is partition i
// throughout, as init_board's use of 3 for ker1 and 5 for fs1 relies on.
const char *const kPartitionNames[10] = {"uboot", "env", "logo", "ker1", "ker2",
                                         "fs1",   "fs2", "cfg",  "oem",  "rsd"};

// Byte sizes per partition in the same order, written into PARTITIONS as they stand; flash_problem
// later requires each to be whole erase blocks.
const uint32_t kSmallSizes[10] = {0x80000,  0x20000,  0x40000, 0x100000, 0x100000,
                                  0x200000, 0x200000, 0x40000, 0x40000,  0x40000};
// 1 MiB of NOR boot loader, and 128 MiB of NAND from "logo" to "rsd".
const uint32_t kRealisticSizes[10] = {0x100000,  0x20000,   0x100000, 0x600000, 0x600000,
                                      0x3000000, 0x3000000, 0x800000, 0x400000, 0x700000};

// Creates each prefix in turn, as mkdir -p does: an existing directory is fine, any other mkdir
// failure stops with errno left set for the caller's message. A leading slash keeps the path
// absolute, and empty pieces from doubled slashes are skipped.
bool make_dirs(const std::string &path) {
    std::string partial;
    std::stringstream ss(path);
    std::string piece;
    if (!path.empty() && path[0] == '/') partial = "/";
    while (std::getline(ss, piece, '/')) {
        if (piece.empty()) continue;
        partial += piece + "/";
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// nftw callback; a nonzero result from remove stops the walk and makes nftw fail.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Removes a directory and what it holds (nothing there is fine) by calls of
// its own: the board's directory may be any name, a quote in it included.
bool remove_tree(const std::string &path) {
    struct stat st;
    // A path that does not exist counts as removed; any other lstat failure is a failure.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    // FTW_DEPTH visits a directory's contents before the directory, so each directory is empty
    // when removed; FTW_PHYS removes a symbolic link itself instead of walking into what it points
    // at.
    return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector writes nothing and still succeeds; fclose's result counts too, since
    // buffered bytes reach the file there.
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

bool write_filled(const std::string &path, size_t size, uint8_t fill) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // Writes in 1 MiB chunks instead of building the whole partition in memory; the last chunk is
    // cut to what remains, so 0x180000 bytes is one chunk of 0x100000 and one of 0x80000.
    std::vector<uint8_t> chunk(1 << 20, fill);
    bool ok = true;
    for (size_t done = 0; ok && done < size; done += chunk.size()) {
        size_t n = std::min(chunk.size(), size - done);
        ok = fwrite(chunk.data(), 1, n, f) == n;
    }
    return fclose(f) == 0 && ok;
}

// Writes `image` into partition `index` as the factory's programmer does:
// block by block, past the bad blocks board.conf names. On a hardware-ECC
// board the pages it programs get their ECC bytes (DIR/flash/mtdN.ecc: 0xFF
// erased, 0x00 programmed).
bool factory_write(const std::string &dir, const BoardConfig &conf, int index, const Partition &part,
                   const std::vector<uint8_t> &image) {
    // Only BAD_BLOCKS items of this device count: with index 5, "mtd5:3" adds block 3 and "mtd6:3"
    // is passed over.
    std::vector<uint32_t> bad;
    for (const auto &item : split(conf.get("BAD_BLOCKS"), ',')) {
        std::string rest;
        if (parse_device_item(trim(item), &rest) == index) bad.push_back(uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    // The chip starts erased at the partition's full size, so whatever the image does not cover
    // stays 0xFF.
    std::vector<uint8_t> chip(part.size, 0xFF);
    size_t done = 0;
    // Stops when the image is placed or the next block would run past the partition. A bad block
    // is skipped and the image goes on in the next good one: with block 1 bad, a three-block image
    // lands in blocks 0, 2 and 3.
    for (uint32_t block = 0; done < image.size() && (block + 1) * size_t(part.erasesize) <= chip.size(); ++block) {
        if (std::find(bad.begin(), bad.end(), block) != bad.end()) continue;
        // The last piece may be part of a block; the rest of that block stays erased.
        const size_t n = std::min<size_t>(part.erasesize, image.size() - done);
        std::copy(image.begin() + ptrdiff_t(done), image.begin() + ptrdiff_t(done + n),
                  chip.begin() + ptrdiff_t(block) * part.erasesize);
        done += n;
    }
    // A copy that does not fit past the bad blocks stays as far as it got,
    // as a programmer that ran out of blocks leaves it.
    if (!write_file(flash_path(dir, index), chip)) return false;
    // Without hardware ECC there is no spare-area file.
    if (!conf.nand_hw_ecc()) return true;
    const uint32_t page = conf.nand_page();
    // One byte per page: 0x00 once any byte of the page differs from 0xFF, else 0xFF. A
    // 0x100000-byte partition of 2048-byte pages has 512 entries.
    std::vector<uint8_t> spare(part.size / page, 0xFF);
    for (size_t p = 0; p < spare.size(); ++p)
        for (size_t i = p * page; i < (p + 1) * page; ++i)
            if (chip[i] != 0xFF) {
                spare[p] = 0x00;
                break;
            }
    return write_file(dir + "/flash/mtd" + std::to_string(index) + ".ecc", spare);
}

// ---- readers of board.conf values -----------------------------------------

bool is_number(const std::string &text) {
    // Accepts what strtol reads whole in base 0 (decimal, 0x hexadecimal, leading-0 octal) without
    // overflow; empty text and trailing characters fail, so "08" and "12k" are no numbers.
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    strtol(text.c_str(), &end, 0);
    return *end == '\0' && errno == 0;
}

// No error check of its own: every caller has passed is_number first.
long long number_value(const std::string &v) { return strtoll(v.c_str(), nullptr, 0); }

// A number that fits its field: from Lo to Hi (no upper end when Hi is -1).
template <long long Lo, long long Hi>
std::string number_in(const std::string &v) {
    // An empty result means the value reads; the other results are phrases that follow the value
    // in a message.
    if (!is_number(v)) return "is not a number";
    const long long n = number_value(v);
    // Hi below zero stands for no upper end, so number_in<0, kNoEnd> refuses only negatives.
    if (Hi < 0 && n < Lo) return "is less than " + std::to_string(Lo);
    if (Hi >= 0 && (n < Lo || n > Hi)) return "is outside " + std::to_string(Lo) + " to " + std::to_string(Hi);
    return "";
}
constexpr long long kNoEnd = -1;

// n & (n - 1) clears the lowest set bit and leaves zero only for a single bit: 2048 & 2047 is 0,
// 3000 & 2999 is not.
bool power_of_two(long long n) { return n > 0 && (n & (n - 1)) == 0; }

// A power of two from Lo to Hi, as flash geometry is.
template <long long Lo, long long Hi>
std::string power_of_two_in(const std::string &v) {
    if (!is_number(v)) return "is not a number";
    const long long n = number_value(v);
    if (!power_of_two(n) || n < Lo || n > Hi)
        return "is no power of two from " + std::to_string(Lo) + " to " + std::to_string(Hi);
    return "";
}

// Only the exact texts "0" and "1"; "01" or "true" are refused.
std::string flag(const std::string &v) { return v == "0" || v == "1" ? "" : "is neither 0 nor 1"; }

// Any text reads, the empty one included.
std::string text(const std::string &) { return ""; }

std::string layout(const std::string &v) { return v == "small" || v == "realistic" ? "" : "is neither small nor realistic"; }

std::string i2c_driver(const std::string &v) {
    return v == "vendor" || v == "standard" ? "" : "is neither vendor nor standard";
}

// Ten NAME:SIZE items, mtd0 to mtd9.
std::string partitions(const std::string &v) {
    // Exactly ten items, one per partition; nine or eleven are refused as a whole.
    const auto items = split(v, ',');
    if (items.size() != 10) return "does not list ten partitions NAME:SIZE";
    for (const auto &item : items) {
        const size_t colon = item.find(':');
        // A colon at 0 means an empty name; no colon means no size.
        if (colon == 0 || colon == std::string::npos || !is_number(item.substr(colon + 1)))
            return "has an item that is not NAME:SIZE: " + item;
        const long long size = number_value(item.substr(colon + 1));
        // The size must fit Partition::size, a 32-bit field, and be at least 1.
        if (size <= 0 || size > 0xFFFFFFFFLL) return "has a size that no partition has: " + item;
    }
    return "";
}

// A list of mtdN:NUMBER items; with `number_optional`, mtdN alone too.
std::string device_items(const std::string &v, bool number_optional) {
    for (const auto &item : split(v, ',')) {
        std::string rest;
        // parse_device_item yields a negative for an item naming no mtd0 to mtd9, and leaves the
        // text after the colon in rest.
        if (parse_device_item(item, &rest) < 0) return "has an item that names no device mtd0 to mtd9: " + item;
        const bool alone = item.find(':') == std::string::npos;
        // A bare mtdN is accepted only when the key allows the whole device (ERASE_FAIL,
        // UBI_ATTACHED); with a colon the rest must be a number.
        if (alone ? !number_optional : !is_number(rest))
            return "has an item that is not mtdN:" + std::string(number_optional ? "[NUMBER]: " : "NUMBER: ") + item;
    }
    return "";
}
std::string device_numbers(const std::string &v) { return device_items(v, false); }
std::string device_maybe_numbers(const std::string &v) { return device_items(v, true); }

std::string io_errors(const std::string &v) {
    for (const auto &item : split(v, ',')) {
        std::string rest;
        if (parse_device_item(item, &rest) < 0) return "has an item that names no device mtd0 to mtd9: " + item;
        // A bare mtdN reads; after a colon only "read" or "write" may follow.
        if (item.find(':') != std::string::npos && rest != "read" && rest != "write")
            return "has an item that is not mtdN[:read|:write]: " + item;
    }
    return "";
}

std::string nor_sector(const std::string &v) { return v == "4096" || v == "65536" ? "" : "is neither 4096 nor 65536"; }

// mtdN:OFFSET or mtdN:OFFSET:K items.
std::string ecc_pages(const std::string &v) {
    for (const auto &item : split(v, ',')) {
        std::string rest;
        if (parse_device_item(item, &rest) < 0) return "has an item that names no device mtd0 to mtd9: " + item;
        const size_t colon = rest.find(':');
        // The offset before a second colon must be a number, and so must K after it: mtd6:0x800:2
        // reads, mtd6:0x800:x does not.
        if (!is_number(rest.substr(0, colon)) || (colon != std::string::npos && !is_number(rest.substr(colon + 1))))
            return "has an item that is not mtdN:OFFSET[:K]: " + item;
        // mtd6:0x800:0 reads as numbers but is refused, since K counts programs.
        if (colon != std::string::npos && number_value(rest.substr(colon + 1)) < 1)
            return "has an item whose K (programs) is less than 1: " + item;
    }
    return "";
}

std::string names(const std::string &v) {
    for (const auto &name : split(v, ','))
        if (name.find_first_of(" \t:=") != std::string::npos) return "has an item that is no partition name: " + name;
    return "";
}

// A directory of the recorder's own file systems, as /mnt/nand.
std::string recorder_directory(const std::string &v) {
    // "/mnt/nand" passes; "mnt/nand", "/mnt/nand/" and "/" alone are refused.
    return !v.empty() && v[0] == '/' && v.back() != '/' ? "" : "is no absolute directory path (as /mnt/nand)";
}

// One line a key. A new key of the simulator gets its line here (and in
// help_text()); boardsim refuses keys that have none.
const std::vector<ConfKey> kConfKeys = {
    {"LAYOUT", layout},
    {"PARTITIONS", partitions},
    {"NAND_PAGE", power_of_two_in<256, 65536>},
    {"NAND_OOB", number_in<0, 65536>},
    {"NAND_BLOCK", power_of_two_in<512, 0x4000000>},
    {"ENV_ON_NAND", flag},
    {"NOR_ERASE", nor_sector},
    {"NAND_HW_ECC", flag},
    {"MODEL_LINE", text},
    {"PHY_WORD", number_in<0, 0xFFFF>},
    {"ID_BYTE", number_in<0, 255>},
    {"PSE", flag},
    {"I2C", flag},
    {"DEV_MEM", flag},
    {"I2C_DRIVER", i2c_driver},
    {"MDIO_STUCK", flag},
    {"MMAP_FAIL", flag},
    {"NAND_PAGE_PROGRAM_US", number_in<0, kNoEnd>},
    {"NAND_PAGE_READ_US", number_in<0, kNoEnd>},
    {"NAND_BLOCK_ERASE_US", number_in<0, kNoEnd>},
    {"NOR_BYTE_PROGRAM_NS", number_in<0, kNoEnd>},
    {"NOR_SECTOR_ERASE_US", number_in<0, kNoEnd>},
    {"BAD_BLOCKS", device_numbers},
    {"WEAK_PAGES", device_numbers},
    {"WORN_PAGES", device_numbers},
    {"ECC_CORRECTED", ecc_pages},
    {"ECC_FAILED", ecc_pages},
    {"STUCK_BITS", device_numbers},
    {"ERASE_FAIL", device_maybe_numbers},
    {"IO_ERROR", io_errors},
    {"TYPE_OVERRIDE", device_numbers},
    {"PROC_MTD_HIDE", names},
    {"POWER_CUT_AFTER", number_in<0, kNoEnd>},
    {"EEPROM_READ_FAIL", number_in<0, 255>},
    {"NO_SPACE", recorder_directory},
    {"I2C_BUSY", number_in<0, 0x7F>},
    {"DROP_CACHES_FAIL", flag},
    {"LOCK_WAIT_LIMIT", number_in<0, kNoEnd>},
    {"PAUSE_AT", number_in<0, kNoEnd>},
    {"NAND_SUBPAGE", power_of_two_in<256, 65536>},
    {"UBI", flag},
    {"UBI_ATTACHED", device_maybe_numbers},
    {"UBI_DETACH_FAIL", flag},
};

// A key the simulator reads must have its line in the table, or boardsim
// would refuse the very key it acts on; a test that reaches such a read
// stops here and says so.
const std::string &known_key(const std::string &key) {
    // Returns the key itself, so get and has can check a key and use it in one step.
    for (const ConfKey &k : kConfKeys)
        if (key == k.name) return key;
    fprintf(stderr, "board.conf key %s is read but has no line in the key table (sim/board.cpp)\n", key.c_str());
    abort();
}

}  // namespace

// The whole key table, in its order, as boardsim keys lists it.
const std::vector<ConfKey> &conf_keys() { return kConfKeys; }

// The key's own reader decides; a key outside the table has no reader and gets a fixed phrase.
std::string conf_value_problem(const std::string &key, const std::string &value) {
    for (const ConfKey &k : kConfKeys)
        if (key == k.name) return k.why_unreadable(value);
    return "is no value of a known key";
}

// Builds the whole message: "ID_BYTE=256" gives "ID_BYTE=256: the value is outside 0 to 255";
// empty when the value reads.
std::string conf_entry_problem(const std::string &key, const std::string &value) {
    for (const ConfKey &k : kConfKeys)
        if (key == k.name) {
            const std::string why = k.why_unreadable(value);
            return why.empty() ? "" : key + "=" + value + ": the value " + why;
        }
    return "unknown board.conf key " + key + " (boardsim keys lists them)";
}

namespace {

std::string hex(unsigned long long n) {
    // Holds "0x", up to sixteen hexadecimal digits and the terminator.
    char text[24];
    snprintf(text, sizeof text, "0x%llx", n);
    return text;
}

// What the board's flash makes of the entries, each readable on its own:
// the NAND geometry holds together, every partition is whole erase blocks,
// and every block, page or byte a fault names lies inside its partition
// (on NAND where only NAND has it). A fault outside would never happen, and
// the test that set it would test nothing.
std::string flash_problem(const BoardConfig &conf) {
    // The "KEY=VALUE: " start of each message.
    auto entry = [&](const char *key) { return std::string(key) + "=" + conf.get(key) + ": "; };
    // Offsets, blocks and sub-pages are compared with this page size; each geometry key is checked
    // only when board.conf sets it.
    const uint32_t page = conf.nand_page();
    if (conf.has("NAND_OOB") && conf.nand_oob() > page)
        return entry("NAND_OOB") + "the spare area is larger than the page of " + std::to_string(page) + " bytes";
    if (conf.has("NAND_BLOCK") && conf.get_long("NAND_BLOCK", 0) < long(page))
        return entry("NAND_BLOCK") + "the erase block is smaller than the page of " + std::to_string(page) + " bytes";
    if (conf.has("NAND_SUBPAGE") && conf.get_long("NAND_SUBPAGE", 0) > long(page))
        return entry("NAND_SUBPAGE") + "the sub-page is larger than the page of " + std::to_string(page) + " bytes";
    const std::vector<Partition> parts = conf.partitions();
    // With 0x20000-byte erase blocks a 0x30000-byte partition is refused, being one and a half
    // blocks.
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].size % parts[i].erasesize != 0)
            return entry("PARTITIONS") + "mtd" + std::to_string(i) + " (" + parts[i].name + ") of " +
                   hex(parts[i].size) + " bytes is no whole number of its erase blocks of " +
                   hex(parts[i].erasesize) + " bytes";
    // Each fault key: what its number names (a block, a byte offset, a
    // type) and whether only NAND has it.
    enum class Names { Block, Offset, Type };
    struct Fault {
        const char *key;
        Names names;
        bool nand_only;
    };
    const Fault faults[] = {
        {"BAD_BLOCKS", Names::Block, false},      {"ERASE_FAIL", Names::Block, false},
        {"WEAK_PAGES", Names::Offset, false},     {"WORN_PAGES", Names::Offset, true},
        {"STUCK_BITS", Names::Offset, false},     {"ECC_CORRECTED", Names::Offset, true},
        {"ECC_FAILED", Names::Offset, true},      {"TYPE_OVERRIDE", Names::Type, false},
    };
    for (const Fault &f : faults)
        for (const auto &raw : split(conf.get(f.key), ',')) {
            const std::string item = trim(raw);
            std::string rest;
            const int n = parse_device_item(item, &rest);
            // Such an item was already refused by its key's reader, and conf_problem runs this
            // check only after every reader passed.
            if (n < 0 || n >= int(parts.size())) continue;  // the reader of the value refused it
            const Partition &p = parts[size_t(n)];
            const std::string device = "mtd" + std::to_string(n) + " (" + p.name + ")";
            // A NAND-only fault on a NOR partition is refused even when it names the whole device.
            if (f.nand_only && !p.nand) return entry(f.key) + device + " is not NAND: " + item;
            // A bare mtdN has no number to bring inside the partition.
            if (rest.empty()) continue;  // the whole device
            const unsigned long long value = strtoull(rest.c_str(), nullptr, 0);
            // A 0x200000-byte partition of 0x20000-byte blocks has blocks 0 to 15, so block 16 is
            // refused.
            if (f.names == Names::Block && value >= p.size / p.erasesize)
                return entry(f.key) + "block " + std::to_string(value) + " is outside " + device +
                       ", which has blocks 0 to " + std::to_string(p.size / p.erasesize - 1);
            // An offset is a byte inside the partition: 0 to size - 1.
            if (f.names == Names::Offset && value >= p.size)
                return entry(f.key) + "offset " + hex(value) + " is outside " + device + ", which has bytes 0 to " +
                       hex(p.size - 1);
            if (f.names == Names::Type && value > 255)
                return entry(f.key) + "type " + std::to_string(value) + " is outside 0 to 255: " + item;
        }
    return "";
}

}  // namespace

// The first problem found, in this order: the first line that is not KEY=VALUE, then each entry's
// value in file order, then the flash-wide checks; empty when there is none.
std::string conf_problem(const BoardConfig &conf) {
    if (!conf.malformed().empty())
        return "line " + std::to_string(conf.malformed().front().first) + " is not KEY=VALUE: " +
               conf.malformed().front().second;
    for (const auto &e : conf.entries()) {
        const std::string problem = conf_entry_problem(e.first, e.second);
        if (!problem.empty()) return problem;
    }
    return flash_problem(conf);
}

std::string flash_path(const std::string &dir, int index) {
    // The file holding partition index's bytes as on the chip; factory_write and init_board write
    // their images here.
    return dir + "/flash/mtd" + std::to_string(index) + ".bin";
}

std::string record_text(const std::string &name, uint32_t ver, uint32_t size, uint32_t date) {
    // The record layout partition variables hold: version and date as eight hexadecimal digits,
    // size in decimal, and a closing blank after the date.
    char text[128];
    snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name.c_str(), ver, size,
             date);
    return text;
}

BoardConfig BoardConfig::load(const std::string &dir) {
    BoardConfig conf;
    // A missing board.conf leaves the stream failed, so the loop never runs and the configuration
    // is empty.
    std::ifstream in(dir + "/board.conf");
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Only a '#' in the first column marks a comment; keys and values are kept untrimmed.
        if (trim(line).empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        // A line that says nothing the simulator can read is kept to be
        // refused, not skipped: "BAD_BLOCKS mtd6:0" meant a fault.
        if (eq == std::string::npos || eq == 0) {
            // Kept with its 1-based line number for conf_problem to report.
            conf.malformed_.emplace_back(number, line);
            continue;
        }
        // A key given twice keeps the last value at the first one's position.
        conf.set(line.substr(0, eq), line.substr(eq + 1));
    }
    return conf;
}

void BoardConfig::save(const std::string &dir) const {
    // Truncates and rewrites the file in entry order; malformed lines are not written back.
    std::ofstream out(dir + "/board.conf", std::ios::trunc);
    out << "# Simulated recorder; keys are documented in `boardsim --help`.\n";
    for (const auto &e : entries_) out << e.first << "=" << e.second << "\n";
}

std::string BoardConfig::get(const std::string &key, const std::string &fallback) const {
    // Checked before any lookup, so asking for an unlisted key aborts even when board.conf sets
    // it.
    known_key(key);
    for (const auto &e : entries_)
        if (e.first == key) return e.second;
    return fallback;
}

long BoardConfig::get_long(const std::string &key, long fallback) const {
    // The fallback stands only for an absent key; a value strtol cannot read gives 0.
    if (!has(key)) return fallback;
    return strtol(get(key).c_str(), nullptr, 0);
}

bool BoardConfig::has(const std::string &key) const {
    known_key(key);
    for (const auto &e : entries_)
        if (e.first == key) return true;
    return false;
}

// No key check here, so load can keep an unknown key for conf_problem to refuse. An existing key
// is replaced in place, keeping the order save writes.
void BoardConfig::set(const std::string &key, const std::string &value) {
    for (auto &e : entries_)
        if (e.first == key) {
            e.second = value;
            return;
        }
    entries_.emplace_back(key, value);
}

void BoardConfig::erase(const std::string &key) {
    // Only the first match goes; set never adds a second entry for a key.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
            entries_.erase(it);
            return;
        }
}

std::vector<Partition> BoardConfig::partitions() const {
    std::vector<Partition> parts;
    // The default erase block is 64 pages: 2048-byte pages give 0x20000.
    const uint32_t nand_block = uint32_t(get_long("NAND_BLOCK", long(nand_page()) * 64));
    const bool env_on_nand = get_long("ENV_ON_NAND", 0) != 0;
    std::stringstream ss(get("PARTITIONS"));
    std::string item;
    int index = 0;
    // Items past the tenth are ignored; a missing PARTITIONS gives no partitions.
    while (std::getline(ss, item, ',') && index < 10) {
        Partition p;
        size_t colon = item.find(':');
        p.name = item.substr(0, colon);
        // An item without a colon gets size 0.
        p.size = colon == std::string::npos ? 0 : uint32_t(strtoul(item.c_str() + colon + 1, nullptr, 0));
        // mtd0 is always NOR, mtd1 is NAND only with ENV_ON_NAND, and mtd2 on are NAND.
        p.nand = index >= 2 || (index == 1 && env_on_nand);
        // A NAND "env" partition always has 0x10000-byte erase blocks, whatever NAND_BLOCK says.
        p.erasesize = !p.nand ? nor_erase() : index == 1 ? 0x10000u : nand_block;
        parts.push_back(p);
        ++index;
    }
    return parts;
}

std::vector<std::pair<std::string, std::string>> default_environment(const InitOptions &options,
                                                                     const BoardConfig &conf) {
    const uint32_t date = 0x07E80111;  // 2024/1/17
    // Anything but "realistic" takes the small sizes of the ker1 and fs1 records.
    const bool small = conf.get("LAYOUT") != "realistic";
    // Records exist only for uboot, logo, ker1 and fs1, so env, ker2, fs2 and the rest start
    // without one.
    EnvVars vars = {
        {"bootargs", "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs"},
        {"bootcmd", "nand read 0x82000000 ker1 0x600000; bootm 0x82000000"},
        {"bootdelay", "1"},
        {"baudrate", "115200"},
        {"ver", "U-Boot 2010.06 (Jan 17 2024 - 10:00:00) 71.9.1.4"},
        {"uboot", record_text("uboot", 0x47090104, 0x40000, date)},
        {"logo", record_text("logo", 0x47090002, 0x10000, date)},
        {"ker1", record_text("ker1", 0x47090013, small ? 0x80000 : 0x300000, date)},
        {"fs1", record_text("fs1", 0x47090013, small ? 0x100000 : 0x2000000, date)},
    };
    // Set only when the option gives a hardware version; otherwise the variable is absent.
    if (!options.hard_version.empty()) vars.emplace_back("hard_version", options.hard_version);
    // Each override replaces a variable in place, removes it when its value is empty, or is
    // appended when new and not empty; removing an absent variable does nothing.
    for (const auto &o : options.env_overrides) {
        bool replaced = false;
        for (auto it = vars.begin(); it != vars.end(); ++it)
            if (it->first == o.first) {
                if (o.second.empty())
                    vars.erase(it);
                else
                    it->second = o.second;
                replaced = true;
                break;
            }
        if (!replaced && !o.second.empty()) vars.push_back(o);
    }
    return vars;
}

std::string read_trusted_key(const std::string &path, std::vector<uint8_t> *bytes) {
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) return "read " + path + ": " + strerror(errno);
    // Reads at most 4096 bytes and cuts the vector to what was read; the bytes are left in *bytes
    // to be copied as they stand.
    bytes->assign(4096, 0);
    bytes->resize(fread(bytes->data(), 1, bytes->size(), in));
    fclose(in);
    trust::PublicKey parsed;
    std::string why;
    // A file that does not parse as a public key is refused before init writes anything.
    if (!trust::parse_public_key(reinterpret_cast<const char *>(bytes->data()), bytes->size(), &parsed, &why))
        return path + ": " + why;
    return "";
}

namespace {

// board.conf as init writes it for `o`.
BoardConfig initial_config(const InitOptions &o) {
    BoardConfig conf;
    conf.set("LAYOUT", o.layout);
    // Anything but "small" gets the realistic sizes; init_problem refuses other layouts before a
    // board is written.
    const uint32_t *sizes = o.layout == "small" ? kSmallSizes : kRealisticSizes;
    std::string parts;
    for (int i = 0; i < 10; ++i) {
        char item[48];
        // The comma before every item but the first, then NAME:0xSIZE, as partitions() reads them
        // back.
        snprintf(item, sizeof item, "%s%s:0x%x", i ? "," : "", kPartitionNames[i], sizes[i]);
        parts += item;
    }
    conf.set("PARTITIONS", parts);
    conf.set("NAND_PAGE", std::to_string(o.nand_page));
    conf.set("NAND_OOB", std::to_string(o.nand_oob));
    conf.set("ENV_ON_NAND", o.env_on_nand ? "1" : "0");
    conf.set("MODEL_LINE", o.model_line);
    conf.set("PHY_WORD", std::to_string(o.phy_word));
    conf.set("ID_BYTE", std::to_string(o.id_byte));
    conf.set("PSE", o.pse ? "1" : "0");
    conf.set("I2C", o.i2c ? "1" : "0");
    conf.set("DEV_MEM", o.dev_mem ? "1" : "0");
    // The --set entries come after the options, so "--set PSE=1" wins over the pse option.
    for (const auto &kv : o.conf) conf.set(kv.first, kv.second);
    return conf;
}

}  // namespace

std::string init_problem(const InitOptions &o) {
    // Checked first: initial_config would otherwise quietly take the realistic sizes.
    if (o.layout != "small" && o.layout != "realistic") return "unknown layout " + o.layout + " (small or realistic)";
    // Each --set entry as given, then the board.conf they make together
    // with the options: a key the simulator would ignore, or a fault it
    // could never meet, makes a fault test that tests nothing.
    for (const auto &kv : o.conf) {
        const std::string problem = conf_entry_problem(kv.first, kv.second);
        if (!problem.empty()) return problem;
    }
    // The whole configuration, geometry and fault ranges included, as a run will load it.
    return conf_problem(initial_config(o));
}

bool init_board(const std::string &dir, const InitOptions &o, std::string *error) {
    // Appends strerror(errno), so it is called right after the call that failed, before anything
    // else can change errno.
    auto fail = [&](const std::string &what) {
        if (error) *error = what + ": " + strerror(errno);
        return false;
    };
    // Everything asked for is checked before the first file is written.
    const std::string problem = init_problem(o);
    if (!problem.empty()) {
        if (error) *error = problem;
        return false;
    }
    // Every key is read and parsed before any file is written, so a bad key leaves the directory
    // as it was.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> keys_to_trust;
    for (const std::string &key : o.trusted_keys) {
        std::vector<uint8_t> bytes;
        const std::string problem = read_trusted_key(key, &bytes);
        if (!problem.empty()) {
            if (error) *error = problem;
            return false;
        }
        // The file name is the last path component, with ".pub" added unless it ends so:
        // "/tmp/a.key" becomes "a.key.pub"; with no slash rfind gives npos and npos + 1 is 0, the
        // whole name.
        std::string name = key.substr(key.rfind('/') + 1);
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pub") != 0) name += ".pub";
        keys_to_trust.emplace_back(name, bytes);
    }
    for (const char *sub : {"/flash", "/root/mnt/nand", "/root/mnt/nand2", "/root/dev/shm",
                            "/root/opt/app/bin", "/root/share", "/root/run"})
        if (!make_dirs(dir + sub)) return fail("mkdir " + dir + sub);

    const BoardConfig conf = initial_config(o);
    // board.conf is written before the flash, since the partitions below are read back from the
    // same configuration.
    conf.save(dir);

    // Flash as it leaves the factory: erased, then the environment.
    auto partitions = conf.partitions();
    for (int i = 0; i < int(partitions.size()); ++i) {
        std::string path = flash_path(dir, i);
        // Each partition file is rewritten erased at its configured size, replacing any earlier
        // board's.
        if (!write_filled(path, partitions[i].size, 0xFF)) return fail("write " + path);
        // A leftover spare-area file would make pages of an earlier board read as programmed; its
        // absence is fine, so the result is ignored.
        remove((dir + "/flash/mtd" + std::to_string(i) + ".ecc").c_str());  // spare areas erased too
    }
    // A bad-block list and logs of an earlier board go, so a board made over an old one starts
    // without them.
    remove((dir + "/flash/badblocks").c_str());
    remove((dir + "/commands.log").c_str());
    remove((dir + "/reboot.log").c_str());
    remove((dir + "/kernel.log").c_str());
    // A fresh recorder has attached nothing yet.
    if (!remove_tree(dir + "/root/sys")) return fail("rm " + dir + "/root/sys");

    // Copy 1 as the factory ships it: a kernel the boot loader starts and a
    // UBI root file system made for this flash, of the sizes their records
    // give; copy 2 stays erased.
    const bool small = o.layout == "small";
    const Partition &fs1 = partitions[5];
    UbiSpec fs;
    fs.peb_size = fs1.erasesize;
    fs.page_size = conf.nand_page();
    // NAND_SUBPAGE when set, else the page with hardware ECC, else the smaller of 512 and the
    // page: 2048-byte pages without ECC give 512, 256-byte pages give 256.
    fs.vid_hdr_offset = uint32_t(conf.get_long("NAND_SUBPAGE", conf.nand_hw_ecc() ? long(fs.page_size)
                                                                                   : std::min(512L, long(fs.page_size))));
    // The block count comes from fs1's recorded size: small with 0x20000-byte blocks is 8 blocks,
    // so the volume gets 6, the other two going to the layout volume.
    const uint32_t fs_pebs = (small ? 0x100000u : 0x2000000u) / fs1.erasesize;
    fs.volume_lebs = fs_pebs > 2 ? fs_pebs - 2 : 1;
    // The kernel size is 64 bytes short of ker1's recorded size, the length of a legacy image
    // header.
    if (!factory_write(dir, conf, 3, partitions[3], make_kernel_image((small ? 0x80000u : 0x300000u) - 64)) ||
        !factory_write(dir, conf, 5, fs1, make_ubi_image(fs)))
        return fail("write copy 1");

    EnvVars vars = default_environment(o, conf);
    // The same variables encoded twice, back to back, the block made with 2 first.
    std::vector<uint8_t> env_part = encode_env_block(vars, 2);
    std::vector<uint8_t> copy1 = encode_env_block(vars, 1);
    env_part.insert(env_part.end(), copy1.begin(), copy1.end());
    // Padding with erased bytes only when shorter than the partition; a longer result is written
    // whole.
    if (env_part.size() < partitions[1].size) env_part.resize(partitions[1].size, 0xFF);
    if (!write_file(flash_path(dir, 1), env_part)) return fail("write env");

    // The EEPROM starts erased; with chip info, bytes 0 to 31 are zeroed and the text copied over
    // them, cut at 32 bytes.
    std::vector<uint8_t> eeprom(256, 0xFF);
    if (!o.chipinfo_eeprom.empty()) {
        std::fill(eeprom.begin(), eeprom.begin() + 32, 0);
        memcpy(eeprom.data(), o.chipinfo_eeprom.data(), std::min<size_t>(32, o.chipinfo_eeprom.size()));
    }
    if (!write_file(dir + "/eeprom.bin", eeprom)) return fail("write eeprom");

    std::string oem_db = dir + "/root/mnt/nand2/oem.db";
    std::string special = dir + "/root/opt/app/bin/special_oem.cfg";
    // Markers of an earlier board go, so only the options asked for leave them; each is created
    // empty.
    remove(oem_db.c_str());
    remove(special.c_str());
    if (o.oem_db && !write_file(oem_db, {})) return fail("write " + oem_db);
    if (o.special_oem && !write_file(special, {})) return fail("write " + special);

    // Trusted keys live on the root file system, as on the recorder.
    const std::string keys = dir + "/root/etc/update/keys.d";
    // The keys directory is made only when there is a key to trust.
    if (!keys_to_trust.empty() && !make_dirs(keys)) return fail("mkdir " + keys);
    for (const auto &key : keys_to_trust)
        if (!write_file(keys + "/" + key.first, key.second)) return fail("write " + keys + "/" + key.first);
    // The recorder as it first starts: copy 1, with the factory's line.
    std::string bootargs;
    // The last "bootargs" in the list wins; one removed with an empty --env leaves an empty line.
    for (const auto &v : vars)
        if (v.first == "bootargs") bootargs = v.second;
    return write_boot_files(dir, bootargs, error);
}

namespace {

// A random UUID, version 4, as the kernel's boot_id shows it.
std::string random_uuid() {
    uint8_t b[16] = {};
    FILE *f = fopen("/dev/urandom", "rb");
    const bool read = f && fread(b, 1, sizeof b, f) == sizeof b;
    if (f) fclose(f);
    // When /dev/urandom cannot be read, rand() fills all sixteen bytes.
    if (!read)
        for (uint8_t &x : b) x = uint8_t(rand());
    // Sets the version 4 nibble in byte 6 and the variant bits 10 in byte 8, as a version-4 UUID
    // has them.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char text[40];
    // Thirty-six characters and the terminator fit the 40-byte buffer.
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::vector<uint8_t> text_bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

// Every call writes a fresh boot id, so each init and each boot looks like a new boot to the
// update program.
bool write_boot_files(const std::string &dir, const std::string &bootargs, std::string *error) {
    const std::string random = dir + "/root/proc/sys/kernel/random";
    if (!make_dirs(random)) {
        if (error) *error = "mkdir " + random + ": " + strerror(errno);
        return false;
    }
    // /proc/cmdline gets the boot line with a closing newline, as the kernel shows it.
    for (const auto &file : {std::make_pair(dir + "/root/proc/cmdline", bootargs + "\n"),
                             std::make_pair(random + "/boot_id", random_uuid() + "\n")})
        if (!write_file(file.first, text_bytes(file.second))) {
            if (error) *error = "write " + file.first + ": " + strerror(errno);
            return false;
        }
    return true;
}

bool boot_board(const std::string &dir, std::string *error) {
    // Loaded without conf_problem; its getters still abort on a key outside the table.
    BoardConfig conf = BoardConfig::load(dir);
    int chosen = -1;
    const DecodedEnv env = boot_loader_env(dir, &chosen);
    bool found = false;
    std::string bootargs = env.get("bootargs", &found);
    // Also taken when the chosen copy has no "bootargs"; default InitOptions means no --env
    // overrides apply.
    if (chosen < 0 || !found) {
        // Neither copy valid: the boot loader's built-in default.
        for (const auto &v : default_environment(InitOptions(), conf))
            if (v.first == "bootargs") bootargs = v.second;
    }
    // UBI starts afresh: what a run attached is gone, the root file system
    // is the running copy's.
    if (!remove_tree(dir + "/root/sys")) {
        if (error) *error = "rm " + dir + "/root/sys: " + strerror(errno);
        return false;
    }
    // The first "=fs" and the digit after it pick the running copy: "ubi.mtd=fs1 root=..." picks
    // fs1. Any other line leaves UBI_ATTACHED as it is.
    const size_t fs = bootargs.find("=fs");
    if (conf.has("UBI_ATTACHED") && fs != std::string::npos && fs + 3 < bootargs.size() &&
        (bootargs[fs + 3] == '1' || bootargs[fs + 3] == '2')) {
        // The other file-system copy's item gives way to the running one's;
        // any other partition stays attached.
        const auto parts = conf.partitions();
        // A name no partition has leaves the running device out, and only the other items remain.
        const std::string name = std::string("fs") + bootargs[fs + 3];
        std::string attached;
        for (size_t i = 0; i < parts.size(); ++i)
            if (parts[i].name == name) attached = "mtd" + std::to_string(i);
        for (const std::string &item : split(conf.get("UBI_ATTACHED"), ',')) {
            std::string rest;
            const int n = parse_device_item(trim(item), &rest);
            const bool copy = n >= 0 && n < int(parts.size()) && (parts[n].name == "fs1" || parts[n].name == "fs2");
            // Items naming fs1 or fs2 are dropped, so the running copy's device, placed first,
            // replaces the other copy's: with fs1 running, "mtd6,mtd8" becomes "mtd5,mtd8".
            if (!copy && !trim(item).empty()) attached += (attached.empty() ? "" : ",") + trim(item);
        }
        // Saved back, so the next run sees the attachment that goes with this boot's root.
        conf.set("UBI_ATTACHED", attached);
        conf.save(dir);
    }
    return write_boot_files(dir, bootargs, error);
}

// The text of boardsim --help: every command, init option and board.conf key with its meaning and
// default.
std::string help_text() {
    return R"(Usage:
  boardsim init DIR [options]   make a factory-fresh simulated recorder in DIR
  boardsim run DIR -- ARGS...   run the update program against the recorder in DIR
  boardsim env DIR [NAME]       the environment the boot loader would choose (or
                                one variable's value); --copies: each copy's CRC
                                and save counter
  boardsim read DIR N           partition N's bytes as a reader that skips bad
                                blocks sees them, on standard output
  boardsim mkimage kernel OUT [--size BYTES] [--seed N]
                                a legacy kernel image the boot loader starts (ARM,
                                Linux, both CRCs right; 65536 data bytes by default)
  boardsim mkimage ubi OUT [--peb BYTES] [--page BYTES] [--vid-offset BYTES]
                       [--lebs N] [--volume NAME] [--seed N] [--image-seq N]
                       [--erase-count N]
                                a UBI image: the layout volume's two blocks, then
                                the N blocks (4) of one auto-resize volume NAME
                                ("rootfs"); 131072-byte erase blocks of 2048-byte
                                pages, VID headers at 512 by default
  boardsim boot DIR             a reboot: the copies the environment's boot lines
                                name start; /proc/cmdline becomes "bootargs", a
                                new boot id, UBI's attachments are forgotten
  boardsim keys                 the keys of board.conf, one a line
  boardsim --help

init makes copy 1 (ker1, fs1) hold a kernel image and a UBI root file system
made for the board's flash, of the sizes their records give; copy 2 is erased.
The board is then running copy 1: /proc/cmdline holds the initial "bootargs"
and /proc/sys/kernel/random/boot_id a boot id. Nothing reboots the board but
boardsim boot: a run that switches copies and reboots leaves /proc/cmdline
naming the copies it started on, until boot plays the reboot.

Options of init:
  --force                    make DIR factory-fresh even when it already holds
                             a board (its flash, board.conf, EEPROM, logs and
                             root file systems are replaced)
  --layout small|realistic   partition sizes: small for tests (NAND partitions of
                             256 KiB to 2 MiB), realistic for demos (128 MiB NAND)
  --model TEXT               first line printed by the model query bvchip_update
  --no-model                 the model query fails and prints nothing
  --nand-page N --nand-oob N NAND page and spare sizes (2048/64 by default;
                             512/16, 256/8, 2048/128 accepted by the writer,
                             anything else such as 4096/224 for refusals)
  --env-on-nand              the "env" partition is NAND (64 KiB erase blocks)
  --phy-word N               word the MDIO read of PHY 4 register 2 returns (77)
  --id-byte N                identity byte, I2C device 0x42 register 0x43 (0)
  --pse                      a PSE chip answers at I2C address 0xE0
  --no-i2c                   opening /dev/i2c-0 fails
  --no-dev-mem               opening /dev/mem fails
  --oem-db                   creates /mnt/nand2/oem.db
  --special-oem              creates /opt/app/bin/special_oem.cfg
  --hard-version TEXT        sets the "hard_version" boot variable
  --chipinfo TEXT            identity EEPROM bytes 0..31 hold TEXT
  --trust FILE               the recorder trusts the minisign public key FILE
                             (copied to /etc/update/keys.d); may be repeated
  --env NAME=VALUE           sets a boot variable (empty VALUE removes it)
  --set KEY=VALUE            any board.conf key below

Keys of DIR/board.conf (KEY=VALUE; they act in every run). A line that is not
KEY=VALUE, a key not listed here, a value that cannot be read, and one the
board cannot have (a number outside its field, such as ID_BYTE=256; a block,
page or offset outside its partition) are refused by init and by every run:
  LAYOUT, PARTITIONS         name:size of mtd0..mtd9, in /proc/mtd order
  NAND_PAGE, NAND_OOB        NAND geometry; NAND_BLOCK erase block (64 pages)
  ENV_ON_NAND=0|1            "env" on NAND instead of SPI NOR
  NOR_ERASE=65536|4096       the SPI NOR chip's erase sector (64 KiB or 4 KiB)
  NAND_HW_ECC=1              the NAND controller's hardware ECC of an all-0xFF
                             page is not all 0xFF: programming an empty page
                             leaves it programmed, and a page programmed again
                             before an erase reads as uncorrectable (its data is
                             handed on, ECCGETSTATS counts it failed); the
                             spare areas' state is kept in DIR/flash/mtdN.ecc
  NAND_SUBPAGE=N             the NAND sub-page size in /sys/class/mtd/mtdN/
                             subpagesize, where UBI puts its VID headers (512,
                             or the page when smaller; the page size with
                             NAND_HW_ECC=1)
  UBI=0|1                    whether the kernel has UBI (/dev/ubi_ctrl); an
                             attach scans the partition read only, writes the
                             kernel's messages to DIR/kernel.log and shows the
                             device in /sys/class/ubi (kept until boardsim init)
  UBI_ATTACHED=mtdN,...      partitions UBI attached at boot (the running
                             root file system): attached when the scan
                             accepts them, their detach busy
  UBI_DETACH_FAIL=1          every detach answers EBUSY (a volume held open)
  MODEL_LINE                 model query output (empty: the command fails)
  PHY_WORD, ID_BYTE, PSE     board facts read by the compatibility check
  I2C=0|1, DEV_MEM=0|1       whether /dev/i2c-0 and /dev/mem open
  I2C_DRIVER=vendor|standard the driver behind /dev/i2c-0: the recorder's
                             (8-bit addresses, requests 0x709/0x70A, the
                             register number sent in the read's buffer) or
                             the kernel's standard i2c-dev (7-bit addresses,
                             EINVAL for 0xA2, ENOTTY for 0x709/0x70A, the
                             register number written before the read)
  MDIO_STUCK=1               the MDIO busy bit never clears
  MMAP_FAIL=1                mapping /dev/mem fails
Timing (after each run, boardsim prints on its standard error how long the
run's flash operations would take on the recorder):
  NAND_PAGE_PROGRAM_US=250   a NAND page programmed (200 us tPROG of a 2 KiB-page
                             SLC chip and the page's transfer on the bus)
  NAND_PAGE_READ_US=80       a NAND page read (25 us tR and the transfer)
  NAND_BLOCK_ERASE_US=2000   a NAND erase block erased (tBERS)
  NOR_BYTE_PROGRAM_NS=2700   a byte programmed into SPI NOR (0.7 ms a 256-byte page)
  NOR_SECTOR_ERASE_US=150000 a SPI NOR sector erased (45000 with NOR_ERASE=4096)
Faults:
  BAD_BLOCKS=mtdN:B,...      factory bad erase blocks (block index B); blocks
                             marked bad at run time are kept in DIR/flash/badblocks
  WEAK_PAGES=mtdN:OFF,...    the page at byte offset OFF reads back with a
                             flipped bit after it is programmed
  WORN_PAGES=mtdN:OFF,...    NAND: programming the page at byte offset OFF
                             fails with EIO after half of it reached the
                             cells, as a worn block answers (until the block
                             is marked bad)
  ECC_CORRECTED=mtdN:OFF[:K],...  NAND: every read of the page at byte offset
                             OFF needs one corrected bit (ECCGETSTATS counts it);
                             with K, only while the page holds one of its first
                             K programs of the run (a fresh erase cures it)
  ECC_FAILED=mtdN:OFF[:K],... NAND: the same for an ECC step that fails (the
                             data is handed on; ECCGETSTATS counts it failed)
  STUCK_BITS=mtdN:OFF,...    the byte at offset OFF reads 0xFE after an erase
                             (a cell that no longer erases)
  ERASE_FAIL=mtdN[:B],...    erasing (MEMERASE or the erase tool) that device,
                             or its block B, fails with EIO
  IO_ERROR=mtdN[:read|:write],...  reads and/or writes of the device fail (EIO)
  TYPE_OVERRIDE=mtdN:T       MEMGETINFO reports MTD type T
  PROC_MTD_HIDE=name,...     partitions left out of /proc/mtd
  POWER_CUT_AFTER=N          the power fails at the Nth flash-changing operation
                             (an erase of a block, a page or chunk written, a
                             bad-block mark) of a run: that operation is torn
                             (only its first half reaches the chip) and nothing
                             after it reaches the flash
  PAUSE_AT=N                 the run stops itself (SIGSTOP, as Ctrl-Z stops a
                             job) right before its Nth flash-changing
                             operation, counted as POWER_CUT_AFTER counts,
                             and goes on with it once continued (kill -CONT,
                             or fg): signals can be landed at a chosen point
  EEPROM_READ_FAIL=R         reading EEPROM register R fails
  NO_SPACE=DIR               the file system of the recorder's directory DIR
                             (such as /mnt/nand) is full: files there open
                             and truncate, writing to them fails (ENOSPC)
  I2C_BUSY=A                 with I2C_DRIVER=standard: a kernel driver holds
                             the device at 7-bit address A, so selecting it
                             with I2C_SLAVE is EBUSY
  DROP_CACHES_FAIL=1         "echo 3 > /proc/sys/vm/drop_caches" exits 1
  LOCK_WAIT_LIMIT=S          a run waits at most S real seconds (not 10) for
                             another run's lock
Files:
  DIR/flash/mtdN.bin         each partition's bytes as on the chip
  DIR/eeprom.bin             the 256-byte identity EEPROM at I2C address 0xA2
  DIR/root/                  the recorder's /mnt, /dev/shm, /opt, /share, /run,
                             /etc/update, /proc/cmdline and
                             /proc/sys/kernel/random/boot_id
  DIR/commands.log           every shell command the program ran
  DIR/reboot.log             one line per reboot asked for
)";
}

}  // namespace sim
