// The switch to the other system copy and the reboot, apart. The exported
// boot settings, set_switch_filesys among them, are in boot/boot.h.
#pragma once

#include "boot/boot.h"
#include "engine/engine.h"
#include "ptb/ptb.h"

namespace boot {
// set_switch_filesys in its two parts, for the update program, which
// reboots only after every other action of its command line: the switch
// (the index checked, the lines stored; 0 or -1) ...
int switch_copies(unsigned index);
// ... and the reboot, after the 3 seconds' wait: the shell's status, or
// kRebootWithheld when `withheld` (if given) says so after the wait.
constexpr int kRebootWithheld = -2;  // no status system() gives
int reboot_recorder(bool (*withheld)() = nullptr);
// The partitions' devices in g_part_str order, for the checks that the
// copies boot lines name can start; false after the line.
bool partition_devices(mtd_dev_entry (&table)[PTB_PART_COUNT], const char *(&devs)[PTB_PART_COUNT]);
}  // namespace boot
