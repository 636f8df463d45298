// The update run: verify the image, find the partitions' devices, write the
// payloads into the copies not in use, and switch the boot lines last, in
// one save, so that the recorder boots either the old pair or the new one.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "report/reporter.h"
#include "engine/version_fields.h"
#include "flash/flash.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "startable/startable.h"
#include "stop/stop.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"

using platform::os;
using engine::field_c;
using engine::field_d;

namespace {

constexpr size_t kLineRoom = sizeof(ptb_snapshot::bootargs) - 1;

int patch_mem(char *bootargs, const char *from, const char *to) {
    const char *vmalloc = strstr(bootargs, "vmalloc") ? "" : " vmalloc=1024M";
    if (strlen(bootargs) + strlen(vmalloc) > kLineRoom) return -1;
    if (char *mem = strstr(bootargs, from)) memcpy(mem, to, strlen(to));
    strcat(bootargs, vmalloc);
    return 0;
}

char other_copy(char digit) { return digit == '1' ? '2' : '1'; }

// The copies in use as the boot lines name them, and the lines switched to
// the other copies. The kernel and the file system are chosen each by its
// own line: the lines may disagree (a command line set by hand, a switch
// made while booting over the network), and a copy that either line names
// is one the recorder may boot, so it is never written.
// Returns 0, or -4 after a message.
int choose_copies(ptb_snapshot &snap, char *fs_in_use, char *ker_in_use) {
    char *fs = ptb::filesys_digit(snap.bootargs);
    if (!fs) {
        report::err("cmdline: %s \n", snap.bootargs);
        report::err("bootargs not find fs, maybe NFS!\n");
        return -4;
    }
    if (*fs != '1' && *fs != '2') {
        report::err("unknow fs partition!\n");
        return -4;
    }
    report::out("  current is fs%c \n", *fs);
    char *ker = ptb::kernel_digit(snap.bootcmd);
    if (!ker) {
        report::err(" bootcmd is null!\n");
        return -4;
    }
    if (*ker != '1' && *ker != '2') {
        report::err("  unknow bootcmd!\n");
        return -4;
    }
    report::out("  current is ker%c \n", *ker);
    *fs_in_use = *fs;
    *ker_in_use = *ker;
    *fs = other_copy(*fs);
    *ker = other_copy(*ker);
    return 0;
}

void select(write_job &job, bool &plan, const char *name, const char *dev) {
    plan = true;
    job.pad = 1;
    snprintf(job.name, sizeof job.name, "%s", name);
    snprintf(job.dev, sizeof job.dev, "%s", dev);
}

// The result of a run whose write of slot `k` fails (also when its check
// before the first erase refuses it).
int write_failure(int k) {
    if (k == 0 || k == 5) return -5;
    if (k == 1) return -8;
    if (k == 2) return -9;
    report::err("nand_flash_write_file unkown parttition faild!\n");
    return -1;
}

int mark_copies_being_written(const write_job &kernel, const write_job &rootfs) {
    const int indices[2] = {ptb::part_index(kernel.name), ptb::part_index(rootfs.name)};
    if (ptb::mark_being_written(indices, 2) != 0) {
        report::err("Cannot mark %s and %s as being written: nothing is erased\n", kernel.name, rootfs.name);
        return -1;
    }
    return 0;
}

void print_job(const write_job &job) {
    report::out("Update %s partition:\n", job.name);
    report::out("dev \t    = %s\n", job.dev);
    report::out("offset   = 0x%08X\n", unsigned(job.offset));
    report::out("size\t    = 0x%08X (%d K)\n", unsigned(job.size), int(job.size >> 10));
    report::out("addr\t    = 0x%08X\n", unsigned(job.load_addr));
    report::out("flag\t    = 0x%08X\n", unsigned(job.flag));
    report::out("date\t    = %d/%d/%d\n", int(job.date >> 16), int((job.date >> 8) & 0xFF), int(job.date & 0xFF));
    report::out("version = %d.%d.%d.%d\n", int(job.ver >> 24), int((job.ver >> 16) & 0xFF), int((job.ver >> 8) & 0xFF),
           int(job.ver & 0xFF));
}

// A run stopped on request between two steps: what was written, and that
// the recorder still boots the copies it booted.
int stopped(const char *where, const std::string &written, char ker_in_use, char fs_in_use) {
    report::flush();
    report::err("Stopped on request %s; written: %s; the boot lines still name ker%c and fs%c\n", where,
            written.empty() ? "nothing" : written.c_str(), ker_in_use, fs_in_use);
    return UPFW_STOPPED;
}

}  // namespace

extern "C" {

int patch_bootargs_mem_1224m(char *bootargs) { return patch_mem(bootargs, "mem=1024M", "mem=1224M"); }
int patch_bootargs_mem_2048m(char *bootargs) { return patch_mem(bootargs, "mem=1024M", "mem=2048M"); }

int get_mtd_info(mtd_dev_entry table[10]) {
    memset(table, 0, sizeof(mtd_dev_entry) * 10);
    for (int i = 0; i < PTB_PART_COUNT; ++i) {
        snprintf(table[i].name, sizeof table[i].name, "%s", g_part_str[i]);
        char command[64];
        snprintf(command, sizeof command, "cat %s | grep %s \n", "/proc/mtd", g_part_str[i]);
        FILE *pipe = platform::open_shell_pipe(command);
        if (!pipe) {
            report::errno_line("popen /proc/mtd");
            return -1;
        }
        char line[1024];
        char device[32] = "";
        while (fgets(line, sizeof line, pipe)) {
            if (!strstr(line, g_part_str[i])) continue;
            char *colon = strchr(line, ':');
            if (colon) *colon = '\0';
            snprintf(device, sizeof device, "%.31s", line);
            break;
        }
        os().pclose(pipe);
        snprintf(table[i].dev, sizeof table[i].dev, "/dev/%.26s", device);
    }
    return 0;
}

int clean_memory_and_sync(void) {
    if (platform::run_shell("echo 3 > /proc/sys/vm/drop_caches") != 0) {
        report::err("clean memory error!\n");
        return -1;
    }
    platform::run_shell("sync");
    return 0;
}

}  // extern "C"

namespace {

// What the run wrote: the payload of slot `k` through `job`, whole.
void record_written(upfw_install_result *record, int k, const write_job &job) {
    if (!record || record->written_count >= sizeof record->written / sizeof record->written[0]) return;
    upfw_written_slot &w = record->written[record->written_count++];
    snprintf(w.slot, sizeof w.slot, "%s", img_name[k]);
    snprintf(w.partition, sizeof w.partition, "%s", job.name);
    w.bytes = job.size;
}

// The copies the stored boot lines name.
void record_switch(upfw_install_result *record, const ptb_snapshot &snap) {
    if (!record) return;
    const ptb::BootLines lines(snap);
    snprintf(record->switched_kernel, sizeof record->switched_kernel, "%s", lines.kernel_name() ? lines.kernel_name() : "");
    snprintf(record->switched_filesys, sizeof record->switched_filesys, "%s",
             lines.filesys_name() ? lines.filesys_name() : "");
}

int run_update_of(upfw::Image &image, upfw_install_result *record) {
    if (!image.valid()) {
        image.print_failure();
        report::err("image_get_header_info faild!\n");
        return -1;
    }
    const upfw_header &hdr = image.header();
    report::out("Get old ptb information!\n");
    ptb_snapshot snap;
    if (get_env_mtd_table(&snap) < 0) {
        report::err("flprog_get_part_table faild!\n");
        return -4;
    }
    if (!ptb::boot_lines_fit()) return -4;
    // On a recorder that trusts keys only a signed image is written; the
    // pass that checked its signature took the CRCs too, so the image is
    // verified from them, not read again.
    if (!image.trust_checked && trust::check_before_use(image) != 0) return UPFW_NOT_TRUSTED;
    report::out("Verify image %s \n", image.path().c_str());
    if (image.crcs_known ? upfw::report_verification(hdr, image.crcs) != 0 : upfw::verify_image(image) != 0) {
        report::err("Verify update firmware faild!\n");
        return -2;
    }
    report::out("Get mtd device information!\n");
    mtd_dev_entry table[10];
    if (get_mtd_info(table) != 0) {
        report::err("get_mtd_info faild!\n");
        return -4;
    }
    char fs_in_use, ker_in_use;
    if (choose_copies(snap, &fs_in_use, &ker_in_use) != 0) return -4;

    write_job jobs[UPFW_SLOTS];
    bool plan[UPFW_SLOTS] = {};
    memset(jobs, 0, sizeof jobs);
    const upfw_entry *slot = hdr.entry;
    const uint32_t uboot_ver = snap.part[0].ver, logo_ver = snap.part[2].ver;
    // The boot loaders and the logo are recorded under the table's names, so
    // a recorder whose environment lacks those records still gets them.
    if (upfw::slot_present(slot[0]) && field_c(slot[0].ver) == field_c(uboot_ver) &&
        field_d(slot[0].ver) > field_d(uboot_ver)) {
        select(jobs[0], plan[0], g_part_str[0], table[0].dev);
        if (check_is_x133_model() && patch_bootargs_mem_1224m(snap.bootargs) != 0) {
            report::err("bootargs too long for the memory patch!\n");
            return -4;
        }
    }
    if (upfw::slot_present(slot[5]) && field_c(slot[5].ver) == field_c(uboot_ver) &&
        field_d(slot[5].ver) > field_d(uboot_ver))
        select(jobs[5], plan[5], g_part_str[0], table[0].dev);
    if (check_is_4166()) {
        plan[0] = false;
        jobs[0].pad = 0;
        // An empty slot has nothing to write, whatever its version says.
        if (upfw::slot_present(slot[5]) && field_d(slot[5].ver) > field_d(uboot_ver)) {
            select(jobs[5], plan[5], g_part_str[0], table[0].dev);
            if (patch_bootargs_mem_2048m(snap.bootargs) != 0) {
                report::err("bootargs too long for the memory patch!\n");
                return -4;
            }
        }
    }
    if (upfw::slot_present(slot[4]) && field_c(slot[4].ver) == field_c(logo_ver) && slot[4].ver != logo_ver)
        select(jobs[4], plan[4], g_part_str[2], table[2].dev);
    if (!upfw::slot_present(slot[2])) {
        report::err("No filesys image!\n");
        return -9;
    }
    const int fs_row = fs_in_use == '1' ? 6 : 5, ker_row = ker_in_use == '1' ? 4 : 3;
    select(jobs[2], plan[2], table[fs_row].name, table[fs_row].dev);
    if (!upfw::slot_present(slot[1])) return -8;
    select(jobs[1], plan[1], table[ker_row].name, table[ker_row].dev);

    // The verification passes over slots without a name; every slot that
    // is written is checked all the same, before anything is written.
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        if (!plan[k] || slot[k].name[0] != '\0') continue;
        if (!upfw::payload_crc_matches(image, slot[k], k)) {
            report::err("Verify update firmware faild!\n");
            return -2;
        }
    }
    // Every payload against its partition, before the first erase: a run
    // that stops for want of room must stop before it has written anything.
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        if (!plan[k]) continue;
        const bool boot_loader = k == 0 || k == 5;
        if (!boot_loader && flash::check_nand_geometry(jobs[k].dev) != 0) return write_failure(k);
        // (A NAND payload is written in whole pages; the good blocks hold a
        // whole number of pages, so the payload's size is what must fit.)
        const uint64_t need = slot[k].size;
        uint64_t room = 0;
        std::string why;
        if (flash::payload_room(jobs[k].dev, !boot_loader, &room, &why) != 0) {
            report::err("Slot %s cannot be written to %s: %s\n", img_name[k], jobs[k].name, why.c_str());
            return write_failure(k);
        }
        if (need > room) {
            report::err("Slot %s (%u bytes) does not fit %s (%s): room for %llu bytes%s\n", img_name[k],
                    unsigned(slot[k].size), jobs[k].name, jobs[k].dev, static_cast<unsigned long long>(room),
                    boot_loader ? "" : " in its good blocks");
            return write_failure(k);
        }
    }
    // The copies the switched lines will name must be able to start: the
    // payloads are held against them before anything is erased.
    if (startable::check_kernel_payload(image.fd(), slot[1].offset, slot[1].size, jobs[1].name, jobs[1].dev,
                                        snap.bootcmd) != 0)
        return -8;
    if (startable::check_rootfs_payload(image.fd(), slot[2].offset, slot[2].size, jobs[2].name, jobs[2].dev,
                                        snap.bootargs) != 0)
        return -9;
    if (progress::listening()) {
        uint64_t run_total = 0;
        for (int k = 0; k < UPFW_SLOTS; ++k)
            if (plan[k]) run_total += slot[k].size;
        progress::run_planned(run_total);
    }
    stop::changes_begin();
    std::string written;
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        if (!plan[k]) continue;
        write_job &job = jobs[k];
        if (stop::requested())
            return stopped(("before writing " + std::string(job.name)).c_str(), written, ker_in_use, fs_in_use);
        job.offset = slot[k].offset;
        job.size = slot[k].size;
        job.flag = slot[k].flag;
        job.load_addr = slot[k].load_addr;
        job.ver = slot[k].ver;
        job.date = slot[k].date;
        // The CRC of the header read when the run began: a file changed
        // after verification is not recorded, and the lines stay.
        const flash::PayloadCrc verified{slot[k].crc};
        print_job(job);
        // Before the first erase of a copy, both copies' records say they
        // are being written, in one save: a run cut short leaves them known
        // as torn, and nothing switches to them.
        if (k == 1 && mark_copies_being_written(jobs[1], jobs[2]) != 0) return -4;
        clean_memory_and_sync();
        const bool boot_loader = k == 0 || k == 5;
        // The file system's record waits for the attach below.
        int r = boot_loader ? flash::write_spi(image.fd(), &job, verified)
                : k == 2    ? flash::write_nand_leaving_record(image.fd(), &job, verified)
                            : flash::write_nand(image.fd(), &job, verified);
        if (r != 0) return write_failure(k);
        if (k == 2) {
            // The kernel attaches what was written, or the lines stay.
            if (startable::attach_trial(job.name, job.dev, snap.bootargs) != 0) return -9;
            if (flash::store_deferred_record(job) != 0) return -9;
        }
        record_written(record, k, job);
        clean_memory_and_sync();
        written += (written.empty() ? "" : ", ") + std::string(job.name);
    }
    // The switch is the last step: a stop asked for while it is stored
    // lets it finish, and the run has succeeded.
    if (stop::requested()) return stopped("before the boot lines were switched", written, ker_in_use, fs_in_use);
    progress::switching();
    if (set_env_cmdline(&snap) < 0) {
        report::err("set_env_cmdline faild!\n");
        return -4;
    }
    record_switch(record, snap);
    return 0;
}

}  // namespace

namespace engine {

int run_update(upfw::Image &image, upfw_install_result *record) {
    const int result = run_update_of(image, record);
    progress::finished(result == 0);
    return result;
}

}  // namespace engine

extern "C" int UPFW_run_update(const char *image_path) {
    upfw::Image image;
    trust::open_for_use(image_path, &image);
    return engine::run_update(image);
}
