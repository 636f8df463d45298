// The root file-system copy: UBI made for this flash, as the kernel will
// attach it at boot, and what the running kernel's UBI shows in sysfs.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootfmt/bootfmt.h"
#include "mtd/mtd.h"
#include "platform/os.h"
#include "startable/startable.h"

using platform::os;

namespace startable {

namespace {

// The words of a command line with the given key ("ubi.mtd=", "root="),
// their values, in order. A key counts only at the start of a word.
std::vector<std::string> values_of(const char *line, const char *key) {
    std::vector<std::string> values;
    if (!line) return values;
    const size_t key_length = strlen(key);
    for (const char *at = line; (at = strstr(at, key)) != nullptr; at += key_length) {
        if (at != line && at[-1] != ' ' && at[-1] != '\t') continue;
        const char *value = at + key_length;
        size_t n = strcspn(value, " \t");
        values.emplace_back(value, n);
    }
    return values;
}

// A number as the kernel reads the offset of "ubi.mtd=": decimal, octal or
// hexadecimal, with an optional KiB, MiB or GiB.
bool read_bytes_number(const std::string &text, uint32_t *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str()) return false;
    const std::string unit = end;
    if (unit == "KiB")
        n <<= 10;
    else if (unit == "MiB")
        n <<= 20;
    else if (unit == "GiB")
        n <<= 30;
    else if (!unit.empty())
        return false;
    if (n > 0xFFFFFFFFull) return false;
    *value = uint32_t(n);
    return true;
}

// A small text file of sysfs through the seam, without its line end.
bool read_sysfs(const std::string &path, std::string *text) {
    platform::unique_fd fd(os().open(path.c_str(), O_RDONLY));
    if (!fd.valid()) return false;
    char buffer[256];
    const ssize_t n = os().read(fd.get(), buffer, sizeof buffer - 1);
    if (n < 0) return false;
    buffer[n] = '\0';
    buffer[strcspn(buffer, "\n")] = '\0';
    *text = buffer;
    return true;
}

bool read_sysfs_number(const std::string &path, long *value) {
    std::string text;
    if (!read_sysfs(path, &text) || text.empty()) return false;
    char *end = nullptr;
    *value = strtol(text.c_str(), &end, 10);
    return *end == '\0';
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string block_text(uint64_t block) { return "block " + std::to_string(block) + ": "; }

std::string size_text(uint32_t bytes) {
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

// The names under /sys/class/ubi of UBI devices ("ubiN") or, with a
// device number, of its volumes ("ubiN_M").
std::vector<std::string> ubi_entries() {
    std::vector<std::string> names;
    if (os().list_directory("/sys/class/ubi", &names) != 0) names.clear();
    return names;
}

}  // namespace

bool boots_from_ubi(const char *bootargs) { return !values_of(bootargs, "ubi.mtd=").empty(); }

int mtd_number(const char *dev) {
    if (!dev || strncmp(dev, "/dev/mtd", 8) != 0 || !*(dev + 8)) return -1;
    char *end = nullptr;
    const long n = strtol(dev + 8, &end, 10);
    return *end == '\0' && n >= 0 && n < 1000000 ? int(n) : -1;
}

uint32_t ubi_mtd_offset(const char *bootargs, const char *copy, int mtd_num) {
    for (const std::string &value : values_of(bootargs, "ubi.mtd=")) {
        const size_t comma = value.find(',');
        const std::string device = value.substr(0, comma);
        const bool names_copy = device == copy || (mtd_num >= 0 && (device == std::to_string(mtd_num) ||
                                                                    device == "/dev/mtd" + std::to_string(mtd_num)));
        if (!names_copy) continue;
        if (comma == std::string::npos) return 0;
        const size_t next = value.find(',', comma + 1);
        uint32_t offset = 0;
        read_bytes_number(value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1),
                          &offset);
        return offset;
    }
    return 0;
}

std::string root_volume(const char *bootargs) {
    const auto roots = values_of(bootargs, "root=");
    if (roots.empty()) return "";
    const std::string &root = roots.back();  // the kernel takes the last
    if (root.compare(0, 3, "ubi") != 0) return "";
    size_t at = 3;
    while (at < root.size() && root[at] >= '0' && root[at] <= '9') ++at;
    if (at < root.size() && (root[at] == ':' || root[at] == '!')) return root.substr(at + 1);
    if (at < root.size() && root[at] == '_' && at > 3) return "#" + root.substr(at + 1);
    return "";
}

int ubi_geometry(const char *dev, const char *copy, const char *bootargs, UbiGeometry *geo, std::string *why) {
    mtd::Partition part;
    if (part.open_and_read_info(dev, O_RDONLY) != 0) {
        *why = std::string("cannot examine ") + dev + ": " + strerror(errno);
        return -1;
    }
    const mtd_info_user &info = part.info();
    geo->peb_size = info.erasesize;
    geo->page_size = info.writesize;
    const int mtd = mtd_number(dev);
    geo->vid_hdr_offset = ubi_mtd_offset(bootargs, copy, mtd);
    if (geo->vid_hdr_offset != 0) return 0;
    const std::string path = "/sys/class/mtd/mtd" + std::to_string(mtd) + "/subpagesize";
    long subpage = 0;
    errno = 0;
    if (mtd < 0 || !read_sysfs_number(path, &subpage) || subpage <= 0) {
        *why = "cannot read the sub-page size the kernel uses (" + path + ")";
        if (errno) *why += std::string(": ") + strerror(errno);
        return -1;
    }
    geo->vid_hdr_offset = uint32_t(subpage);
    return 0;
}

int check_ubi_image(Bytes &bytes, const UbiGeometry &geo, std::string *why) {
    if (geo.peb_size == 0 || geo.page_size == 0) {
        *why = "the partition reports no erase-block or page size";
        return -1;
    }
    const uint32_t data_offset = bootfmt::data_offset_for(geo.vid_hdr_offset, geo.page_size);
    const uint64_t blocks = (bytes.size() + geo.peb_size - 1) / geo.peb_size;
    uint64_t headers = 0, first = 0;
    int64_t erased = -1;  // the last erased block met after a header
    uint32_t image_seq = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        uint8_t head[bootfmt::kUbiHeaderSize];
        if (!bytes.read(b * geo.peb_size, head, sizeof head)) {
            *why = block_text(b) + "cannot be read: " + strerror(errno);
            return -1;
        }
        bootfmt::EcHeader ec;
        std::string bad;
        const bootfmt::Header state = bootfmt::decode_ec_header(head, &ec, &bad);
        if (state == bootfmt::Header::Erased) {
            if (headers > 0 && erased < 0) erased = int64_t(b);
            continue;
        }
        if (state == bootfmt::Header::Bad) {
            *why = block_text(b) + bad;
            return -1;
        }
        if (ec.vid_hdr_offset != geo.vid_hdr_offset) {
            *why = block_text(b) + "VID header offset " + std::to_string(ec.vid_hdr_offset) + ", the kernel reads it at " +
                   std::to_string(geo.vid_hdr_offset) + " on this flash";
            return -1;
        }
        if (ec.data_offset != data_offset) {
            *why = block_text(b) + "data offset " + std::to_string(ec.data_offset) + ", the kernel expects " +
                   std::to_string(data_offset) + " with " + std::to_string(geo.page_size) + "-byte pages";
            return -1;
        }
        // An image made for larger erase blocks leaves the second half of
        // each of its blocks, erased or not, where ours start.
        if (erased >= 0) {
            *why = block_text(b) + "an erase-counter header after the erased block " + std::to_string(erased) +
                   ": the image was made for larger erase blocks than the " + size_text(geo.peb_size) +
                   " of this flash";
            return -1;
        }
        if (headers == 0) {
            first = b;
            image_seq = ec.image_seq;
        } else if (ec.image_seq != image_seq) {
            *why = block_text(b) + "image sequence number " + hex(ec.image_seq) + ", block " + std::to_string(first) +
                   " has " + hex(image_seq);
            return -1;
        }
        // An image made for smaller erase blocks has its next block's
        // header in the middle of ours.
        if (geo.peb_size >= 2 * geo.page_size) {
            const uint32_t half = geo.peb_size / 2;
            if (!bytes.read(b * geo.peb_size + half, head, sizeof head)) {
                *why = block_text(b) + "cannot be read: " + strerror(errno);
                return -1;
            }
            if (bootfmt::decode_ec_header(head, &ec, nullptr) == bootfmt::Header::Valid) {
                *why = block_text(b) + "another erase-counter header at " + hex(half) +
                       ": the image was made for smaller erase blocks than the " + size_text(geo.peb_size) +
                       " of this flash";
                return -1;
            }
        }
        ++headers;
    }
    if (headers == 0) {
        *why = "no erase-counter header in any block: not a UBI image";
        return -1;
    }
    return 0;
}

int attached_as(int mtd_num) {
    for (const std::string &name : ubi_entries()) {
        if (name.compare(0, 3, "ubi") != 0 || name.size() == 3 || name.find('_') != std::string::npos) continue;
        long mtd = -1;
        if (name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
        if (read_sysfs_number("/sys/class/ubi/" + name + "/mtd_num", &mtd) && mtd == mtd_num)
            return atoi(name.c_str() + 3);
    }
    return -1;
}

bool has_volume(int ubi_num, const std::string &volume) {
    if (volume.empty()) return true;
    const std::string prefix = "ubi" + std::to_string(ubi_num) + "_";
    for (const std::string &name : ubi_entries()) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (volume[0] == '#') {
            if (name.substr(prefix.size()) == volume.substr(1)) return true;
            continue;
        }
        std::string text;
        if (read_sysfs("/sys/class/ubi/" + name + "/name", &text) && text == volume) return true;
    }
    return false;
}

}  // namespace startable
