// The rule the installation and the boot-line commands both ask: what may
// be written into a copy and what a boot line may name.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <mtd/ubi-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "report/reporter.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "startable/startable.h"

using platform::os;

namespace startable {

namespace {

void refuse_kernel(const char *copy, const std::string &why) {
    report::err("%s: not a kernel the boot loader starts: %s\n", copy, why.c_str());
}

void refuse_rootfs(const char *copy, const std::string &why) {
    report::err("%s: not a UBI root file system for this flash: %s\n", copy, why.c_str());
}

std::string volume_text(const std::string &volume) {
    return volume[0] == '#' ? "volume " + volume.substr(1) : "volume \"" + volume + "\"";
}

// UBI device `ubi_num` (`copy` attached) has the root volume; false after
// the reason.
bool root_volume_there(const char *copy, int ubi_num, const std::string &volume) {
    if (has_volume(ubi_num, volume)) return true;
    report::err("%s: UBI attaches it as ubi%d, but without the root %s\n", copy, ubi_num, volume_text(volume).c_str());
    return false;
}

// The root file system in `bytes` for partition `copy` at `dev`: a payload
// about to be written, or a copy on flash.
int check_rootfs(Bytes &bytes, const char *copy, const char *dev, const char *bootargs, bool payload) {
    UbiGeometry geo;
    status::Status s = ubi_geometry(dev, copy, bootargs, &geo);
    if (s.ok()) {
        s = payload ? check_ubi_payload(bytes, geo) : check_ubi_copy(bytes, geo, root_volume(bootargs));
    }
    if (!s.ok()) {
        refuse_rootfs(copy, s.cause());
        return -1;
    }
    return 0;
}

}  // namespace

int check_kernel_payload(int image_fd, uint32_t offset, uint32_t size, const char *copy, const char *,
                         const char *bootcmd) {
    PayloadBytes bytes(image_fd, offset, size);
    const status::Status s = check_kernel(bytes, copy, bootcmd);
    if (!s.ok()) {
        refuse_kernel(copy, s.cause());
        return -1;
    }
    return 0;
}

int check_rootfs_payload(int image_fd, uint32_t offset, uint32_t size, const char *copy, const char *dev,
                         const char *bootargs) {
    if (!boots_from_ubi(bootargs)) return 0;
    const int attached = attached_as(mtd_number(dev));
    if (attached >= 0) {
        report::err("%s (%s) is attached as ubi%d: not written while UBI uses it\n", copy, dev, attached);
        return -1;
    }
    PayloadBytes bytes(image_fd, offset, size);
    return check_rootfs(bytes, copy, dev, bootargs, true);
}

namespace {

// The attach trial; `announce`: a line on success too.
int attach_and_detach(const char *copy, const char *dev, const char *bootargs, bool announce) {
    struct stat st;
    if (os().stat("/dev/ubi_ctrl", &st) != 0) {
        report::out("No UBI in this kernel (/dev/ubi_ctrl): %s is not attached before the switch\n", copy);
        return 0;
    }
    const int mtd = mtd_number(dev);
    platform::unique_fd ctrl(os().open("/dev/ubi_ctrl", O_RDONLY));
    if (!ctrl.valid()) {
        report::err("%s: cannot open /dev/ubi_ctrl: %s\n", copy, strerror(errno));
        return -1;
    }
    ubi_attach_req req;
    memset(&req, 0, sizeof req);
    req.ubi_num = UBI_DEV_NUM_AUTO;
    req.mtd_num = mtd;
    req.vid_hdr_offset = int32_t(ubi_mtd_offset(bootargs, copy, mtd));
    if (os().ioctl(ctrl.get(), UBI_IOCATT, &req) != 0) {
        report::err("%s: UBI does not attach %s: %s\n", copy, dev, strerror(errno));
        return -1;
    }
    const int ubi_num = req.ubi_num;
    const std::string volume = root_volume(bootargs);
    const bool volume_there = root_volume_there(copy, ubi_num, volume);
    int32_t detach = ubi_num;
    if (os().ioctl(ctrl.get(), UBI_IOCDET, &detach) != 0) {
        report::err("%s: detaching ubi%d from %s failed: %s\n", copy, ubi_num, dev, strerror(errno));
        return -1;
    }
    if (!volume_there) return -1;
    if (announce)
        report::out("%s attaches as ubi%d%s%s\n", copy, ubi_num, volume.empty() ? "" : " with its root ",
               volume.empty() ? "" : volume_text(volume).c_str());
    return 0;
}

}  // namespace

int attach_trial(const char *copy, const char *dev, const char *bootargs) {
    if (!boots_from_ubi(bootargs)) return 0;
    return attach_and_detach(copy, dev, bootargs, true);
}

namespace {

// A copy the lines name with a digit this recorder has no partition for
// ("ker0", "fs3"): the boot loader or the kernel would find nothing there.
bool names_unknown_copy(const ptb::BootLines &lines, const char *bootargs, const char *bootcmd, bool kernel,
                        bool rootfs) {
    if (kernel && lines.kernel() == ptb::BootLines::Unknown) {
        const char *digit = ptb::kernel_digit(const_cast<char *>(bootcmd));
        report::err("bootcmd names ker%c: not a partition of this recorder, it cannot start\n", *digit ? *digit : ' ');
        return true;
    }
    if (rootfs && lines.filesys() == ptb::BootLines::Unknown) {
        const char *digit = ptb::filesys_digit(const_cast<char *>(bootargs));
        report::err("bootargs names fs%c: not a partition of this recorder, it cannot start\n", *digit ? *digit : ' ');
        return true;
    }
    return false;
}

}  // namespace

int line_can_boot(const char *bootargs, const char *bootcmd, const char *const devs[]) {
    const char *line = bootargs ? bootargs : "";
    const ptb::BootLines lines(line, "");
    std::vector<std::string> roots;
    for (const char *at = line; (at = strstr(at, "root=")) != nullptr; at += 5)
        if (at == line || at[-1] == ' ' || at[-1] == '\t') roots.emplace_back(at + 5, strcspn(at + 5, " \t"));
    if (line[strspn(line, " \t")] == '\0') {
        report::err("The command line is empty: the kernel would find no root file system\n");
        return -1;
    }
    if (roots.empty()) {
        report::err("The command line names no root file system (no root=)\n");
        return -1;
    }
    if (lines.filesys() == ptb::BootLines::None) {
        // The root over the network is the one root that needs no copy.
        if (roots.back() == "/dev/nfs") return 0;
        if (boots_from_ubi(line))
            report::err("The command line attaches UBI by MTD number or name, not by the copy (ubi.mtd=fs1 or "
                        "ubi.mtd=fs2): it is refused\n");
        else
            report::err("The command line names no file-system copy (=fs1 or =fs2) and no network root "
                        "(root=/dev/nfs)\n");
        return -1;
    }
    // The root is on the N-th UBI device the line attaches (ubiN, "ubi"
    // alone being ubi0): it must be the copy the line names.
    const std::string &root = roots.back();
    if (root.compare(0, 3, "ubi") == 0) {
        size_t digits = 3;
        while (digits < root.size() && root[digits] >= '0' && root[digits] <= '9') ++digits;
        const int ubi_num = digits > 3 ? atoi(root.c_str() + 3) : 0;
        std::vector<std::string> attached;
        for (const char *at = line; (at = strstr(at, "ubi.mtd=")) != nullptr; at += 8)
            if (at == line || at[-1] == ' ' || at[-1] == '\t') attached.emplace_back(at + 8, strcspn(at + 8, " \t,"));
        const char *copy = lines.filesys_name();
        if (ubi_num >= int(attached.size()) || (copy && attached[size_t(ubi_num)] != copy)) {
            report::err("The command line's root=%s is on ubi%d, which is not the copy it names (ubi.mtd=%s)\n",
                        root.c_str(), ubi_num, copy ? copy : "?");
            return -1;
        }
    }
    return copies_can_start(line, bootcmd, devs, false, true);
}

int copies_can_start(const char *bootargs, const char *bootcmd, const char *const devs[], bool kernel, bool rootfs) {
    const ptb::BootLines lines(bootargs ? bootargs : "", bootcmd ? bootcmd : "");
    if (names_unknown_copy(lines, bootargs, bootcmd, kernel, rootfs)) return -1;
    const char *named[2] = {kernel ? lines.kernel_name() : nullptr, rootfs ? lines.filesys_name() : nullptr};
    for (const char *name : named) {
        if (!name) continue;
        const int index = ptb::part_index(name);
        const bool is_kernel = name[0] == 'k';
        const char *copy = g_part_str[index];
        const char *dev = devs[index];
        if (ptb::being_written(index)) {
            report::err("%s is being written (an installation did not finish): it cannot start\n", copy);
            return -1;
        }
        std::string why;
        PartitionBytes bytes;
        if (!bytes.open(dev, &why)) {
            report::err("%s: %s\n", copy, why.c_str());
            return -1;
        }
        if (is_kernel) {
            const status::Status s = check_kernel(bytes, copy, bootcmd);
            if (!s.ok()) {
                refuse_kernel(copy, s.cause());
                return -1;
            }
            continue;
        }
        if (!boots_from_ubi(bootargs)) continue;
        if (check_rootfs(bytes, copy, dev, bootargs, false) != 0) return -1;
        // A copy UBI holds already (the one the recorder runs on) has shown
        // that it attaches; its volumes are in sysfs.
        const int attached = attached_as(mtd_number(dev));
        if (attached >= 0) {
            if (!root_volume_there(copy, attached, root_volume(bootargs))) return -1;
            continue;
        }
        if (attach_and_detach(copy, dev, bootargs, false) != 0) return -1;
    }
    return 0;
}

}  // namespace startable
