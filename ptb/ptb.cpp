#include "ptb/ptb.h"
#include "ptb/records.h"
#include "report/reporter.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "env/env.h"
#include "env/env_internal.h"
#include "env/loaded.h"
#include "lock/lock.h"
#include "ptb/boot_lines.h"

extern "C" const char *const g_part_str[PTB_PART_COUNT] = {"uboot", "env", "logo", "ker1", "ker2",
                                                           "fs1",   "fs2", "cfg",  "oem",  "rsd"};

namespace ptb {

namespace {

void format_record(const part_record &rec, const char *name, char (&text)[128]) {
    snprintf(text, sizeof text, "name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ", name, unsigned(rec.ver),
             unsigned(rec.size), unsigned(rec.date));
}

void parse_record(const char *value, part_record *rec) {
    unsigned ver = 0, size = 0, date = 0;
    int got = sscanf(value, "name:%31s\tver:0x%8x\tsize:%u\tdate:0x%8x", rec->name, &ver, &size, &date);
    if (got >= 2) rec->ver = ver;
    if (got >= 3) rec->size = size;
    if (got >= 4) rec->date = date;
}

void copy_line(char (&dst)[512], const char *value) {
    if (!value) return;
    // The snapshot holds 511 characters; a longer line is cut (and refused
    // by boot_lines_fit before anything stores it).
    snprintf(dst, sizeof dst, "%s", value);
}

void uboot_version_fallback(ptb_snapshot *snap) {
    if ((snap->part[0].ver >> 8) & 0xFF) return;
    const char *ver = hs_getenv("ver");
    if (!ver) return;
    const char *found = strstr(ver, "71.");
    if (!found) return;
    snap->part[0].ver = parse_version_text(found);
    // Kept in the loaded environment, not saved here: reading the records
    // changes nothing. The next save of a run that changes the recorder (a
    // setting's, the installation's) carries it to flash; a report or a dry
    // run stores nothing.
    part_record named = snap->part[0];
    memset(named.name, 0, sizeof named.name);
    snprintf(named.name, sizeof named.name, "%s", g_part_str[0]);
    char text[128];
    format_record(named, named.name, text);
    env::set_unsaved(g_part_str[0], text);
}

}  // namespace

uint32_t parse_version_text(const char *text) {
    int a, b, c, d;
    if (!text || sscanf(text, "%2d.%2d.%2d.%2d", &a, &b, &c, &d) != 4) {
        report::out("uboot version format invalid, eg: xx.xx.xx.xx\n");
        return 0;
    }
    return uint32_t(a & 0xFF) << 24 | uint32_t(b & 0xFF) << 16 | uint32_t(c & 0xFF) << 8 | uint32_t(d & 0xFF);
}

bool read_version_text(const char *text, uint32_t *word) {
    uint32_t fields[4] = {};
    const char *p = text ? text : "";
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        int digits = 0;
        for (; digits < 2 && *p >= '0' && *p <= '9'; ++p, ++digits) fields[i] = fields[i] * 10 + uint32_t(*p - '0');
        ok = digits > 0 && *p == (i < 3 ? '.' : '\0');
        if (i < 3) ++p;
    }
    if (!ok) {
        report::out("uboot version format invalid, eg: xx.xx.xx.xx\n");
        return false;
    }
    *word = fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3];
    return true;
}

int store_record(int index, const part_record &rec) {
    if (index < 0 || index >= PTB_PART_COUNT) return -1;
    // The row decides the variable, never the name field: a field that
    // reads "bootcmd" in the uboot record must not send the record's text
    // over the boot command. The field is written back as the row's name.
    part_record named = rec;
    memset(named.name, 0, sizeof named.name);
    snprintf(named.name, sizeof named.name, "%s", g_part_str[index]);
    return set_env_partition(&named);
}

bool name_field_disagrees(int index, const part_record &rec) {
    if (index < 0 || index >= PTB_PART_COUNT || rec.name[0] == '\0') return false;
    return strncmp(rec.name, g_part_str[index], sizeof rec.name) != 0;
}

bool boot_lines_fit() {
    for (const char *name : {"bootargs", "bootcmd"}) {
        const char *value = hs_getenv(name);
        const size_t length = value ? strlen(value) : 0;
        if (length > kBootLineRoom) {
            report::err("%s is %zu characters long, more than the %u a boot line may have; nothing stored\n", name,
                    length, kBootLineRoom);
            return false;
        }
    }
    return true;
}

namespace {
constexpr char kBeingWritten[] = "writing";
// A copy marked being written whose writing never began: the installation
// ended before it. Still not a copy to start from (the other copy of its
// pair may have been written), but not torn either.
constexpr char kNotBegun[] = "pending";

// Stores the environment image the records and lines were changed in.
int save_changed_image() {
    if (env::save_image() != 0) {
        report::err("Error: can't write fw_env to flash\n");
        return -1;
    }
    return 0;
}

// Each record of `indices` emptied and ending with `word`, in one save.
int mark_records(const int *indices, int count, const char *word) {
    env::ImageTransaction transaction;
    if (!transaction.valid()) return -1;
    for (int i = 0; i < count; ++i) {
        const int index = indices[i];
        if (index < 0 || index >= PTB_PART_COUNT) continue;
        part_record rec{};
        snprintf(rec.name, sizeof rec.name, "%s", g_part_str[index]);
        char text[128 + sizeof kBeingWritten + sizeof kNotBegun];
        char record[128];
        format_record(rec, rec.name, record);
        snprintf(text, sizeof text, "%s%s", record, word);
        const char *words[1] = {text};
        if (env::set_in_image(g_part_str[index], words, 1) != 0) {
            transaction.rollback();
            return -1;
        }
    }
    return save_changed_image();
}

// Whether the record of partition `index` ends with `word` after a blank,
// where a record stored by a writer ends.
bool record_ends_with(int index, const char *word) {
    if (index < 0 || index >= PTB_PART_COUNT) return false;
    const char *value = hs_getenv(g_part_str[index]);
    if (!value) return false;
    const size_t length = strlen(value), size = strlen(word);
    return length > size && value[length - size - 1] == ' ' && strcmp(value + length - size, word) == 0;
}
}  // namespace

int mark_being_written(const int *indices, int count) { return mark_records(indices, count, kBeingWritten); }

int mark_not_begun(const int *indices, int count) { return mark_records(indices, count, kNotBegun); }

bool being_written(int index) { return writing_began(index) || record_ends_with(index, kNotBegun); }

bool writing_began(int index) { return record_ends_with(index, kBeingWritten); }

int part_index(const char *name) {
    for (int i = 0; i < PTB_PART_COUNT; ++i)
        if (name && strcmp(name, g_part_str[i]) == 0) return i;
    return -1;
}

}  // namespace ptb

extern "C" {

int get_env_mtd_table(ptb_snapshot *snap) {
    if (!snap) return -1;
    memset(snap, 0, sizeof *snap);
    for (int i = 0; i < PTB_PART_COUNT; ++i) {
        const char *value = hs_getenv(g_part_str[i]);
        if (value) ptb::parse_record(value, &snap->part[i]);
    }
    ptb::copy_line(snap->bootargs, hs_getenv("bootargs"));
    ptb::copy_line(snap->bootcmd, hs_getenv("bootcmd"));
    ptb::uboot_version_fallback(snap);
    return 0;
}

int set_env_partition(part_record *rec) {
    if (!rec) return -1;
    char name[sizeof rec->name + 1];
    snprintf(name, sizeof name, "%.*s", int(sizeof rec->name), rec->name);
    if (name[0] == '\0') {
        report::err("set_env_partition: record without a name, not stored!\n");
        return -1;
    }
    // Only the ten partitions have records: any other name is a variable
    // of the boot loader's own (a boot line, an address) that a record's
    // text would overwrite.
    if (ptb::part_index(name) < 0) {
        report::err("set_env_partition: \"%s\" is no partition of the table, not stored!\n",
                    env::escaped(name).c_str());
        return -1;
    }
    char text[128];
    ptb::format_record(*rec, name, text);
    return hs_setenv(name, text);
}

int set_env_mtd_table(ptb_snapshot *snap) {
    if (!snap) return -1;
    int result = 0;
    // Row i goes to its own variable whatever its name field says; a row
    // without a name was absent when loaded and is not created.
    for (int i = 0; i < PTB_PART_COUNT; ++i)
        if (snap->part[i].name[0] != '\0') result |= ptb::store_record(i, snap->part[i]);
    return result;
}

int set_env_cmdline(ptb_snapshot *snap) {
    if (!snap) return -1;
    snap->bootargs[sizeof snap->bootargs - 1] = '\0';
    snap->bootcmd[sizeof snap->bootcmd - 1] = '\0';
    // A doubled line would be replaced in its first entry only, and the
    // boot loader takes the last.
    if (!ptb::boot_lines_single()) return -1;
    if (!snap->bootargs[0] && !snap->bootcmd[0]) return 0;
    env::ImageTransaction transaction;
    if (!transaction.valid()) return -1;
    const char *lines[2][2] = {{"bootargs", snap->bootargs}, {"bootcmd", snap->bootcmd}};
    for (auto &line : lines) {
        if (!line[1][0]) continue;
        const char *words[1] = {line[1]};
        if (env::set_in_image(line[0], words, 1) != 0) {
            transaction.rollback();
            return -1;
        }
    }
    return ptb::save_changed_image();
}

int get_part_name(int index, char *out) {
    if (index < 0 || index >= PTB_PART_COUNT || !out) return -1;
    strcpy(out, g_part_str[index]);
    return 0;
}

}  // extern "C"
