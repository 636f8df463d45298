// The reports: what the boot environment records as installed, with the
// copies the boot settings point at, the MTD layout and every variable.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "report/reporter.h"
#include "env/env.h"
#include "platform/os.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "env/loaded.h"
#include "boot/bad_blocks.h"
#include "engine/engine.h"
#include "flash/writers.h"
#include "ptb/records.h"
#include "boot/release_floor.h"
#include "rollback/rollback.h"

namespace {

// Current: the kernel or file-system copy the boot lines name; a partition
// the lines merely mention (a partition list on the kernel line) is not.
// The heading is the partition of the row, not the record's name field.
void print_heading(const ptb_snapshot &snap, int index) {
    const char *name = g_part_str[index];
    // A boot line held twice names no copy for certain: no mark then.
    const ptb::BootLines lines = ptb::duplicated_boot_line() ? ptb::BootLines("", "") : ptb::BootLines(snap);
    if (lines.names(name))
        report::out("%s:(current)\n", name);
    else if (lines.nfs() && strstr(name, "fs"))
        report::out("%s:(nfs)\n", name);
    else
        report::out("%s:\n", name);
}

// A record whose name field names something else: said, so that the
// engineer sees why its next store rewrites it.
void print_name_field(const part_record &rec, int index) {
    if (!ptb::name_field_disagrees(index, rec)) return;
    report::out("\tname    = %s (the record's name field; it is stored as %s at its next save)\n",
                env::escaped(rec.name, strnlen(rec.name, sizeof rec.name)).c_str(), g_part_str[index]);
}

void print_version_and_date_lines(const part_record &rec, bool with_hex_size) {
    report::out("\tversion = %d.%d.%d.%d\n", int(rec.ver >> 24), int((rec.ver >> 16) & 0xFF), int((rec.ver >> 8) & 0xFF),
           int(rec.ver & 0xFF));
    if (with_hex_size)
        report::out("\tsize    = 0x%08X (%d K)\n", unsigned(rec.size), int(rec.size / 1024));
    else
        report::out("\tsize    = %d K\n", int(rec.size / 1024));
    report::out("\tdate    = %d/%d/%d\n", int(rec.date >> 16), int((rec.date >> 8) & 0xFF), int(rec.date & 0xFF));
}

// Says on standard error when the environment the report reads is not the
// recorder's: false then.
bool environment_is_the_recorders() {
    switch (env::what_is_loaded()) {
    case env::Loaded::Nothing:
        report::err("The boot environment could not be read: nothing below comes from this recorder's\n");
        return false;
    case env::Loaded::BuiltInDefault:
        report::err("Both copies of the boot environment are damaged: what follows is the boot loader's "
                        "built-in default, not this recorder's\n");
        return false;
    default:
        return true;
    }
}

// The MTD layout as the kernel lists it. The program lets the shell print
// it straight to standard output; a reporter of the recorder's application
// receives it as text instead, so that nothing of the report goes past it.
void print_mtd_layout() {
    constexpr char kCommand[] = "cat /proc/mtd ";
    if (report::is_default()) {
        platform::run_shell(kCommand);
        return;
    }
    FILE *pipe = platform::open_shell_pipe(kCommand);
    if (!pipe) return;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe)) report::text(UPFW_REPORT_OUT, chunk);
    platform::os().pclose(pipe);
}

// One line: each NAND partition and how many of its blocks are bad.
void print_bad_blocks() {
    const std::vector<boot::NandBadBlocks> nand = boot::nand_bad_blocks();
    if (nand.empty()) return;
    std::string line = "Bad blocks:";
    for (size_t i = 0; i < nand.size(); ++i)
        line += (i ? ", " : " ") + nand[i].partition + " " + std::to_string(nand[i].offsets.size());
    report::out("%s\n", line.c_str());
}

// What each of two damaged copies still holds, for the engineer who mends
// them: its save counter and the entries that read as name=value.
void print_damaged_copies() {
    if (!env::damaged()) return;
    report::out("\nBoth environment copies are damaged; what each still holds:\n");
    for (int c = 0; c < 2; ++c) {
        const env::ReadableCopy &copy = env::damaged_copy(c);
        report::out("Copy %d at 0x%x (save counter %u):\n", c, unsigned(copy.block_offset), unsigned(copy.counter));
        // The note stands where the text stops making sense; the entries
        // that read again after it follow.
        bool noted = copy.stops_at == 0;
        for (const auto &e : copy.entries) {
            if (!noted && e.offset > copy.stops_at) {
                report::out("\t(the text stops making sense at offset 0x%x of the copy)\n", unsigned(copy.stops_at));
                noted = true;
            }
            report::out("\t%s\n", e.text.c_str());
        }
        if (!noted) report::out("\t(the text stops making sense at offset 0x%x of the copy)\n", unsigned(copy.stops_at));
        if (!copy.list_ends) report::out("\t(the list does not end before the save counter)\n");
    }
}

// The copies running and those the boot lines name for the next boot, and
// the release floor with the security version each copy was written at.
void print_running_and_floor() {
    // The built-in default's lines and entries are not this recorder's.
    if (env::what_is_loaded() != env::Loaded::FromFlash) {
        report::out("Running: unknown; release floor: unknown (the boot environment is not this recorder's)\n");
        return;
    }
    const boot::RunningCopies running = boot::running_copies();
    const ptb::BootLines lines(hs_getenv("bootargs"), hs_getenv("bootcmd"));
    auto name = [](const char *copy) { return copy ? copy : "unknown"; };
    if (const char *doubled = ptb::duplicated_boot_line())
        report::out("Running: %s, %s; next boot: unknown (%s is held more than once; update --env_rebuild "
                    "%s=first|last keeps one)\n",
                    name(running.kernel), name(running.filesys), doubled, doubled);
    else
        report::out("Running: %s, %s; next boot: %s, %s\n", name(running.kernel), name(running.filesys),
                    name(lines.kernel_name()), name(lines.nfs() ? "nfs" : lines.filesys_name()));
    if (!boot::keeps_floor()) {
        report::out("Release floor: none (this recorder trusts no key)\n");
        return;
    }
    const rollback::Floor f = rollback::floor();
    std::string copies;
    for (const char *copy : rollback::kCopies) {
        unsigned sv = 0;
        const bool known = rollback::recorded(rollback::loaded_entry, copy, &sv);
        copies += std::string(copies.empty() ? "" : ", ") + copy + " " + (known ? std::to_string(sv) : "-");
    }
    if (f.readable)
        report::out("Release floor: %u (%s)\n", f.value, copies.c_str());
    else
        report::out("Release floor: %u, as \"%s\" does not read (%s)\n", f.value, env::escaped(f.text.c_str()).c_str(),
                    copies.c_str());
}

}  // namespace

namespace boot {

std::vector<NandBadBlocks> nand_bad_blocks() {
    std::vector<NandBadBlocks> out;
    mtd_dev_entry table[PTB_PART_COUNT];
    if (get_mtd_info(table) != 0) return out;
    for (const mtd_dev_entry &d : table) {
        if (strcmp(d.dev, "/dev/") == 0) continue;  // not listed by the kernel
        flash::NandBlocks blocks;
        bool nand = false;
        if (!flash::nand_blocks(d.dev, &blocks, &nand) || !nand) continue;
        out.push_back({d.name, blocks.bad});
    }
    return out;
}

}  // namespace boot

extern "C" {

void print_partition_summary(void) {
    report::out("Brennvik update version: %s \n", "1.0.1");
    report::flush();
    environment_is_the_recorders();
    ptb_snapshot snap;
    if (get_env_mtd_table(&snap) < 0) report::err("flprog_get_part_table faild!\n");
    for (int index = 0; index < PTB_PART_COUNT; ++index) {
        const part_record &raw = snap.part[index];
        // A copy an installation did not finish holds no record, only the
        // mark: it is shown as torn, not as a partition never used.
        if (raw.size == 0 && ptb::writing_began(index)) {
            report::out("%s:(being written: an update did not finish; not started)\n", g_part_str[index]);
            continue;
        }
        // Marked, but the installation ended before writing it: not torn,
        // and still not started while the other copy of its pair may hold
        // what that installation wrote.
        if (raw.size == 0 && ptb::being_written(index)) {
            report::out("%s:(not written: an update ended before it; not started)\n", g_part_str[index]);
            continue;
        }
        if (raw.size == 0) continue;
        print_heading(snap, index);
        print_version_and_date_lines(raw, true);
        print_name_field(raw, index);
    }
}

void print_version_report(void) {
    report::out("Brennvik update version: %s\n", "0.1.0.1");
    ptb_snapshot snap;
    get_env_mtd_table(&snap);
    for (int index = 0; index < PTB_PART_COUNT; ++index) {
        const part_record &raw = snap.part[index];
        if (raw.ver == 0) continue;
        print_heading(snap, index);
        print_version_and_date_lines(raw, false);
        print_name_field(raw, index);
    }
}

int display_info(void) {
    const bool the_recorders = env::what_is_loaded() == env::Loaded::FromFlash;
    print_partition_summary();
    print_bad_blocks();
    print_running_and_floor();
    report::out("\nMore details:\n\n");
    report::out("Mtd information: \n");
    print_mtd_layout();
    int r = hs_printenv();
    if (r < 0) {
        report::flush();
        report::err("hs_printenv faild!\n");
        return r;
    }
    print_damaged_copies();
    // Damaged copies are what the report is for: shown above, not a failure
    // of the report.
    return the_recorders || env::damaged() ? 0 : -1;
}

}  // extern "C"
