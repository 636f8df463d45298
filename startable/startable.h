// What the recorder can start from, decided in one place. The boot loader
// has no fallback: it loads the kernel copy that "bootcmd" names and the
// kernel mounts the root file-system copy that "bootargs" names, and a copy
// that cannot start leaves the recorder dead. A kernel copy must hold a boot
// image the boot loader starts (and that the boot command reads whole); a
// root file-system copy must hold UBI made for this flash, which the kernel
// attaches with the volume "root=" names; and no copy may be one an
// interrupted installation left half written.
//
// The installation asks this of its payloads before the first erase and of
// the written file system before it switches; the boot-line commands (-S,
// -C and the exported setters) ask it of the copies as they lie on flash
// before they store lines that name them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bootfmt/payload.h"
#include "status/status.h"

namespace startable {

// ---- The bytes of a copy --------------------------------------------------

// A copy's bytes as the boot chain sees them (bootfmt/payload.h): a payload
// inside an opened image file, or a partition.
using Bytes = bootfmt::Bytes;
using PayloadBytes = bootfmt::PayloadBytes;

// A partition read as the boot loader reads it: block by block, skipping
// the blocks the driver reports bad (UBI's scan passes over them too).
class PartitionBytes final : public Bytes {
public:
    PartitionBytes() = default;
    ~PartitionBytes() override;
    PartitionBytes(const PartitionBytes &) = delete;
    PartitionBytes &operator=(const PartitionBytes &) = delete;
    // false, with the reason, when the device cannot be opened or examined.
    status::Status open(const char *dev);
    uint64_t size() const override { return uint64_t(good_.size()) * erasesize_; }
    bool read(uint64_t pos, void *buf, size_t len) override;
    uint32_t erasesize() const { return erasesize_; }
    uint32_t writesize() const { return writesize_; }

private:
    int fd_ = -1;
    uint32_t erasesize_ = 0, writesize_ = 0;
    std::vector<uint32_t> good_;  // offsets of the good blocks, in order
};

// ---- The kernel copy ---------------------------------------------------------

// The length "bootcmd" reads of partition `copy` ("nand read ADDR ker2 LEN",
// LEN hexadecimal with or without "0x"): false when no such read names a
// length (the boot loader then reads the whole partition).
bool boot_read_length(const char *bootcmd, const char *copy, uint64_t *length);
// The kernel check, the same for a payload and a copy on flash: the boot
// image the boot loader starts (bootfmt::judge_kernel), and the length the
// boot command reads. A failure's cause says why.
status::Status check_kernel(Bytes &bytes, const char *copy, const char *bootcmd);

// ---- The root file-system copy -----------------------------------------------

// What the kernel will expect of UBI on a partition.
struct UbiGeometry {
    uint32_t peb_size = 0;        // erase-block size
    uint32_t page_size = 0;
    uint32_t vid_hdr_offset = 0;  // where the kernel reads the VID headers
};
// Whether `bootargs` boot the root file system from UBI ("ubi.mtd=").
bool boots_from_ubi(const char *bootargs);
// The VID-header offset "ubi.mtd=" gives for partition `copy` (of MTD
// device `mtd_num`), 0 when it gives none (the kernel's default).
uint32_t ubi_mtd_offset(const char *bootargs, const char *copy, int mtd_num);
// The volume "root=" names (ubi0:rootfs, ubi:rootfs, ubi0!rootfs give
// "rootfs"); "#N" for a volume named by number (ubi0_N); empty when the root
// is not a UBI volume.
std::string root_volume(const char *bootargs);
// The MTD device number of "/dev/mtdN", or -1.
int mtd_number(const char *dev);
// The geometry of partition `copy` at `dev` under `bootargs`: the offset
// "ubi.mtd=" gives, otherwise the partition's sub-page size
// (/sys/class/mtd/mtdN/subpagesize).
status::Status ubi_geometry(const char *dev, const char *copy, const char *bootargs, UbiGeometry *geo);
// The same for a partition whose erase-block and page sizes are known.
status::Status ubi_geometry(uint32_t peb_size, uint32_t page_size, const char *dev, const char *copy,
                            const char *bootargs, UbiGeometry *geo);
// A root file-system payload for this flash: a fresh UBI image made for it
// (bootfmt::judge_ubi with the kernel's offsets and this erase-block size).
// Its root volume is found by the attach trial after the write. What the
// judge found goes to *image (when given).
status::Status check_ubi_payload(Bytes &bytes, const UbiGeometry &geo, bootfmt::UbiImage *image = nullptr);
// A root file-system copy on flash, judged only by what makes the kernel's
// attach or the mount of the root fail: every sound erase-counter header
// names the kernel's offsets and one image sequence number, and a volume
// table copy that holds names the root volume. A copy UBI has used holds
// what a fresh image never does (blocks in any order, erased or damaged
// headers anywhere, stale copies of a block, grown volumes): the kernel
// takes those in its stride, and so does this check.
status::Status check_ubi_copy(Bytes &bytes, const UbiGeometry &geo, const std::string &volume);

// ---- The kernel command line --------------------------------------------------

// A kernel command line read as the kernel reads it at boot, whatever the
// copies hold: the root is a UBI volume of the file-system copy the line
// attaches ("ubi.mtd=fsN" with root=ubiX:NAME, ubi:NAME, '!' for ':', or
// ubiX_Y, X counting the "ubi.mtd=" in order) mounted with
// rootfstype=ubifs, or the network (root=/dev/nfs); every "mem=" is a size
// memparse reads (digits or 0x hexadecimal, k/M/G, optional @start) and
// together they give at least 128M. A failure's cause names the rule.
// `root_copy` (when given): the copy of a UBI root ("fs1"), empty for
// the network.
status::Status judge_kernel_line(const char *bootargs, std::string *root_copy = nullptr);

// ---- UBI in the running kernel -------------------------------------------------

// The UBI device that has MTD device `mtd_num` attached
// (/sys/class/ubi/ubiN/mtd_num), or -1.
int attached_as(int mtd_num);
// Whether UBI device `ubi_num` has the volume `volume` (as root_volume
// gives it; an empty volume is always there).
bool has_volume(int ubi_num, const std::string &volume);

// ---- The rule ----------------------------------------------------------------------
// Every function below prints its own lines: the reason of a refusal on
// standard error, naming the copy.

// Before the first erase of an installation, the kernel payload the
// switched "bootcmd" will start from partition `copy`: success, or -8 after
// the reason's line, which is its cause. (The root file system's payload is
// judged by the installation's check from the facts it read.)
status::Status check_kernel_payload(int image_fd, uint32_t offset, uint32_t size, const char *copy,
                                    const char *bootcmd);
// After the root file system is written and read back, before the boot
// lines change: UBI attaches the partition and finds the root volume, and
// detaches it again. Without UBI in the kernel (no /dev/ubi_ctrl) it is
// skipped with a line. 0, or -1 after the kernel's answer.
int attach_trial(const char *copy, const char *dev, const char *bootargs);

// The copies boot lines about to be stored would name, read from flash:
// the kernel copy "kerN" of `bootcmd` (when `kernel` is set) and the
// file-system copy "=fsN" of `bootargs` (when `rootfs` is set); `devs`
// holds each partition's device ("/dev/mtdN") in g_part_str order. A copy
// is refused whose record says it is being written, whose contents fail
// the checks above, or, when they pass, whose file system does not attach
// with its root volume (one that UBI has attached already, the running
// system's, is judged by the volumes it shows). A line that names no copy
// has nothing to check. 0, or -1 after the reason.
// With `rootfs`, `bootargs` must also boot as the kernel reads it
// (judge_kernel_line).
// A copy named with a digit that is no partition of this recorder ("ker0",
// "fs3") is refused too.
int copies_can_start(const char *bootargs, const char *bootcmd, const char *const devs[], bool kernel, bool rootfs);

// A kernel command line about to be stored whole (-C, set_ptb_cmdline):
// it must boot as the kernel reads it (judge_kernel_line), and the
// file-system copy it names must start with exactly this line
// (copies_can_start: the copy in use by its erase-counter headers and the
// volumes UBI shows, the other by the attach trial). A line that names no
// copy is taken only for a root over the network (root=/dev/nfs). 0, or
// -1 after the rule that failed.
int line_can_boot(const char *bootargs, const char *bootcmd, const char *const devs[]);

}  // namespace startable
