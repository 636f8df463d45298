// The flash side of the environment store: the copy table, loading both
// copies and choosing the current one, and saving the image to both copies
// (the other copy first, so a power cut always leaves one intact copy).
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"
#include "report/reporter.h"
#include "env/env.h"
#include "env/env_internal.h"
#include "env/loaded.h"
#include "mtd/mtd.h"
#include "platform/os.h"

using platform::os;

namespace env {

namespace {

struct EnvLocation {
    char path[16];
    uint32_t offset;
    uint32_t copy_size;
    uint32_t erase_block_size;
    uint32_t block_count;
    uint8_t flash_type;
};

EnvLocation g_copies[2];
EnvStore g_store;
ReadableCopy g_damaged[2];  // what the two copies held when both failed their CRC

constexpr char kDefaultEnvironment[180] =
    "bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm\0"
    "bootdelay=5\0"
    "baudrate=115200\0"
    "\0";

uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t data_crc(const uint8_t *block) { return crc32(0, block + 4, kDataSize); }

int env_fixed_config() {
    for (auto &c : g_copies) {
        uint8_t type = c.flash_type;
        memset(&c, 0, sizeof c);
        snprintf(c.path, sizeof c.path, "%s", "/dev/mtd1");
        c.copy_size = kCopySize;
        c.erase_block_size = 0x10000;
        c.block_count = 1;
        c.flash_type = type;
    }
    g_copies[1].offset = 0x10000;
    for (auto &c : g_copies) {
        struct stat st;
        if (os().stat(c.path, &st) != 0) {
            report::err("Cannot access MTD device %s: %s\n", c.path, strerror(errno));
            return -1;
        }
    }
    return 0;
}

int mtd_block_is_bad(mtd::Partition &dev, uint8_t type, int64_t block_start) {
    if (type != MTD_NANDFLASH) return 0;
    int r = dev.is_bad(uint64_t(block_start));
    if (r < 0) report::errno_line("Cannot read bad block mark");
    return r;
}

int64_t mtd_read_span(int copy, mtd::Partition &dev, uint8_t *buffer, size_t count, int64_t offset, uint8_t type) {
    const EnvLocation &c = g_copies[copy];
    const int64_t blocklen = c.erase_block_size;
    int64_t block_start = offset & ~(blocklen - 1);
    int64_t in_block = offset - block_start;
    int64_t step, end_of_range, read_len;
    if (type == MTD_NANDFLASH) {
        step = blocklen;
        end_of_range = (int64_t(c.offset) & ~(blocklen - 1)) + int64_t(c.block_count) * blocklen;
        read_len = std::min<int64_t>(int64_t(count), blocklen - in_block);
    } else {
        step = 0;
        end_of_range = offset + int64_t(count);
        read_len = int64_t(count);
    }
    size_t done = 0;
    while (done < count) {
        // The range first: a block past the copy's range is never asked about.
        if (block_start + in_block + read_len > end_of_range) {
            report::err("Too few good blocks within range\n");
            return -1;
        }
        int bad = mtd_block_is_bad(dev, type, block_start);
        if (bad < 0) return -1;
        if (bad) {
            block_start += step;
            continue;
        }
        ssize_t got = -1;
        if (dev.seek(uint64_t(block_start + in_block)) == 0) got = dev.read(buffer + done, size_t(read_len));
        if (got != read_len) {
            // A short read sets no error of its own: name the cause, not
            // whatever errno a call before left behind.
            report::err("Read error on %s: %s\n", c.path,
                    got >= 0 ? "unexpected end of the partition" : strerror(errno));
            return -1;
        }
        done += size_t(read_len);
        read_len = std::min<int64_t>(int64_t(count - done), step);
        in_block = 0;
        block_start += step;
    }
    return int64_t(done);
}

// SPI NOR: leaves alone the sectors (the chip's erase size) that already
// hold their bytes, erases only those that hold other bytes, and programs
// only the bytes that are not 0xFF: an environment of a few KiB in a 64 KiB
// copy costs one or two sectors, not the whole copy. 1 done; 0 when the
// chip's sectors do not divide the span (the caller erases and writes it
// whole); -1 after a message.
int nor_write_sectors(int copy, mtd::Partition &dev, const uint8_t *data, int64_t start, int64_t length) {
    const EnvLocation &c = g_copies[copy];
    if (dev.read_info() != 0) return 0;
    const int64_t sector = dev.info().erasesize;
    if (sector == 0 || start % sector != 0 || length % sector != 0) return 0;
    mtd::SectorWriting how;
    how.unlock = true;
    how.program_erased_without_erase = true;
    how.program_only_data = true;
    mtd::SectorFailure failed;
    if (dev.write_sectors(uint32_t(start), data, uint32_t(length), how, &failed) == 0) return 1;
    switch (failed.step) {
    case mtd::SectorFailure::memory:
        report::err("Cannot malloc %u bytes: %s\n", unsigned(failed.length), strerror(failed.error));
        break;
    case mtd::SectorFailure::erase:
        report::err("MTD erase error on %s: %s\n", c.path, strerror(failed.error));
        break;
    case mtd::SectorFailure::seek:
        report::err("Seek error on %s: %s\n", c.path, strerror(failed.error));
        break;
    default:
        report::err("Write error on %s: %s\n", c.path, strerror(failed.error));
        break;
    }
    return -1;
}

int64_t mtd_write_span(int copy, mtd::Partition &dev, const uint8_t *buffer, size_t count, int64_t offset, uint8_t type) {
    const EnvLocation &c = g_copies[copy];
    const int64_t blocklen = c.erase_block_size;
    const int64_t end_of_range = (int64_t(c.offset) & ~(blocklen - 1)) + int64_t(c.block_count) * blocklen;
    const int64_t erase_start = offset & ~(blocklen - 1);
    const int64_t erase_len = end_of_range - erase_start;
    const int64_t in_block = offset - erase_start;
    const int64_t write_total = (in_block + int64_t(count) + blocklen - 1) / blocklen * blocklen;

    const uint8_t *data = buffer;
    uint8_t *staging = nullptr;
    if (write_total > int64_t(count)) {
        staging = static_cast<uint8_t *>(malloc(size_t(erase_len)));
        if (!staging) {
            report::err("Cannot malloc %u bytes: %s\n", unsigned(erase_len), strerror(errno));
            return -1;
        }
        if (mtd_read_span(copy, dev, staging, size_t(write_total), erase_start, type) != write_total) {
            free(staging);
            return -1;
        }
        memcpy(staging + in_block, buffer, count);
        data = staging;
    }
    const int64_t unit = type == MTD_NANDFLASH ? blocklen : erase_len;
    int64_t block_start = erase_start;
    int64_t done = 0;
    int64_t result = 0;
    if (type != MTD_NANDFLASH && unit >= write_total) {
        const int by_sector = nor_write_sectors(copy, dev, data, erase_start, write_total);
        if (by_sector != 0) {
            free(staging);
            return by_sector < 0 ? -1 : write_total;
        }
    }
    while (done < write_total) {
        if (block_start + unit > end_of_range) {
            report::err("End of range reached, aborting\n");
            result = -1;
            break;
        }
        int bad = mtd_block_is_bad(dev, type, block_start);
        if (bad < 0) {
            result = bad;
            break;
        }
        if (bad) {
            block_start += blocklen;
            continue;
        }
        dev.unlock(uint32_t(block_start), uint32_t(unit));
        if (dev.erase(uint32_t(block_start), uint32_t(unit)) != 0) {
            report::err("MTD erase error on %s: %s\n", c.path, strerror(errno));
            result = -1;
            break;
        }
        if (dev.seek(uint64_t(block_start)) != 0) {
            report::err("Seek error on %s: %s\n", c.path, strerror(errno));
            result = -1;
            break;
        }
        if (dev.write(data + done, size_t(unit)) != unit) {
            report::err("Write error on %s: %s\n", c.path, strerror(errno));
            result = -1;
            break;
        }
        dev.lock(uint32_t(block_start), uint32_t(unit));
        done += blocklen;
        block_start += blocklen;
    }
    free(staging);
    return result < 0 ? result : done;
}

int env_load_copy(mtd::Partition &dev) {
    EnvLocation &c = g_copies[g_store.current_copy];
    if (dev.read_info() != 0) {
        report::errno_line("Cannot get MTD information");
        return -1;
    }
    const mtd_info_user &info = dev.info();
    if (info.type != MTD_NORFLASH && info.type != MTD_NANDFLASH) {
        report::err("Unsupported flash type %u\n", unsigned(info.type));
        return -1;
    }
    c.flash_type = info.type;
    if (mtd_read_span(g_store.current_copy, dev, g_store.image, c.copy_size, c.offset, c.flash_type) !=
        int64_t(c.copy_size))
        return -1;
    return 0;
}

// The bytes after the text's closing empty string are read by nobody, but
// the CRC covers them: stored as 0xFF, they cost a NOR chip no programming
// and leave its sectors past the text empty.
void blank_after_text(uint8_t *image) {
    char *text = reinterpret_cast<char *>(image + 4);
    const size_t room = kCopySize - 5;  // up to the save counter
    for (size_t i = 0; i + 1 < room; ++i)
        if (text[i] == '\0' && (i == 0 || text[i - 1] == '\0')) {
            memset(text + i + 1, 0xFF, room - i - 1);
            return;
        }
}

int env_store_copy(mtd::Partition &dev, int target) {
    uint8_t *image = g_store.image;
    blank_after_text(image);
    image[kCopySize - 1] = uint8_t(image[kCopySize - 1] + 1);
    store_le32(image, data_crc(image));
    const EnvLocation &t = g_copies[target];
    if (mtd_write_span(target, dev, image, g_copies[g_store.current_copy].copy_size, t.offset, t.flash_type) < 0)
        return -1;
    return 0;
}

// A copy counts as stored only when it reads back byte for byte with a good
// CRC: a worn cell or a write the chip dropped must not pass for a copy the
// boot loader can fall back on.
bool copy_reads_back(mtd::Partition &dev, int target) {
    const EnvLocation &t = g_copies[target];
    uint8_t *readback = static_cast<uint8_t *>(malloc(t.copy_size));
    if (!readback) {
        report::err("Cannot malloc %u bytes: %s\n", unsigned(t.copy_size), strerror(errno));
        return false;
    }
    bool same = mtd_read_span(target, dev, readback, t.copy_size, t.offset, t.flash_type) == int64_t(t.copy_size) &&
                memcmp(readback, g_store.image, t.copy_size) == 0 && data_crc(readback) == load_le32(readback);
    free(readback);
    return same;
}

int store_and_check_copy(mtd::Partition &dev, int target) {
    if (env_store_copy(dev, target) == 0 && copy_reads_back(dev, target)) return 0;
    report::err("Environment copy at 0x%x of %s not stored intact\n", unsigned(g_copies[target].offset),
            g_copies[target].path);
    return -1;
}

// The copy the boot loader takes: the one with a good CRC, of two good ones
// the one with the newer save counter (255 to 0 counts as newer); -1 for
// none (it then uses its built-in environment).
int boot_loader_choice(bool crc0_ok, uint8_t counter0, bool crc1_ok, uint8_t counter1);

// After the other copy stored intact and the current one did not: whether
// the copy the boot loader will take holds the text just saved, so the
// setting is in effect. Both copies are read back from flash; a copy that
// cannot be read makes the answer no.
bool boot_loader_sees_image(mtd::Partition &dev_current, mtd::Partition &dev_other, int current, int *chosen) {
    const int other = 1 - current;
    uint8_t *blocks[2] = {static_cast<uint8_t *>(malloc(kCopySize)), static_cast<uint8_t *>(malloc(kCopySize))};
    bool sees = false;
    if (blocks[0] && blocks[1]) {
        const EnvLocation &c = g_copies[current], &o = g_copies[other];
        const bool read = mtd_read_span(current, dev_current, blocks[current], c.copy_size, c.offset, c.flash_type) ==
                              int64_t(c.copy_size) &&
                          mtd_read_span(other, dev_other, blocks[other], o.copy_size, o.offset, o.flash_type) ==
                              int64_t(o.copy_size);
        if (read) {
            *chosen = boot_loader_choice(data_crc(blocks[0]) == load_le32(blocks[0]), blocks[0][kCopySize - 1],
                                         data_crc(blocks[1]) == load_le32(blocks[1]), blocks[1][kCopySize - 1]);
            sees = *chosen >= 0 && memcmp(blocks[*chosen] + 4, g_store.image + 4, kTextSize) == 0;
        }
    }
    free(blocks[0]);
    free(blocks[1]);
    return sees;
}

int close_device(mtd::Partition &dev, const char *path) {
    if (dev.close() != 0) {
        report::err("I/O error on %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

int read_current_copy() {
    const char *path = g_copies[g_store.current_copy].path;
    mtd::Partition dev;
    if (dev.open(path, O_RDONLY) != 0) {
        report::err("Can't open %s: %s\n", path, strerror(errno));
        return -1;
    }
    int result = env_load_copy(dev);
    if (close_device(dev, path) != 0) return -1;
    return result;
}

int save_both_copies() {
    const int current = g_store.current_copy, other = 1 - current;
    mtd::Partition dev_current, dev_other;
    if (dev_current.open(g_copies[current].path, O_RDWR) != 0) {
        report::err("Can't open %s: %s\n", g_copies[current].path, strerror(errno));
        return -1;
    }
    if (dev_other.open(g_copies[other].path, O_RDWR) != 0) {
        report::err("Can't open %s: %s\n", g_copies[other].path, strerror(errno));
        close_device(dev_current, g_copies[current].path);
        return -1;
    }
    // The other copy first: while the current one is rewritten, the other
    // already holds the whole new environment. When the other copy did not
    // store intact, the current one is left alone: it is then the only copy
    // the boot loader can use.
    int result = store_and_check_copy(dev_other, other);
    if (result == 0) {
        result = store_and_check_copy(dev_current, current);
        // The other copy now holds the newest intact environment; the next
        // save must rewrite the broken copy first, not the intact one.
        if (result != 0) g_store.current_copy = other;
        // The setting is in effect when the copy the boot loader takes holds
        // it: the save is then done, and the copy that failed is named.
        int chosen = -1;
        if (result != 0 && boot_loader_sees_image(dev_current, dev_other, current, &chosen)) {
            report::err("Warning: environment copy at 0x%x of %s not written; the boot loader takes the copy at 0x%x, "
                    "which holds the new values; the next save writes both\n",
                    unsigned(g_copies[current].offset), g_copies[current].path, unsigned(g_copies[chosen].offset));
            result = 0;
        }
    }
    if (close_device(dev_other, g_copies[other].path) != 0) result = -1;
    if (close_device(dev_current, g_copies[current].path) != 0) return -1;
    return result;
}

void release_image() {
    free(g_store.image);
    g_store = EnvStore{};
    g_damaged[0] = g_damaged[1] = ReadableCopy{};
}

// An entry the boot loader would read as a variable: a name of printable
// characters without blanks, "=", and a printable value.
bool reads_as_entry(const char *entry, size_t length) {
    const char *eq = static_cast<const char *>(memchr(entry, '=', length));
    if (!eq || eq == entry) return false;
    for (const char *p = entry; p < eq; ++p)
        if (*p <= ' ' || *p > '~') return false;
    for (const char *p = eq + 1; p < entry + length; ++p)
        if ((*p < ' ' || *p > '~') && *p != '\t') return false;
    return true;
}

uint8_t *allocate_image() {
    auto *image = static_cast<uint8_t *>(calloc(1, kCopySize));
    if (!image) report::err("Not enough memory for environment (%ld bytes)\n", long(kCopySize));
    return image;
}

bool copy1_is_newer(uint8_t counter0, uint8_t counter1) {
    if (counter0 == 255 && counter1 == 0) return true;
    return counter1 > counter0 && !(counter1 == 255 && counter0 == 0);
}

int boot_loader_choice(bool crc0_ok, uint8_t counter0, bool crc1_ok, uint8_t counter1) {
    if (crc0_ok && !crc1_ok) return 0;
    if (crc1_ok && !crc0_ok) return 1;
    if (!crc0_ok && !crc1_ok) return -1;
    return copy1_is_newer(counter0, counter1) ? 1 : 0;
}

int load() {
    release_image();  // a reload starts from nothing, whatever happens next
    if (env_fixed_config() != 0) return -1;

    uint8_t *a = allocate_image();
    if (!a) return -1;
    g_store.image = a;
    g_store.text = reinterpret_cast<char *>(a + 4);
    g_store.current_copy = 0;
    if (read_current_copy() != 0) {
        release_image();
        return -1;
    }
    const bool crc0_ok = data_crc(a) == load_le32(a);
    const uint8_t counter0 = a[kCopySize - 1];

    g_store.current_copy = 1;
    uint8_t *b = allocate_image();
    if (!b) {
        release_image();
        return -1;
    }
    g_store.image = b;
    if (read_current_copy() != 0) {
        free(b);
        g_store.image = a;
        release_image();
        return -1;
    }
    if (g_copies[0].flash_type != g_copies[1].flash_type) {
        report::err("Incompatible flash types!\n");
        free(b);
        g_store.image = a;
        release_image();
        return -1;
    }
    const bool crc1_ok = data_crc(b) == load_le32(b);
    const uint8_t counter1 = b[kCopySize - 1];

    int chosen = boot_loader_choice(crc0_ok, counter0, crc1_ok, counter1);
    const bool built_in = chosen < 0;
    if (built_in) {
        g_damaged[0] = read_entries(a, kCopySize);
        g_damaged[1] = read_entries(b, kCopySize);
        g_damaged[0].block_offset = g_copies[0].offset;
        g_damaged[1].block_offset = g_copies[1].offset;
        // Copies never saved (erased, as from the factory) hold nothing to
        // lose: the default goes to flash at the next save, as always.
        g_store.damaged = !g_damaged[0].entries.empty() || !g_damaged[1].entries.empty();
        report::err("Warning: Bad CRC, using default environment\n");
        memcpy(a + 4, kDefaultEnvironment, sizeof kDefaultEnvironment);
        chosen = 0;
    }
    uint8_t *keep = chosen ? b : a;
    free(chosen ? a : b);
    g_store.image = keep;
    g_store.text = reinterpret_cast<char *>(keep + 4);
    g_store.current_copy = chosen;
    g_store.loaded = true;
    g_store.built_in = built_in;
    g_store.damaged = g_store.damaged && built_in;
    return 0;
}

}  // namespace

EnvStore &store() { return g_store; }

Loaded what_is_loaded() {
    if (!g_store.loaded) return Loaded::Nothing;
    return g_store.built_in ? Loaded::BuiltInDefault : Loaded::FromFlash;
}

ReadableCopy read_entries(const uint8_t *block, size_t size) {
    ReadableCopy copy;
    if (size < 6) return copy;
    copy.counter = block[size - 1];
    const char *text = reinterpret_cast<const char *>(block + 4);
    const size_t room = size - 5;  // up to the save counter
    size_t pos = 0;
    while (pos < room) {
        if (text[pos] == '\0') {
            copy.list_ends = true;
            break;
        }
        const void *nul = memchr(text + pos, '\0', room - pos);
        const size_t length = nul ? size_t(static_cast<const char *>(nul) - (text + pos)) : room - pos;
        if (reads_as_entry(text + pos, length))
            copy.entries.push_back({uint32_t(4 + pos), std::string(text + pos, length)});
        else if (copy.stops_at == 0)
            copy.stops_at = uint32_t(4 + pos);
        pos += length + 1;
    }
    return copy;
}

const ReadableCopy &damaged_copy(int copy) { return g_damaged[copy ? 1 : 0]; }

bool damaged() { return g_store.loaded && g_store.damaged; }

// The default would go over both copies, and with it the records, boot
// lines and addresses that can still be read from them: true after the line.
const char *const kDamagedLine =
    "Both copies of the boot environment are damaged (neither CRC holds): nothing was stored. update --show shows "
    "what each still holds; update --env_rebuild rebuilds the environment from them, update --env_default 1|2 "
    "writes the default booting that copy";

static bool refuse_damaged() {
    if (g_store.damaged) {
        report::err("%s\n", kDamagedLine);
        return true;
    }
    return false;
}

namespace {
// Saves held: a run checking its steps before the first change.
bool g_saves_held = false;
}  // namespace

int save_image() {
    if (!g_store.loaded) return -1;  // never overwrite intact copies with a failed load
    if (refuse_damaged()) return -1;
    // Every check a save makes is made; what it would store stays in memory.
    if (g_saves_held) return 0;
    store_le32(g_store.image, data_crc(g_store.image));
    const int result = save_both_copies();
    if (result == 0) g_store.built_in = false;  // now on flash: the recorder's own
    return result;
}

int replace_damaged(const std::vector<std::string> &entries) {
    if (!damaged()) {
        report::err("The boot environment is not damaged: nothing to mend\n");
        return -1;
    }
    size_t needed = 1;
    for (const std::string &e : entries) needed += e.size() + 1;
    if (needed > kTextSize) {
        report::err("The mended environment does not fit its copy (%zu bytes, at most %u)\n", needed,
                    unsigned(kTextSize));
        return -1;
    }
    char *text = g_store.text;
    memset(text, 0, kTextSize);
    size_t pos = 0;
    for (const std::string &e : entries) {
        memcpy(text + pos, e.data(), e.size());
        pos += e.size() + 1;
    }
    // The save raises the newer of the two counters, so the boot loader
    // sees a save that follows both.
    const uint8_t c0 = g_damaged[0].counter, c1 = g_damaged[1].counter;
    g_store.image[kCopySize - 1] = copy1_is_newer(c0, c1) ? c1 : c0;
    g_store.damaged = false;
    const int result = save_image();
    if (result != 0) g_store.damaged = true;  // what is on flash is not known to be whole
    else g_damaged[0] = g_damaged[1] = ReadableCopy{};
    return result;
}

void hold_saves(bool held) { g_saves_held = held; }

std::vector<uint8_t> staged_image() {
    if (!g_store.loaded) return {};
    return std::vector<uint8_t>(g_store.image, g_store.image + kCopySize);
}

int store_staged(const std::vector<uint8_t> &image) {
    if (!g_store.loaded || image.size() != kCopySize) return -1;
    memcpy(g_store.image, image.data(), kCopySize);
    // A mend staged before: what is stored now is whole.
    g_store.damaged = false;
    const int result = save_image();
    if (result == 0) g_damaged[0] = g_damaged[1] = ReadableCopy{};
    return result;
}

std::vector<std::string> entries() {
    std::vector<std::string> found;
    if (!g_store.loaded) return found;
    for (size_t pos = 0; pos < kTextSize && g_store.text[pos];) {
        const size_t length = strnlen(g_store.text + pos, kTextSize - pos);
        found.emplace_back(g_store.text + pos, length);
        pos += length + 1;
    }
    return found;
}

}  // namespace env

extern "C" {

int env_init(void) { return env::load(); }

int env_deinit(void) {
    env::release_image();
    return 0;
}

unsigned env_data_size(void) { return env::kDataSize; }

int env_flash_access(int mode) {
    if (!env::g_store.image) return -1;
    if ((mode & O_ACCMODE) == O_RDONLY) return env::read_current_copy();
    if (!env::g_store.loaded || env::refuse_damaged()) return -1;
    return env::save_both_copies();
}

}  // extern "C"
