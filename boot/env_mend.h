// Mending a boot environment whose two copies both fail their CRC, for the
// engineer who reached the recorder over the network (the boot loader runs
// on its built-in default then). Both store under the caller's lock, as
// every setting does, and only while the environment is damaged.
#pragma once

namespace boot {

// Rebuilds the environment entry by entry from the two damaged copies:
// what both copies hold alike is taken; where they differ both are shown
// and the copy `choices` names is taken ("0" or "1" for every difference,
// "NAME=0" or "NAME=1" for one entry, comma-separated; "agreed" names
// none). The rebuilt boot lines are held to the boot-line rule, then saved
// into both copies. 0, or -1 after the reason, nothing stored.
int rebuild_environment(const char *choices);

// Writes the built-in default booting copy `index` (1 or 2): "bootargs" the
// default line for that file-system copy, "bootcmd" a damaged copy's
// readable boot command with that kernel copy. Without a readable boot
// command nothing is stored: the boot loader's console is the way back.
int write_default_environment(unsigned index);

}  // namespace boot
