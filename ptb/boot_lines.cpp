/*
 * Reads which system copies the boot lines name, and checks the loaded environment before anything
 * relies on them. after finds the first occurrence of a word, and named turns the character that
 * follows it into a copy. boot_lines_known joins the damage check and the duplicate check into one
 * Status; for a doubled line it lets boot_lines_single print the message that lists the entries.
 */
#include "ptb/boot_lines.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "env/loaded.h"
#include "report/reporter.h"

namespace ptb {

namespace {

// Only the first character counts, so "ker12" reads as Copy1. A word at the very end leaves the
// terminator here, which gives Unknown; no word at all gives None.
BootLines::Named named(const char *digit) {
    if (!digit) return BootLines::None;
    if (*digit == '1') return BootLines::Copy1;
    if (*digit == '2') return BootLines::Copy2;
    return BootLines::Unknown;
}

const char *after(const char *line, const char *word) {
    const char *found = line ? strstr(line, word) : nullptr;
    return found ? found + strlen(word) : nullptr;
}

}  // namespace

// bootcmd is checked first, so when both lines are doubled the name returned is "bootcmd".
const char *duplicated_boot_line() {
    for (const char *name : {"bootcmd", "bootargs"})
        if (env::values_named(name).size() > 1) return name;
    return nullptr;
}

status::Status boot_lines_known(int code) {
    if (env::damaged()) {
        report::err("%s\n", env::kDamagedLine);
        return status::Status::failure(code, 0, "%s", env::kDamagedLine);
    }
    if (const char *doubled = duplicated_boot_line()) {
        // Called only for the line it prints; its result is already known to be false.
        boot_lines_single();
        return status::Status::failure(code, 0, "%s is in the boot environment more than once", doubled);
    }
    return {};
}

bool boot_lines_single() {
    if (env::damaged()) {
        report::err("%s\n", env::kDamagedLine);
        return false;
    }
    bool single = true;
    for (const char *name : {"bootcmd", "bootargs"}) {
        const std::vector<std::string> values = env::values_named(name);
        if (values.size() < 2) continue;
        std::string listed;
        // For the entries a and b, listed becomes "a", "b", each quoted and escaped.
        for (const std::string &v : values) listed += (listed.empty() ? "\"" : ", \"") + env::escaped(v.c_str()) + "\"";
        report::err("%s appears %zu times in the boot environment (%s): the boot loader takes the last, this "
                    "program would read the first; nothing stored. update --env_rebuild %s=first or %s=last keeps "
                    "one\n",
                    name, values.size(), listed.c_str(), name, name);
        single = false;
    }
    return single;
}

// The pointer lies in the caller's own buffer, so the switch can overwrite the digit in place.
char *kernel_digit(char *bootcmd) { return const_cast<char *>(after(bootcmd, "ker")); }
char *filesys_digit(char *bootargs) { return const_cast<char *>(after(bootargs, "=fs")); }

BootLines::BootLines(const char *bootargs, const char *bootcmd)
    : kernel_(named(after(bootcmd, "ker"))), filesys_(named(after(bootargs, "=fs"))) {
    // NFS counts only when the line names nothing: "=fs3" is Unknown, so a line with it is not NFS
    // even when it mentions nfs.
    nfs_ = filesys_ == None && bootargs && strstr(bootargs, "nfs");
}

const char *BootLines::kernel_name() const {
    return kernel_ == Copy1 ? "ker1" : kernel_ == Copy2 ? "ker2" : nullptr;
}

const char *BootLines::filesys_name() const {
    return filesys_ == Copy1 ? "fs1" : filesys_ == Copy2 ? "fs2" : nullptr;
}

bool BootLines::names(const char *partition) const {
    if (!partition) return false;
    const char *k = kernel_name(), *f = filesys_name();
    return (k && strcmp(partition, k) == 0) || (f && strcmp(partition, f) == 0);
}

}  // namespace ptb
