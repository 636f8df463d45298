#include "boot/env_mend.h"
#include "boot/copy_switch.h"
#include "boot/release_floor.h"
#include "boot/values.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "env/loaded.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "report/reporter.h"
#include "rollback/rollback.h"
#include "startable/startable.h"

namespace boot {

namespace {

bool not_damaged() {
    if (env::damaged()) return false;
    report::err("The boot environment is not damaged (a copy's CRC holds, or neither was ever saved): nothing to "
                "mend\n");
    return true;
}

std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// The first entry of each name in a copy, by name.
std::map<std::string, std::string> by_name(const env::ReadableCopy &copy) {
    std::map<std::string, std::string> entries;
    for (const auto &e : copy.entries) entries.emplace(name_of(e.text), e.text);
    return entries;
}

bool is_boot_line(const std::string &name) { return name == "bootcmd" || name == "bootargs"; }

// The copy a person names for each entry, and for every entry ("" key);
// for a boot line held more than once, the entry to keep ("bootcmd=first",
// "bootargs=last": true for the last).
bool read_choices(const char *text, std::map<std::string, int> *choices, std::map<std::string, bool> *keep_last) {
    if (!text) return false;
    if (strcmp(text, "agreed") == 0) return true;
    std::string all(text);
    size_t start = 0;
    while (start <= all.size()) {
        const size_t comma = all.find(',', start);
        const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t eq = item.rfind('=');
        const std::string name = eq == std::string::npos ? "" : item.substr(0, eq);
        const std::string copy = eq == std::string::npos ? item : item.substr(eq + 1);
        if (is_boot_line(name) && (copy == "first" || copy == "last"))
            (*keep_last)[name] = copy == "last";
        else if ((copy != "0" && copy != "1") || (eq != std::string::npos && name.empty()))
            return false;
        else
            (*choices)[name] = copy[0] - '0';
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Shows the entries of a boot line held more than once, for the person who
// names the one to keep.
void show_doubled(const std::string &name, const std::vector<std::string> &values, const char *where) {
    report::out("%s appears %zu times%s:\n", name.c_str(), values.size(), where);
    for (size_t i = 0; i < values.size(); ++i)
        report::out("  %s: %s=%s\n", i == 0 ? "first" : i + 1 == values.size() ? "last" : "between", name.c_str(),
                    env::escaped(values[i].c_str()).c_str());
}

// A damaged copy with each doubled boot line cut down to the entry named
// in `keep_last`; the number of doubled lines no entry was named for.
int keep_chosen_lines(env::ReadableCopy &copy, const std::map<std::string, bool> &keep_last, int c) {
    int unresolved = 0;
    for (const char *line : {"bootcmd", "bootargs"}) {
        std::vector<size_t> at;
        std::vector<std::string> values;
        for (size_t i = 0; i < copy.entries.size(); ++i)
            if (name_of(copy.entries[i].text) == line) {
                at.push_back(i);
                values.push_back(copy.entries[i].text.substr(strlen(line) + 1));
            }
        if (at.size() < 2) continue;
        char where[48];
        snprintf(where, sizeof where, " in copy %d (0x%x)", c, unsigned(copy.block_offset));
        show_doubled(line, values, where);
        const auto chosen = keep_last.find(line);
        if (chosen == keep_last.end()) {
            ++unresolved;
            continue;
        }
        const size_t kept = chosen->second ? at.back() : at.front();
        report::out("  kept: the %s\n", chosen->second ? "last" : "first");
        for (size_t i = at.size(); i-- > 0;)
            if (at[i] != kept) copy.entries.erase(copy.entries.begin() + long(at[i]));
    }
    return unresolved;
}

// A boot line held twice in an environment whose CRC holds: the entry
// named is kept and the others removed, nothing else changes; the lines
// kept are held to the rules of every boot-line setting first.
int keep_chosen_lines_intact(const std::map<std::string, bool> &keep_last);

// The names of the entries both damaged copies hold once each with the same
// value, in copy 0's order, but those `set` holds already; the names held
// by one copy only, with different values, or more than once in a copy go
// to `not_kept`, in copy 0's order and then copy 1's.
std::vector<std::string> agreed_names(const std::vector<std::string> &set, std::vector<std::string> *not_kept) {
    std::set<std::string> taken;
    for (const std::string &e : set) taken.insert(name_of(e));
    std::map<std::string, std::vector<std::string>> held[2];
    for (int c = 0; c < 2; ++c)
        for (const auto &e : env::damaged_copy(c).entries) held[c][name_of(e.text)].push_back(e.text);
    std::vector<std::string> agreed;
    for (int c = 0; c < 2; ++c)
        for (const auto &e : env::damaged_copy(c).entries) {
            const std::string name = name_of(e.text);
            if (!taken.insert(name).second) continue;
            const auto &mine = held[c][name];
            const auto other = held[1 - c].find(name);
            if (c == 0 && mine.size() == 1 && other != held[1].end() && other->second == mine)
                agreed.push_back(name);
            else
                not_kept->push_back(name);
        }
    return agreed;
}

std::string value_of(const std::vector<std::string> &entries, const char *name) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string &e : entries)
        if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
    return "";
}

// The value of `name` in a copy's entries by name, or null.
const char *value_in(const std::map<std::string, std::string> &named, const std::string &name) {
    const auto found = named.find(name);
    return found == named.end() ? nullptr : found->second.c_str() + name.size() + 1;
}

// The release floor's entries a mend keeps without asking anyone, when
// the two copies differ on them: the higher floor (one copy may be older
// than the confirmation that raised it; the floor only rises), and for
// each system copy the lower recorded security version (an older entry
// may speak of what the copy held before it was written again). An entry
// one copy lacks counts as 0; a floor that does not read yields to one
// that does. The entry to keep, "" for none; false when `name` is none of
// these entries.
bool floor_entry(const std::string &name, const std::map<std::string, std::string> (&named)[2], std::string *kept) {
    const char *v[2] = {value_in(named[0], name), value_in(named[1], name)};
    unsigned n[2] = {0, 0};
    const bool reads[2] = {rollback::read_security_version(v[0], &n[0]), rollback::read_security_version(v[1], &n[1])};
    if (name == rollback::kFloorEntry) {
        int take = -1;
        if (reads[0] || reads[1]) take = !reads[1] || (reads[0] && n[0] >= n[1]) ? 0 : 1;
        else take = v[0] ? 0 : v[1] ? 1 : -1;  // neither reads: kept as it is, the highest
        *kept = take < 0 ? "" : name + "=" + v[take];
        return true;
    }
    for (const char *copy : rollback::kCopies)
        if (name == rollback::copy_entry(copy)) {
            // A copy either entry does not record stays unrecorded: 0.
            *kept = reads[0] && reads[1] ? name + "=" + std::to_string(n[0] < n[1] ? n[0] : n[1]) : "";
            return true;
        }
    return false;
}

// Whether mended boot lines name no copy below the floor the mended
// entries hold; false after the reason.
bool lines_above_floor_in(const std::vector<std::string> &entries) {
    const std::string bootargs = value_of(entries, "bootargs"), bootcmd = value_of(entries, "bootcmd");
    const ptb::BootLines lines(bootargs.c_str(), bootcmd.c_str());
    if (!lines.kernel_name() && !lines.filesys_name()) return true;
    std::string held;
    const rollback::Lookup lookup = [&](const char *name) -> const char * {
        const std::string prefix = std::string(name) + "=";
        for (const std::string &e : entries)
            if (e.compare(0, prefix.size(), prefix) == 0) return (held = e.substr(prefix.size())).c_str();
        return nullptr;
    };
    const status::Status s = rollback::check_copies_in(lookup, lines.kernel_name(), lines.filesys_name(), keeps_floor());
    if (s.ok()) return true;
    report::err("Refused: %s\n", s.cause().c_str());
    return false;
}

// The boot lines of a mended environment, held to the rule of every
// boot-line setting; false after the reason.
bool lines_boot(const std::string &bootargs, const std::string &bootcmd) {
    mtd_dev_entry table[PTB_PART_COUNT];
    const char *devs[PTB_PART_COUNT];
    if (!partition_devices(table, devs)) return false;
    return startable::line_can_boot(bootargs.c_str(), bootcmd.c_str(), devs) == 0 &&
           startable::copies_can_start(bootargs.c_str(), bootcmd.c_str(), devs, true, false) == 0;
}

}  // namespace

int rebuild_environment(const char *choices_text) {
    std::map<std::string, int> choices;
    std::map<std::string, bool> keep_last;
    if (!read_choices(choices_text, &choices, &keep_last)) {
        report::err("--env_rebuild \"%s\" refused: name a copy for the entries that differ (0 or 1, NAME=0 or "
                    "NAME=1, comma-separated), bootcmd=first|last or bootargs=first|last for a boot line held "
                    "twice, or agreed\n",
                    env::escaped(choices_text).c_str());
        return -1;
    }
    if (!env::damaged() && env::what_is_loaded() == env::Loaded::FromFlash && ptb::duplicated_boot_line())
        return keep_chosen_lines_intact(keep_last);
    if (not_damaged()) return -1;
    env::ReadableCopy kept_lines[2] = {env::damaged_copy(0), env::damaged_copy(1)};
    int doubled = 0;
    for (int c = 0; c < 2; ++c) doubled += keep_chosen_lines(kept_lines[c], keep_last, c);
    if (doubled) {
        report::err("Not rebuilt: a boot line is held more than once in a copy; name the entry to keep "
                    "(--env_rebuild bootcmd=first|last, bootargs=first|last)\n");
        return -1;
    }
    const env::ReadableCopy *copies[2] = {&kept_lines[0], &kept_lines[1]};
    const std::map<std::string, std::string> named[2] = {by_name(*copies[0]), by_name(*copies[1])};
    // The names in the order the copies hold them: copy 0's, then those
    // only copy 1 holds.
    std::vector<std::string> order;
    for (const auto *copy : copies)
        for (const auto &e : copy->entries) {
            const std::string name = name_of(e.text);
            bool seen = false;
            for (const std::string &n : order) seen = seen || n == name;
            if (!seen) order.push_back(name);
        }
    std::vector<std::string> rebuilt;
    int unresolved = 0;
    for (const std::string &name : order) {
        const auto a = named[0].find(name), b = named[1].find(name);
        const bool in_a = a != named[0].end(), in_b = b != named[1].end();
        if (in_a && in_b && a->second == b->second) {
            rebuilt.push_back(a->second);
            continue;
        }
        std::string kept;
        if (floor_entry(name, named, &kept)) {
            report::out("%s differs: kept %s\n", name.c_str(),
                        kept.empty() ? "none (the copy counts as unrecorded)" : kept.c_str());
            if (!kept.empty()) rebuilt.push_back(kept);
            continue;
        }
        report::out("%s differs:\n", name.c_str());
        for (int c = 0; c < 2; ++c) {
            const auto found = named[c].find(name);
            report::out("  copy %d (0x%x): %s\n", c, unsigned(copies[c]->block_offset),
                        found != named[c].end() ? found->second.c_str() : "(not readable)");
        }
        auto choice = choices.find(name);
        if (choice == choices.end()) choice = choices.find("");
        if (choice == choices.end()) {
            ++unresolved;
            continue;
        }
        const auto taken = named[choice->second].find(name);
        report::out("  taken: copy %d%s\n", choice->second, taken == named[choice->second].end() ? " (none)" : "");
        if (taken != named[choice->second].end()) rebuilt.push_back(taken->second);
    }
    if (unresolved) {
        report::err("Not rebuilt: %d entries differ between the copies; name the copy to take (--env_rebuild 0|1, or "
                    "NAME=0|1,...)\n",
                    unresolved);
        return -1;
    }
    if (!lines_boot(value_of(rebuilt, "bootargs"), value_of(rebuilt, "bootcmd"))) {
        report::err("Not rebuilt: the rebuilt boot lines would not start the recorder\n");
        return -1;
    }
    if (!lines_above_floor_in(rebuilt)) {
        report::err("Not rebuilt: the rebuilt boot lines name a copy below this recorder's floor\n");
        return -1;
    }
    if (env::replace_damaged(rebuilt) != 0) return -1;
    report::out("The boot environment was rebuilt from both copies (%zu entries) and saved\n", rebuilt.size());
    return 0;
}

namespace {

int keep_chosen_lines_intact(const std::map<std::string, bool> &keep_last) {
    std::vector<std::pair<std::string, bool>> keep;
    std::string lines[2];  // bootargs, bootcmd as they will be
    int unresolved = 0;
    for (int l = 0; l < 2; ++l) {
        const char *line = l == 0 ? "bootargs" : "bootcmd";
        const std::vector<std::string> values = env::values_named(line);
        if (values.size() < 2) {
            if (!values.empty()) lines[l] = values.front();
            continue;
        }
        show_doubled(line, values, "");
        const auto chosen = keep_last.find(line);
        if (chosen == keep_last.end()) {
            ++unresolved;
            continue;
        }
        report::out("  kept: the %s\n", chosen->second ? "last" : "first");
        lines[l] = chosen->second ? values.back() : values.front();
        keep.emplace_back(line, chosen->second);
    }
    if (unresolved) {
        report::err("Not rebuilt: name the entry to keep of each boot line held more than once (--env_rebuild "
                    "bootcmd=first|last, bootargs=first|last)\n");
        return -1;
    }
    if (!lines_boot(lines[0], lines[1])) {
        report::err("Not rebuilt: the boot lines kept would not start the recorder\n");
        return -1;
    }
    if (!lines_above_floor(lines[0].c_str(), lines[1].c_str())) {
        report::err("Not rebuilt: the boot lines kept name a copy below this recorder's floor\n");
        return -1;
    }
    if (env::keep_one_entry_each(keep) != 0) return -1;
    report::out("The boot environment now holds one entry of each boot line, and was saved\n");
    return 0;
}

}  // namespace

int write_default_environment(unsigned index) {
    if (index != 1 && index != 2) {
        report::err("Unknown fs index, please choose 1 or 2\n");
        return -1;
    }
    if (not_damaged()) return -1;
    // The boot command names how the boot loader reads the kernel on this
    // recorder (addresses, lengths): it cannot be made up, only recovered.
    std::string bootcmd;
    for (int c = 0; c < 2 && bootcmd.empty(); ++c)
        for (const auto &e : env::damaged_copy(c).entries)
            if (name_of(e.text) == "bootcmd" && e.text.find("ker", 8) != std::string::npos &&
                e.text.find("ker", 8) + 3 < e.text.size()) {
                bootcmd = e.text.substr(8);
                break;
            }
    if (bootcmd.empty()) {
        report::err("Neither damaged copy holds a readable bootcmd naming a kernel copy: nothing was stored; the "
                    "way back is the boot loader's console\n");
        return -1;
    }
    const char digit = char('0' + index);
    bootcmd[bootcmd.find("ker") + 3] = digit;
    std::string bootargs = default_boot_line();
    bootargs[bootargs.find("=fs") + 3] = digit;
    if (!lines_boot(bootargs, bootcmd)) {
        report::err("Not written: copy %u would not start the recorder\n", index);
        return -1;
    }
    std::vector<std::string> entries = {"bootcmd=" + bootcmd, "bootdelay=5", "baudrate=115200",
                                        "bootargs=" + bootargs};
    // The floor and the copies' versions go along: the default must not
    // open the recorder to a release the floor keeps out.
    const std::map<std::string, std::string> named[2] = {by_name(env::damaged_copy(0)), by_name(env::damaged_copy(1))};
    std::vector<std::string> floor_names = {rollback::kFloorEntry};
    for (const char *copy : rollback::kCopies) floor_names.push_back(rollback::copy_entry(copy));
    for (const std::string &name : floor_names) {
        std::string kept;
        if (floor_entry(name, named, &kept) && !kept.empty()) entries.push_back(kept);
    }
    // What both copies hold alike (the serial number, the addresses, the
    // partition records) is the recorder's own and goes along; what they
    // differ on, or only one holds, is not known for certain and is named.
    std::vector<std::string> decided = entries, not_kept;
    for (const std::string &name : floor_names) decided.push_back(name + "=");
    for (const std::string &name : agreed_names(decided, &not_kept)) entries.push_back(named[0].at(name));
    if (!lines_above_floor_in(entries)) {
        report::err("Not written: copy %u is below this recorder's floor\n", index);
        return -1;
    }
    if (env::replace_damaged(entries) != 0) return -1;
    report::out("The built-in default environment was written, booting ker%c and fs%c\n", digit, digit);
    if (!not_kept.empty()) {
        std::string listed;
        for (const std::string &name : not_kept) listed += (listed.empty() ? "" : ", ") + env::escaped(name.c_str());
        report::out("Not kept (the damaged copies differ on them, or only one holds them): %s\n", listed.c_str());
    }
    return 0;
}

}  // namespace boot
