/*
 * Works out which system copies are running, whether this recorder keeps a release floor, and
 * whether boot lines about to be stored name a copy below it, and raises the floor when the
 * running copies are confirmed. running_copies takes the file-system copy from the kernel's
 * command line and accepts the kernel copy "bootcmd" names only while "bootargs" names that same
 * file-system copy. confirm_running_copies needs an environment read from flash with each boot
 * line held once. upfw_confirm reloads the environment under the lock before confirming.
 */
#include "boot/release_floor.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include "boot/boot.h"
#include "env/env.h"
#include "env/loaded.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "ptb/boot_lines.h"
#include "report/reporter.h"
#include "rollback/rollback.h"
#include "trust/signature_check.h"

namespace boot {

namespace {

constexpr char kKernelCommandLine[] = "/proc/cmdline";

// The kernel's command line as it was started; "" when it cannot be read.
std::string kernel_command_line() {
    platform::Os &os = platform::os();
    const int fd = os.open(kKernelCommandLine, O_RDONLY, 0);
    if (fd < 0) return "";
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = os.read(fd, chunk, sizeof chunk)) > 0 && text.size() < 4096) text.append(chunk, size_t(n));
    os.close(fd);
    return text;
}

const char *or_unknown(const char *copy) { return copy ? copy : "unknown"; }

}  // namespace

RunningCopies running_copies() {
    RunningCopies running;
    const std::string cmdline = kernel_command_line();
    // No "bootcmd" is given: only the file-system copy is taken from the kernel's line.
    running.filesys = ptb::BootLines(cmdline.c_str(), nullptr).filesys_name();
    if (!running.filesys) return running;
    const ptb::BootLines lines(hs_getenv("bootargs"), hs_getenv("bootcmd"));
    const char *named = lines.filesys_name();
    // When "bootargs" names another copy (running fs1, lines naming fs2 after a switch), the
    // kernel stays null: the lines describe the next boot, not this one.
    if (named && strcmp(named, running.filesys) == 0) running.kernel = lines.kernel_name();
    return running;
}

bool keeps_floor() { return trust::trusted_keys().checking; }

bool lines_above_floor(const char *bootargs, const char *bootcmd) {
    const ptb::BootLines lines(bootargs, bootcmd);
    // Only a recorder that trusts a key keeps a floor; its key files are
    // read only when there is a copy to hold against it.
    if (!lines.kernel_name() && !lines.filesys_name()) return true;
    const status::Status s = rollback::check_copies(lines.kernel_name(), lines.filesys_name(), keeps_floor());
    if (s.ok()) return true;
    report::err("Refused: %s\n", s.cause().c_str());
    return false;
}

int confirm_running_copies() {
    if (env::what_is_loaded() != env::Loaded::FromFlash) {
        report::err("Not confirmed: the boot environment was not read from this recorder's flash\n");
        return -1;
    }
    // Which copies the next boot starts is not known while a line is doubled.
    if (!ptb::boot_lines_single()) return -1;
    const RunningCopies running = running_copies();
    const ptb::BootLines lines(hs_getenv("bootargs"), hs_getenv("bootcmd"));
    if (!running.filesys) {
        report::err("Not confirmed: the running copies are not known (%s names no file-system copy)\n",
                    kKernelCommandLine);
        return -1;
    }
    if (!running.kernel) {
        report::err("Not confirmed: %s is running, but the boot lines name %s and %s: a switch waits for its boot\n",
                    running.filesys, or_unknown(lines.kernel_name()), or_unknown(lines.filesys_name()));
        return -1;
    }
    // Without a trusted key this succeeds and the floor is left untouched.
    if (!keeps_floor()) {
        report::out("This recorder trusts no key and keeps no floor: nothing to raise\n");
        return 0;
    }
    unsigned kernel_sv = 0, filesys_sv = 0;
    rollback::recorded(rollback::loaded_entry, running.kernel, &kernel_sv);
    rollback::recorded(rollback::loaded_entry, running.filesys, &filesys_sv);
    // The floor follows the weaker of the pair: a kernel recorded at 7 and a file system at 5 give
    // 5.
    const unsigned running_sv = kernel_sv < filesys_sv ? kernel_sv : filesys_sv;
    unsigned before = 0;
    if (rollback::raise_floor(running_sv, &before) != 0) {
        report::err("Not confirmed: the floor could not be saved\n");
        return -1;
    }
    // `before` is the floor raise_floor found; when it was already at or above running_sv, nothing
    // rose.
    if (running_sv > before)
        report::out("Confirmed %s and %s: the floor rose from %u to %u\n", running.kernel, running.filesys, before,
                    running_sv);
    else
        report::out("Confirmed %s and %s (security version %u): the floor stays at %u\n", running.kernel,
                    running.filesys, running_sv, before);
    return 0;
}

}  // namespace boot

extern "C" int upfw_confirm(void) {
    // A lock the caller already holds is used and kept; only a lock taken here is released
    // afterwards.
    const bool held_before = upfw_lock_held() == 1;
    if (!held_before && upfw_lock() != 0) {
        report::err("Not confirmed: another run holds the lock\n");
        return -1;
    }
    // The copies and the floor as flash holds them now.
    env_init();
    const int r = boot::confirm_running_copies();
    if (!held_before) upfw_unlock();
    return r;
}
