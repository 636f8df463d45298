#include "boot/boot.h"
#include "boot/copy_switch.h"
#include "report/reporter.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "env/env.h"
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
    return ptb::boot_lines_fit();
}

// Index 0 swaps '1' and '2'; 1 or 2 names the copy.
char copy_digit(int index, char old) { return index != 0 ? char('0' + index) : char(99 - old); }

// Whether the copies that lines about to be stored name can start (the
// kernel copy of `bootcmd` when `kernel`, the file-system copy of
// `bootargs` when `rootfs`); false after the reason.
bool named_copies_can_start(const char *bootargs, const char *bootcmd, bool kernel, bool rootfs) {
    mtd_dev_entry table[PTB_PART_COUNT];
    if (get_mtd_info(table) != 0) {
        report::err("get_mtd_info faild!\n");
        return false;
    }
    const char *devs[PTB_PART_COUNT];
    for (int i = 0; i < PTB_PART_COUNT; ++i) devs[i] = table[i].dev;
    return startable::copies_can_start(bootargs, bootcmd, devs, kernel, rootfs) == 0;
}

// The file-system copy a line names, or None.
ptb::BootLines::Named fs_copy(const char *bootargs) { return ptb::BootLines(bootargs ? bootargs : "", "").filesys(); }

}  // namespace

extern "C" {

int set_ptb_cmdline(const char *text) {
    // A longer line could be stored, but not switched later without cutting it.
    if (text && strlen(text) > ptb::kBootLineRoom) {
        report::err("The command line is %zu characters long, at most %u fit\n", strlen(text), ptb::kBootLineRoom);
        return -1;
    }
    // A line that moves the root to the other copy is a switch, held to
    // the same rule.
    const ptb::BootLines::Named new_copy = fs_copy(text);
    if ((new_copy == ptb::BootLines::Copy1 || new_copy == ptb::BootLines::Copy2) &&
        new_copy != fs_copy(hs_getenv("bootargs")) &&
        !named_copies_can_start(text, hs_getenv("bootcmd"), false, true))
        return -1;
    return hs_setenv("bootargs", text);
}
int set_ptb_sn(const char *text) { return hs_setenv("sn", text); }

int set_ptb_bootdelay(unsigned char delay) {
    char text[8];
    snprintf(text, sizeof text, "%d", int(delay));
    return hs_setenv("bootdelay", text);
}

int set_ptb_autoboot(unsigned char) { return 0; }
int set_ptb_autodownload(unsigned char) { return 0; }
int set_ptb_pri_addr(unsigned int) { return 0; }
int set_ptb_pri_file(const char *text) { return hs_setenv("bootfile", text); }
int set_ptb_tftpd_ip(const char *text) { return hs_setenv("serverip", text); }
int set_ptb_eth_mac(int, const char *text) { return hs_setenv("ethaddr", text); }
int set_ptb_eth_ip(int, const char *text) { return hs_setenv("ipaddr", text); }
int set_ptb_eth_netmask(int, const char *text) { return hs_setenv("netmask", text); }
int set_ptb_eth_gateway(int, const char *text) { return hs_setenv("gateway", text); }
int set_ptb_wifi_mac(int, const char *text) { return hs_setenv("wifimac", text); }
int set_ptb_wifi_ip(int, const char *text) { return hs_setenv("wifiip", text); }
int set_ptb_wifi_netmask(int, const char *text) { return hs_setenv("wifinm", text); }
int set_ptb_wifi_gateway(int, const char *text) { return hs_setenv("wifigw", text); }

int set_ptb_uboot_version(const char *text) {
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
        snprintf(snap.bootargs, sizeof snap.bootargs, "%s", check_is_4166() ? kDefaultBootargs4166 : kDefaultBootargs);
        fs = ptb::filesys_digit(snap.bootargs);
        if (!fs) {
            report::err("Can't find filesys partition!\n");
            return -1;
        }
    }
    *fs = copy_digit(index, *fs);
    if (!named_copies_can_start(snap.bootargs, snap.bootcmd, true, true)) return -1;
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
    return set_env_cmdline(&snap);
}

}  // extern "C"

namespace boot {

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
