// The release floor as the boot settings and the reports see it: which
// copies are running, whether boot lines may name copies, and the
// confirmation that raises the floor. The rules themselves (the entries,
// what is below the floor) are rollback/'s; the exported confirmation,
// upfw_confirm, is in boot/boot.h.
#pragma once

#include <string>

namespace boot {

// The copies running now. The file-system copy is the one the kernel was
// started with (its command line, /proc/cmdline); the kernel says nothing
// of where it was loaded from, so the kernel copy is the one "bootcmd"
// names, and only while "bootargs" names that same file-system copy: when
// the lines name another, they were changed since this boot and tell
// nothing of it. Null for what is not known.
struct RunningCopies {
    const char *kernel = nullptr;   // "ker1"/"ker2"
    const char *filesys = nullptr;  // "fs1"/"fs2"
};
RunningCopies running_copies();

// Whether this recorder keeps a floor: it trusts a key.
bool keeps_floor();

// Whether the boot lines `bootargs` and `bootcmd`, about to be stored, name
// no copy recorded below the floor; false after the reason. Every writer of
// the boot lines in the boot settings asks it.
bool lines_above_floor(const char *bootargs, const char *bootcmd);

// The confirmation on the environment loaded under the caller's lock: 0
// when the floor is at the running copies' security version (raised, or
// already there or above), -1 after the line and its cause.
int confirm_running_copies();

}  // namespace boot
