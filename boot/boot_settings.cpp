#include "boot/boot.h"
#include "boot/copy_switch.h"
#include "boot/release_floor.h"
#include "boot/values.h"
#include "report/reporter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "env/env.h"
#include "env/loaded.h"
#include "platform/os.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "startable/startable.h"

namespace {

const char kDefaultBootargs4166[] =
    "mem=2048M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs vmalloc=1024M";
const char kDefaultBootargs[] = "mem=1024M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs";

// The snapshot the boot-line commands edit; false after the message.
bool load_snapshot(ptb_snapshot *snap) {
    if (get_env_mtd_table(snap) < 0) {
        report::err("get_env_mtd_table faild!\n");
        return false;
    }
    return ptb::boot_lines_single() && ptb::boot_lines_fit();
}

// Index 0 swaps '1' and '2'; 1 or 2 names the copy.
char copy_digit(int index, char old) { return index != 0 ? char('0' + index) : char(99 - old); }

// Whether the copies that lines about to be stored name can start (the
// kernel copy of `bootcmd` when `kernel`, the file-system copy of
// `bootargs` when `rootfs`); false after the reason.
bool named_copies_can_start(const char *bootargs, const char *bootcmd, bool kernel, bool rootfs) {
    mtd_dev_entry table[PTB_PART_COUNT];
    const char *devs[PTB_PART_COUNT];
    if (!boot::partition_devices(table, devs)) return false;
    return startable::copies_can_start(bootargs, bootcmd, devs, kernel, rootfs) == 0;
}

// A kernel command line stored whole: it must boot the recorder.
bool line_boots(const char *bootargs) {
    mtd_dev_entry table[PTB_PART_COUNT];
    const char *devs[PTB_PART_COUNT];
    if (!boot::partition_devices(table, devs)) return false;
    return startable::line_can_boot(bootargs, hs_getenv("bootcmd"), devs) == 0;
}

// Stores `text` as `name` when `problem` (of the value's check) is null;
// otherwise says so and stores nothing.
int store_checked(const char *name, const char *text, const char *problem) {
    if (!text) return -1;
    if (!problem) problem = env::value_problem(text);
    if (problem) {
        report::err("%s \"%s\" refused: %s\n", name, env::escaped(text).c_str(), problem);
        return -1;
    }
    return hs_setenv(name, text);
}

}  // namespace

extern "C" {

int set_ptb_cmdline(const char *text) {
    if (!text) return -1;
    if (const char *problem = env::value_problem(text)) {
        report::err("The command line \"%s\" refused: %s\n", env::escaped(text).c_str(), problem);
        return -1;
    }
    // The kernel line is stored in place of one entry; a second would stay.
    if (!ptb::boot_lines_single()) return -1;
    // A longer line could be stored, but not switched later without cutting it.
    if (strlen(text) > ptb::kBootLineRoom) {
        report::err("The command line is %zu characters long, at most %u fit\n", strlen(text), ptb::kBootLineRoom);
        return -1;
    }
    // The line is what the kernel boots with next: the copy it names must
    // start with exactly this line, the copy in use as much as the other.
    if (!line_boots(text)) return -1;
    if (!boot::lines_above_floor(text, hs_getenv("bootcmd"))) return -1;
    return hs_setenv("bootargs", text);
}
int set_ptb_sn(const char *text) { return store_checked("sn", text, boot::serial_problem(text)); }

int set_ptb_bootdelay(unsigned char delay) {
    char text[8];
    snprintf(text, sizeof text, "%d", int(delay));
    return hs_setenv("bootdelay", text);
}

int set_ptb_autoboot(unsigned char) { return 0; }
int set_ptb_autodownload(unsigned char) { return 0; }
int set_ptb_pri_addr(unsigned int) { return 0; }
int set_ptb_pri_file(const char *text) { return store_checked("bootfile", text, boot::length_problem(text, boot::kBootFileRoom)); }
int set_ptb_tftpd_ip(const char *text) { return store_checked("serverip", text, boot::ipv4_problem(text)); }
int set_ptb_eth_mac(int, const char *text) { return store_checked("ethaddr", text, boot::mac_problem(text)); }
int set_ptb_eth_ip(int, const char *text) { return store_checked("ipaddr", text, boot::ipv4_problem(text)); }
int set_ptb_eth_netmask(int, const char *text) { return store_checked("netmask", text, boot::ipv4_problem(text)); }
int set_ptb_eth_gateway(int, const char *text) { return store_checked("gateway", text, boot::ipv4_problem(text)); }
int set_ptb_wifi_mac(int, const char *text) { return store_checked("wifimac", text, boot::mac_problem(text)); }
int set_ptb_wifi_ip(int, const char *text) { return store_checked("wifiip", text, boot::ipv4_problem(text)); }
int set_ptb_wifi_netmask(int, const char *text) { return store_checked("wifinm", text, boot::ipv4_problem(text)); }
int set_ptb_wifi_gateway(int, const char *text) { return store_checked("wifigw", text, boot::ipv4_problem(text)); }

int set_ptb_uboot_version(const char *text) {
    if (!text) return -1;
    // Text that is no version stores nothing: a record of 0.0.0.0 would be
    // "repaired" from "ver" at the next load, with another version.
    uint32_t ver;
    if (!ptb::read_version_text(text, &ver)) return -1;
    ptb_snapshot snap;
    get_env_mtd_table(&snap);
    snap.part[0].ver = ver;
    // A recorder without a "uboot" record gets one under the table's name.
    return ptb::store_record(0, snap.part[0]);
}

int set_boot_state(int state) {
    // Damaged copies: the state they hold is not what is loaded.
    if (env::damaged()) {
        report::err("%s\n", env::kDamagedLine);
        return -1;
    }
    const char *value = hs_getenv("bootState");
    if (!value) return 0;
    if (state != 0 && strstr(value, "None")) return hs_setenv("bootState", "Done");
    if (state == 0 && strstr(value, "Done")) return hs_setenv("bootState", "None");
    return 0;
}

int set_env_boot(int index) {
    ptb_snapshot snap;
    if (!load_snapshot(&snap)) return -1;
    char *ker = ptb::kernel_digit(snap.bootcmd);
    if (!ker) {
        report::err("Can't find kernel partition!\n");
        return -1;
    }
    *ker = copy_digit(index, *ker);
    char *fs = ptb::filesys_digit(snap.bootargs);
    if (!fs) {
        snprintf(snap.bootargs, sizeof snap.bootargs, "%s", boot::default_boot_line());
        fs = ptb::filesys_digit(snap.bootargs);
        if (!fs) {
            report::err("Can't find filesys partition!\n");
            return -1;
        }
    }
    *fs = copy_digit(index, *fs);
    if (!named_copies_can_start(snap.bootargs, snap.bootcmd, true, true)) return -1;
    if (!boot::lines_above_floor(snap.bootargs, snap.bootcmd)) return -1;
    report::out("\tFilesys will switch to fs%c after reboot!\n", *fs);
    return set_env_cmdline(&snap);
}

int set_switch_filesys(unsigned int index) {
    // A switch that was not stored must not reboot: the recorder would come
    // back on the copies it left, and the caller would hear success.
    if (boot::switch_copies(index) != 0) return -1;
    return boot::reboot_recorder();
}

int set_cmdline_memory(int size) {
    ptb_snapshot snap;
    if (!load_snapshot(&snap)) return -1;
    char *mem = strstr(snap.bootargs, "mem=");
    if (!mem) {
        report::err("unknow memory of env!\n");
        return -1;
    }
    const char *digits = size == 148 ? "148" : size == 256 ? "256" : "128";
    // Only the characters that are there are overwritten.
    for (int i = 0; i < 3 && mem[4 + i]; ++i) mem[4 + i] = digits[i];
    // The overwrite can leave a size the kernel reads otherwise ("mem=64M"
    // becomes "mem=128", bytes).
    const status::Status boots = startable::judge_kernel_line(snap.bootargs);
    if (!boots.ok()) {
        report::err("The kernel cannot boot with the command line: %s\n", boots.cause().c_str());
        return -1;
    }
    if (!boot::lines_above_floor(snap.bootargs, snap.bootcmd)) return -1;
    return set_env_cmdline(&snap);
}

}  // extern "C"

namespace boot {

bool partition_devices(mtd_dev_entry (&table)[PTB_PART_COUNT], const char *(&devs)[PTB_PART_COUNT]) {
    if (get_mtd_info(table) != 0) {
        report::err("get_mtd_info faild!\n");
        return false;
    }
    for (int i = 0; i < PTB_PART_COUNT; ++i) devs[i] = table[i].dev;
    return true;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

const char *mac_problem(const char *text) {
    if (!text) return "no text";
    static const char kForm[] = "not six two-digit hexadecimal octets separated by ':'";
    if (strlen(text) != 17) return kForm;
    unsigned long octets[6];
    for (int i = 0; i < 6; ++i) {
        const char *o = text + 3 * i;
        if (!hex_digit(o[0]) || !hex_digit(o[1]) || (i < 5 && o[2] != ':')) return kForm;
        octets[i] = strtoul(std::string(o, 2).c_str(), nullptr, 16);
    }
    bool zero = true;
    for (unsigned long o : octets) zero = zero && o == 0;
    if (zero) return "all zero, no interface's address";
    if (octets[0] & 1) return "a multicast address (the first octet is odd), no interface's address";
    return nullptr;
}

const char *ipv4_problem(const char *text) {
    if (!text) return "no text";
    static const char kForm[] = "not four decimal numbers 0-255 separated by '.'";
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        size_t digits = 0;
        unsigned value = 0;
        while (p[digits] >= '0' && p[digits] <= '9' && digits < 4) value = value * 10 + unsigned(p[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255) return kForm;
        // The boot loader reads "010" as ten, inet_aton and the kernel's
        // readers as eight: the address would differ by who reads it.
        if (digits > 1 && p[0] == '0')
            return "a number with a leading zero, which some readers take as octal and the boot loader as decimal";
        p += digits;
        if (i < 3) {
            if (*p != '.') return kForm;
            ++p;
        }
    }
    return *p == '\0' ? nullptr : kForm;
}

const char *length_problem(const char *text, size_t room) {
    static char problem[96];
    if (!text) return "no text";
    if (strlen(text) <= room) return nullptr;
    snprintf(problem, sizeof problem, "%zu characters long, at most %zu fit", strlen(text), room);
    return problem;
}

const char *serial_problem(const char *text) {
    if (text && !*text) return "empty: a recorder is told apart by its serial number";
    return length_problem(text, kSerialNumberRoom);
}

const char *number_problem(const char *text, unsigned long max, unsigned long *value) {
    static char problem[64];
    if (!text) return "no text";
    if (!*text) return "empty, not a number";
    // strtoul would take leading blanks and a sign, and read a word as 0.
    if (text[0] < '0' || text[0] > '9') return "not a number";
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 0);
    if (*end != '\0') {
        if (text[0] == '0' && *end >= '0' && *end <= '9')
            return "not a number: a leading 0 is read as octal, whose digits are 0-7";
        return "not a number: characters follow the digits";
    }
    if (errno == ERANGE || n > max) {
        snprintf(problem, sizeof problem, "more than %lu", max);
        return problem;
    }
    *value = (unsigned long)n;
    return nullptr;
}

const char *delay_problem(const char *text, unsigned char *delay) {
    unsigned long n = 0;
    const char *problem = number_problem(text, 255, &n);
    if (!problem) *delay = (unsigned char)n;
    return problem;
}

const char *default_boot_line() { return check_is_4166() ? kDefaultBootargs4166 : kDefaultBootargs; }

int switch_copies(unsigned index) {
    if (index > 2) {
        report::err("Unknown fs index, please choose 1 or 2\n");
        return -1;
    }
    return set_env_boot(int(index)) != 0 ? -1 : 0;
}

int reboot_recorder(bool (*withheld)()) {
    platform::os().sleep(3);
    if (withheld && withheld()) return kRebootWithheld;
    return platform::run_shell("reboot");
}

}  // namespace boot
