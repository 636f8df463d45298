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

status::Status check_kernel_payload(int image_fd, uint32_t offset, uint32_t size, const char *copy,
                                    const char *bootcmd) {
    PayloadBytes bytes(image_fd, offset, size);
    const status::Status s = check_kernel(bytes, copy, bootcmd);
    if (s.ok()) return s;
    refuse_kernel(copy, s.cause());
    return status::Status::failure(-8, 0, "%s: not a kernel the boot loader starts: %s", copy, s.cause().c_str());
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

// The line boots as the kernel reads it (judge_kernel_line), from the
// file-system copy `lines` name when its root is on UBI; false after the
// rule it breaks. `network`: the root is over the network.
bool kernel_reads(const char *bootargs, const ptb::BootLines &lines, bool *network = nullptr) {
    std::string copy;
    status::Status s = judge_kernel_line(bootargs, &copy);
    const char *named = lines.filesys_name();
    // A copy that is no partition here is names_unknown_copy's to refuse.
    if (s.ok() && !copy.empty() && lines.filesys() != ptb::BootLines::Unknown && (!named || copy != named))
        s = status::Status::failure(-1, 0, "its root is on %s, not on the copy it names (%s)", copy.c_str(),
                                    named ? named : "none");
    if (!s.ok()) {
        report::err("The kernel cannot boot with the command line: %s\n", s.cause().c_str());
        return false;
    }
    if (network) *network = copy.empty();
    return true;
}

}  // namespace

int line_can_boot(const char *bootargs, const char *bootcmd, const char *const devs[]) {
    const char *line = bootargs ? bootargs : "";
    const ptb::BootLines lines(line, "");
    if (line[strspn(line, " \t")] == '\0') {
        report::err("The command line is empty: the kernel would find no root file system\n");
        return -1;
    }
    bool network = false;
    if (!kernel_reads(line, lines, &network)) return -1;
    // The root over the network is the one root that needs no copy.
    if (network && lines.filesys() == ptb::BootLines::None) return 0;
    return copies_can_start(line, bootcmd, devs, false, true);
}

int copies_can_start(const char *bootargs, const char *bootcmd, const char *const devs[], bool kernel, bool rootfs) {
    const ptb::BootLines lines(bootargs ? bootargs : "", bootcmd ? bootcmd : "");
    if (names_unknown_copy(lines, bootargs, bootcmd, kernel, rootfs)) return -1;
    if (rootfs && !kernel_reads(bootargs, lines)) return -1;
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
        PartitionBytes bytes;
        if (status::Status opened = bytes.open(dev); !opened) {
            report::err("%s: %s\n", copy, opened.cause().c_str());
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
