// The root file-system copy: UBI made for this flash, as the kernel will
// attach it at boot, and what the running kernel's UBI shows in sysfs.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootfmt/payload.h"
#include "mtd/mtd.h"
#include "platform/os.h"
#include "startable/startable.h"

using platform::os;

namespace startable {

namespace {

// The words of a command line with the given key ("ubi.mtd=", "root="),
// their values, in order. A key counts only at the start of a word.
std::vector<std::string> values_of(const char *line, const char *key) {
    // Collects the value of each word that starts with the key, in line order. For "a=1
    // root=ubi0:rootfs", root= gives "ubi0:rootfs"; a bare "root=" gives an empty value. Only
    // space and tab end a word here.
    std::vector<std::string> values;
    if (!line) return values;
    const size_t key_length = strlen(key);
    // After each match the search resumes past the key, so every later occurrence is still
    // visited.
    for (const char *at = line; (at = strstr(at, key)) != nullptr; at += key_length) {
        // A match inside a word, as in "xroot=", is passed over: the key must open the line or
        // follow a space or tab.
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
    // An empty text is refused before strtoull, which would otherwise give 0 with no digits read.
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes "0x800" as 2048 and "0400" as 256. An errno from overflow, or no digit at all,
    // refuses the text.
    unsigned long long n = strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str()) return false;
    // Whatever follows the digits must be exactly one unit or nothing: "2KiB" gives 2048, while
    // "2K" or "2 KiB" is refused.
    const std::string unit = end;
    if (unit == "KiB")
        n <<= 10;
    else if (unit == "MiB")
        n <<= 20;
    else if (unit == "GiB")
        n <<= 30;
    else if (!unit.empty())
        return false;
    // The result must fit the 32-bit VID-header offset. On any refusal *value is left as the
    // caller set it.
    if (n > 0xFFFFFFFFull) return false;
    *value = uint32_t(n);
    return true;
}

// A small text file of sysfs through the seam, without its line end.
bool read_sysfs(const std::string &path, std::string *text) {
    // Opens through the os() seam rather than directly, so the same calls serve the real system
    // and whatever stands behind os().
    platform::unique_fd fd(os().open(path.c_str(), O_RDONLY));
    if (!fd.valid()) return false;
    char buffer[256];
    // A single read of at most 255 bytes, with room kept for the terminating NUL; anything longer
    // is cut off.
    const ssize_t n = os().read(fd.get(), buffer, sizeof buffer - 1);
    if (n < 0) return false;
    buffer[n] = '\0';
    // Keeps only the first line: "512\n" becomes "512".
    buffer[strcspn(buffer, "\n")] = '\0';
    *text = buffer;
    return true;
}

bool read_sysfs_number(const std::string &path, long *value) {
    std::string text;
    // An unreadable or empty file is a failure, so a number is never taken from nothing.
    if (!read_sysfs(path, &text) || text.empty()) return false;
    char *end = nullptr;
    *value = strtol(text.c_str(), &end, 10);
    // The whole text must be decimal digits. "12abc" fails, though *value has already been set to
    // 12.
    return *end == '\0';
}

// The names under /sys/class/ubi of UBI devices ("ubiN") or, with a
// device number, of its volumes ("ubiN_M").
std::vector<std::string> ubi_entries() {
    std::vector<std::string> names;
    // A directory that cannot be listed yields no names, so callers see no UBI device and no
    // volume.
    if (os().list_directory("/sys/class/ubi", &names) != 0) names.clear();
    return names;
}

}  // namespace

// Any "ubi.mtd=" word counts, even one with an empty value.
bool boots_from_ubi(const char *bootargs) { return !values_of(bootargs, "ubi.mtd=").empty(); }

// "/dev/mtd3" gives 3. "/dev/mtd", "/dev/mtdblock2", "/dev/mtd3ro" and "/dev/mtd-1" all give -1.
int mtd_number(const char *dev) {
    if (!dev || strncmp(dev, "/dev/mtd", 8) != 0 || !*(dev + 8)) return -1;
    char *end = nullptr;
    const long n = strtol(dev + 8, &end, 10);
    // The bound below 1000000 keeps the long within int before the cast.
    return *end == '\0' && n >= 0 && n < 1000000 ? int(n) : -1;
}

// The first "ubi.mtd=" whose device field names the partition wins. The field may be its copy name
// ("fs1"), its MTD number ("3") or "/dev/mtd3".
uint32_t ubi_mtd_offset(const char *bootargs, const char *copy, int mtd_num) {
    for (const std::string &value : values_of(bootargs, "ubi.mtd=")) {
        const size_t comma = value.find(',');
        const std::string device = value.substr(0, comma);
        // The number forms are compared only for a known MTD device, so -1 never matches "-1".
        const bool names_copy = device == copy || (mtd_num >= 0 && (device == std::to_string(mtd_num) ||
                                                                    device == "/dev/mtd" + std::to_string(mtd_num)));
        if (!names_copy) continue;
        // No comma after the device means no offset field: the kernel's default, 0.
        if (comma == std::string::npos) return 0;
        const size_t next = value.find(',', comma + 1);
        uint32_t offset = 0;
        // Only the text up to the next comma is read. "fs1,2048,x" gives 2048, and an offset that
        // does not read leaves 0.
        read_bytes_number(value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1),
                          &offset);
        return offset;
    }
    return 0;
}

// Reads the last "root=" only, as the kernel does.
std::string root_volume(const char *bootargs) {
    const auto roots = values_of(bootargs, "root=");
    if (roots.empty()) return "";
    const std::string &root = roots.back();  // the kernel takes the last
    // Any root not beginning with "ubi", such as "/dev/nfs", names no volume.
    if (root.compare(0, 3, "ubi") != 0) return "";
    size_t at = 3;
    while (at < root.size() && root[at] >= '0' && root[at] <= '9') ++at;
    // "ubi0:rootfs", "ubi:rootfs" and "ubi0!rootfs" all give "rootfs".
    if (at < root.size() && (root[at] == ':' || root[at] == '!')) return root.substr(at + 1);
    // A volume number needs a device number before it: "ubi0_1" gives "#1", while "ubi_1" and
    // "ubi0" give "".
    if (at < root.size() && root[at] == '_' && at > 3) return "#" + root.substr(at + 1);
    return "";
}

status::Status ubi_geometry(const char *dev, const char *copy, const char *bootargs, UbiGeometry *geo) {
    mtd::Partition part;
    // Erase-block and page sizes come from the MTD driver's info on a read-only open.
    if (part.open_and_read_info(dev, O_RDONLY) != 0) return status::Status::from_errno(-1, "cannot examine %s", dev);
    const mtd_info_user &info = part.info();
    return ubi_geometry(info.erasesize, info.writesize, dev, copy, bootargs, geo);
}

status::Status ubi_geometry(uint32_t peb_size, uint32_t page_size, const char *dev, const char *copy,
                            const char *bootargs, UbiGeometry *geo) {
    geo->peb_size = peb_size;
    geo->page_size = page_size;
    const int mtd = mtd_number(dev);
    // An offset given by "ubi.mtd=" takes precedence, and sysfs is not read at all.
    geo->vid_hdr_offset = ubi_mtd_offset(bootargs, copy, mtd);
    if (geo->vid_hdr_offset != 0) return {};
    const std::string path = "/sys/class/mtd/mtd" + std::to_string(mtd) + "/subpagesize";
    long subpage = 0;
    // errno is cleared so that the failure carries the read's error, or 0 when the file held no
    // positive number.
    errno = 0;
    // A device that is not /dev/mtdN fails here, before the path built from -1 is read.
    if (mtd < 0 || !read_sysfs_number(path, &subpage) || subpage <= 0)
        return status::Status::failure(-1, errno, "cannot read the sub-page size the kernel uses (%s)", path.c_str());
    // A sub-page size of 512 gives the VID headers offset 512.
    geo->vid_hdr_offset = uint32_t(subpage);
    return {};
}

namespace {

// The cause goes through "%s", so a '%' in it is never read as a format.
status::Status refused(const std::string &cause) { return status::Status::failure(-1, 0, "%s", cause.c_str()); }

bootfmt::UbiFlash flash_of(const UbiGeometry &geo) {
    bootfmt::UbiFlash flash;
    flash.peb_size = geo.peb_size;
    flash.page_size = geo.page_size;
    flash.vid_hdr_offset = geo.vid_hdr_offset;
    return flash;
}

// "#2" reads as volume 2, and "rootfs" reads as volume "rootfs".
std::string volume_text(const std::string &volume) {
    return volume[0] == '#' ? "volume " + volume.substr(1) : "volume \"" + volume + "\"";
}

status::Status no_geometry() { return refused("the partition reports no erase-block or page size"); }

// The volume table copy (0 or 1) in block `block`, when every record of it
// holds.
bool read_volume_table(Bytes &bytes, const UbiGeometry &geo, uint64_t block, bootfmt::UbiImage *image) {
    // The table sits at the data offset that follows from the VID-header offset and the page size.
    // With no room left in the block, there is no table.
    const uint32_t data = bootfmt::data_offset_for(geo.vid_hdr_offset, geo.page_size);
    if (data >= geo.peb_size) return false;
    const int slots = bootfmt::vtbl_records(geo.peb_size - data);
    std::vector<uint8_t> table(size_t(slots) * bootfmt::kVtblRecordSize);
    if (!bytes.read(block * geo.peb_size + data, table.data(), table.size())) return false;
    std::vector<bootfmt::UbiVolume> volumes;
    for (int i = 0; i < slots; ++i) {
        bootfmt::VtblRecord r;
        // A single record that does not decode rejects this whole copy, so the caller tries the
        // other one.
        if (!bootfmt::decode_vtbl_record(table.data() + size_t(i) * bootfmt::kVtblRecordSize, &r)) return false;
        if (!r.used()) continue;
        bootfmt::UbiVolume v;
        // A volume's id is its slot in the table, and unused slots are skipped.
        v.id = uint32_t(i);
        v.name = r.name;
        v.reserved_pebs = r.reserved_pebs;
        volumes.push_back(v);
    }
    // *image changes only when every record held.
    image->volumes = volumes;
    return true;
}

}  // namespace

status::Status check_ubi_payload(Bytes &bytes, const UbiGeometry &geo, bootfmt::UbiImage *image) {
    // Zero sizes are refused here, before the judge sees them.
    if (geo.peb_size == 0 || geo.page_size == 0) return no_geometry();
    bootfmt::UbiImage judged;
    return bootfmt::judge_ubi(bytes, flash_of(geo), image ? image : &judged);
}

status::Status check_ubi_copy(Bytes &bytes, const UbiGeometry &geo, const std::string &volume) {
    if (geo.peb_size == 0 || geo.page_size == 0) return no_geometry();
    const bootfmt::UbiFlash flash = flash_of(geo);
    // Rounds up, so a trailing partial block is also examined.
    const uint64_t blocks = (bytes.size() + geo.peb_size - 1) / geo.peb_size;
    uint64_t headers = 0, seq_block = 0;
    uint32_t image_seq = 0;
    std::string first_damage;
    // The layout volume's two blocks: where the newest copy of each is.
    struct Newest {
        bool found = false;
        uint64_t sqnum = 0, block = 0;
    } layout[2];
    for (uint64_t b = 0; b < blocks; ++b) {
        uint8_t head[bootfmt::kUbiHeaderSize];
        if (!bytes.read(b * geo.peb_size, head, sizeof head))
            return status::Status::from_errno(-1, "block %llu: cannot be read", static_cast<unsigned long long>(b));
        bootfmt::EcHeader ec;
        std::string damage;
        const bootfmt::Header state = bootfmt::decode_ec_header(head, &ec, &damage);
        // An erased block has neither header to judge, so the VID check is skipped too.
        if (state == bootfmt::Header::Erased) continue;  // UBI formats it
        if (state == bootfmt::Header::Valid) {
            status::Status s = bootfmt::judge_ec_header(b, ec, flash);
            if (!s.ok()) return s;
            // Every nonzero sequence number must match the first one seen. With blocks 2 and 5
            // holding 0x11 and 0x22, block 5 is refused.
            if (ec.image_seq != 0) {  // the kernel takes 0 for any image's
                if (image_seq == 0) {
                    image_seq = ec.image_seq;
                    seq_block = b;
                } else if (ec.image_seq != image_seq) {
                    char text[128];
                    snprintf(text, sizeof text, "block %llu: image sequence number 0x%x, block %llu has 0x%x",
                             static_cast<unsigned long long>(b), unsigned(ec.image_seq),
                             static_cast<unsigned long long>(seq_block), unsigned(image_seq));
                    return refused(text);
                }
            }
            ++headers;
        } else if (first_damage.empty()) {
            // A damaged header the kernel passes over (the block keeps its
            // data when its VID header holds, and gets the mean count).
            first_damage = "block " + std::to_string(b) + ": " + damage;
        }
        // A damaged erase-counter header still falls through to this VID check, since such a block
        // can keep its data.
        bootfmt::VidHeader vid;
        if (!bytes.read(b * geo.peb_size + geo.vid_hdr_offset, head, sizeof head))
            return status::Status::from_errno(-1, "block %llu: cannot be read", static_cast<unsigned long long>(b));
        // Only valid VID headers of the layout volume matter here; the head buffer is reused for
        // them.
        if (bootfmt::decode_vid_header(head, &vid, nullptr) != bootfmt::Header::Valid ||
            vid.vol_id != bootfmt::kLayoutVolumeId)
            continue;
        if (vid.lnum > 1)
            return refused("block " + std::to_string(b) + ": layout volume block " + std::to_string(vid.lnum) +
                           " (it has two)");
        Newest &n = layout[vid.lnum];
        // Of stale copies of a layout block, the one with the highest sqnum is kept.
        if (!n.found || vid.sqnum > n.sqnum) n = Newest{true, vid.sqnum, b};
    }
    // With no sound header, the first damage found is the more telling cause.
    if (headers == 0) return refused(first_damage.empty() ? "no erase-counter header in any block: not a UBI image"
                                                          : first_damage);
    if (!layout[0].found && !layout[1].found) return refused("no block of the layout volume: no volume table");
    // The kernel takes the first copy when it holds, else the second.
    bootfmt::UbiImage image;
    bool table = false;
    for (const Newest &n : layout)
        if (!table && n.found) table = read_volume_table(bytes, geo, n.block, &image);
    if (!table) return refused("no copy of the volume table holds");
    if (!bootfmt::names_volume(image, volume))
        return refused("the volume table names no " + volume_text(volume) + ", the root the boot lines name");
    return {};
}

int attached_as(int mtd_num) {
    for (const std::string &name : ubi_entries()) {
        // Only device entries are kept: "ubi" with no digits and volume entries like "ubi0_1" are
        // skipped.
        if (name.compare(0, 3, "ubi") != 0 || name.size() == 3 || name.find('_') != std::string::npos) continue;
        long mtd = -1;
        if (name.find_first_not_of("0123456789", 3) != std::string::npos) continue;
        // The first device whose mtd_num file matches is returned, e.g. "ubi1" gives 1.
        if (read_sysfs_number("/sys/class/ubi/" + name + "/mtd_num", &mtd) && mtd == mtd_num)
            return atoi(name.c_str() + 3);
    }
    return -1;
}

bool has_volume(int ubi_num, const std::string &volume) {
    // An empty volume, as root_volume gives for a non-UBI root, always counts as present.
    if (volume.empty()) return true;
    // The trailing '_' keeps "ubi1_" from matching the volumes of ubi10.
    const std::string prefix = "ubi" + std::to_string(ubi_num) + "_";
    for (const std::string &name : ubi_entries()) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (volume[0] == '#') {
            // A numbered volume is matched on its entry's suffix text, so "#1" matches "ubi0_1".
            if (name.substr(prefix.size()) == volume.substr(1)) return true;
            continue;
        }
        std::string text;
        // A named volume is matched against the name file of each volume of that device.
        if (read_sysfs("/sys/class/ubi/" + name + "/name", &text) && text == volume) return true;
    }
    return false;
}

}  // namespace startable
