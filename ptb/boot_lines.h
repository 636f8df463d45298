// Which system copies the boot lines name: the kernel copy is the digit
// after the first "ker" of "bootcmd", the file-system copy the digit after
// the first "=fs" of "bootargs" (as in "ubi.mtd=fs1"). Every reader of the
// two lines (the switch, the update run, the compatibility check and the
// reports) asks this one reading, so they never disagree on which copy is
// in use; a name elsewhere in the lines (a partition list such as
// "mtdparts=...(fs1),32M(fs2)") does not count.
#pragma once

#include "ptb/ptb.h"
#include "status/status.h"

namespace ptb {

// The digit after the first "ker" of `bootcmd`, where the switch writes the
// kernel copy; null when the line has no "ker".
char *kernel_digit(char *bootcmd);
// The digit after the first "=fs" of `bootargs`; null when there is none.
char *filesys_digit(char *bootargs);

// The boot line ("bootcmd" or "bootargs") that the loaded environment
// holds more than once, or null when each is there at most once. The boot
// loader takes the last of two entries of one name and this program would
// read the first: an installation would then write the copy the recorder
// boots. Whatever reads or stores the lines refuses while one is doubled.
const char *duplicated_boot_line();
// Whether each boot line is there at most once; false after a line naming
// the doubled one, its entries, and the way out (--env_rebuild NAME=first
// or NAME=last).
// Both are refused first when both environment copies on flash are
// damaged: the lines loaded are then the boot loader's built-in default,
// not what this recorder boots.
bool boot_lines_single();

// Whether the loaded boot lines are this recorder's, each there once, for
// a run that reads them to choose copies: success, or (after the line
// saying so) the failure with result code `code` and the line as its
// cause: both environment copies damaged (with the way to mend them), or a
// boot line held twice.
status::Status boot_lines_known(int code);

class BootLines {
public:
    // What a line names: copy 1 or 2, no copy at all, or a name with a
    // digit the system does not know ("ker3", "=fsx").
    enum Named { None = 0, Copy1 = 1, Copy2 = 2, Unknown = -1 };

    BootLines(const char *bootargs, const char *bootcmd);
    explicit BootLines(const ptb_snapshot &snap) : BootLines(snap.bootargs, snap.bootcmd) {}

    Named kernel() const { return kernel_; }
    Named filesys() const { return filesys_; }
    // The root file system comes over NFS: "bootargs" names no copy and
    // mentions nfs.
    bool nfs() const { return nfs_; }
    // Whether `partition` ("ker1", "ker2", "fs1", "fs2") is a copy the lines
    // name; false for every other name.
    bool names(const char *partition) const;
    // "ker1"/"ker2" and "fs1"/"fs2", or null when the line names no known copy.
    const char *kernel_name() const;
    const char *filesys_name() const;

private:
    Named kernel_ = None, filesys_ = None;
    bool nfs_ = false;
};

}  // namespace ptb
