// The update run: verify the image, find the partitions' devices, write the
// payloads into the copies not in use, and switch the boot lines last, in
// one save, so that the recorder boots either the old pair or the new one.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "engine/plan.h"
#include "env/loaded.h"
#include "flash/flash.h"
#include "lock/lock.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "report/reporter.h"
#include "rollback/rollback.h"
#include "startable/startable.h"
#include "status/status.h"
#include "steps/steps.h"
#include "stop/stop.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"
#include "flash/writers.h"
#include "engine/installation.h"

using platform::os;

namespace {

constexpr size_t kLineRoom = ptb::kBootLineRoom;

int patch_mem(char *bootargs, const char *from, const char *to) {
    const char *vmalloc = strstr(bootargs, "vmalloc") ? "" : " vmalloc=1024M";
    if (strlen(bootargs) + strlen(vmalloc) > kLineRoom) return -1;
    if (char *mem = strstr(bootargs, from)) memcpy(mem, to, strlen(to));
    strcat(bootargs, vmalloc);
    return 0;
}

}  // namespace

extern "C" {

int patch_bootargs_mem_1224m(char *bootargs) {
    if (!bootargs) return -1;
    return patch_mem(bootargs, "mem=1024M", "mem=1224M");
}
int patch_bootargs_mem_2048m(char *bootargs) {
    if (!bootargs) return -1;
    return patch_mem(bootargs, "mem=1024M", "mem=2048M");
}

int get_mtd_info(mtd_dev_entry table[10]) {
    if (!table) return -1;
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

using engine::Plan;
using engine::Slot;
using engine::SlotPlan;
using status::Status;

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
Status stopped(const std::string &where, const std::string &written, const Plan &plan) {
    report::flush();
    report::err("Stopped on request %s; written: %s; the boot lines still name ker%c and fs%c\n", where.c_str(),
                written.empty() ? "nothing" : written.c_str(), plan.kernel_in_use, plan.filesys_in_use);
    return Status::failure(UPFW_STOPPED, 0, "stopped on request %s", where.c_str());
}

// What the run wrote: the payload of slot `s` through `job`, whole, with
// what the ECC did on its partition.
void record_written(upfw_install_result *record, Slot s, const write_job &job, const flash::WriteReport &report) {
    if (!record || record->written_count >= sizeof record->written / sizeof record->written[0]) return;
    upfw_written_slot &w = record->written[record->written_count++];
    snprintf(w.slot, sizeof w.slot, "%s", engine::name_of(s));
    snprintf(w.partition, sizeof w.partition, "%s", job.name);
    w.bytes = job.size;
    w.ecc_corrected = report.ecc_corrected;
    w.ecc_failed = report.ecc_failed;
    record->ecc_corrected += w.ecc_corrected;
    record->ecc_failed += w.ecc_failed;
    const size_t i = &w - record->written;
    record->retired[i] = uint32_t(report.retired.size());
    const size_t listed = sizeof record->retired_at[i] / sizeof record->retired_at[i][0];
    for (size_t k = 0; k < report.retired.size() && k < listed; ++k) record->retired_at[i][k] = report.retired[k];
}

// The copies the stored boot lines name.
void record_switch(upfw_install_result *record, const ptb_snapshot &snap) {
    if (!record) return;
    const ptb::BootLines lines(snap);
    snprintf(record->switched_kernel, sizeof record->switched_kernel, "%s", lines.kernel_name() ? lines.kernel_name() : "");
    snprintf(record->switched_filesys, sizeof record->switched_filesys, "%s",
             lines.filesys_name() ? lines.filesys_name() : "");
}

// One slot of the plan onto flash: written and read back, then (for the
// file system once the kernel has attached it) its record stored.
Status write_slot(const upfw::Image &image, Plan &plan, Slot s, upfw_install_result *record, bool *began) {
    SlotPlan &p = plan[s];
    write_job &job = p.job;
    const upfw_entry &e = image.header().entry[engine::place(s)];
    job.offset = e.offset;
    job.size = e.size;
    job.flag = e.flag;
    job.load_addr = e.load_addr;
    job.ver = e.ver;
    job.date = e.date;
    // What the admission's pass checked: the boot loaders and the logo are
    // written from its private copies; the kernel and the file system are
    // read once more from the image and held to its digest, so bytes
    // changed after the check (even with their CRC-32 kept) are never
    // recorded or switched to.
    const int at = engine::place(s);
    flash::PayloadSource source;
    if (image.taken.has_copy(at)) {
        source.bytes = image.taken.copies[at].data();
    } else {
        source.fd = image.fd();
        source.offset = e.offset;
    }
    flash::Expected verified;
    verified.crc = e.crc;
    verified.digest_known = image.taken.known;
    verified.digest = image.taken.digests[at];
    print_job(job);
    // Before the first erase of a copy, both copies' records say they
    // are being written, in one save: a run cut short leaves them known
    // as torn, and nothing switches to them.
    if (s == Slot::ker && mark_copies_being_written(job, plan[Slot::fs].job) != 0)
        return Status::failure(-4, 0, "%s and %s cannot be marked as being written", job.name,
                               plan[Slot::fs].job.name);
    clean_memory_and_sync();
    const flash::Medium medium = engine::medium_of(s);
    flash::WriteReport report;
    *began = true;
    // The writer starts from what the check read of the partition (its
    // erase counters among them), not from a second reading.
    if (Status w = flash::write_payload(medium, source, job, verified, &report, &plan.facts_of(s)); !w) {
        // A fault of the chip or its driver, not of its blocks: nothing was
        // marked, and the recorder still boots what it booted.
        if (report.chip_fault) {
            report::flush();
            report::err("%s; the boot lines still name ker%c and fs%c\n", w.cause().c_str(), plan.kernel_in_use,
                        plan.filesys_in_use);
            return engine::write_failed(s, Status::failure(-1, 0, "%s; the boot lines still name ker%c and fs%c",
                                                           w.cause().c_str(), plan.kernel_in_use,
                                                           plan.filesys_in_use));
        }
        return engine::write_failed(s, w);
    }
    // Written whole and read back: in the result with the blocks retired on
    // the way, whatever the steps after it end with.
    record_written(record, s, job, report);
    // The kernel attaches the file system written, or the lines stay.
    if (s == Slot::fs && startable::attach_trial(job.name, job.dev, plan.snap.bootargs) != 0)
        return Status::failure(-9, 0, "%s: the file system written does not attach", job.name);
    // A copy's security version is saved with its record, in the same save.
    if ((s == Slot::ker || s == Slot::fs) && rollback::note_copy(job.name, image.security_version()) != 0)
        return engine::write_failed(s, Status::failure(-1, 0, "%s: its security version cannot be noted", job.name));
    if (Status stored = flash::store_record(medium, job); !stored) return engine::write_failed(s, stored);
    clean_memory_and_sync();
    return {};
}

// The checks of the image and the recorder that come before the plan.
Status prepare(upfw::Image &image, Plan &plan, mtd_dev_entry table[PTB_PART_COUNT]) {
    if (!image.valid()) {
        image.print_failure();
        report::err("image_get_header_info faild!\n");
        return image.failure_status(-1);
    }
    const upfw_header &hdr = image.header();
    report::out("Get old ptb information!\n");
    if (get_env_mtd_table(&plan.snap) < 0) {
        report::err("flprog_get_part_table faild!\n");
        return Status::failure(-4, 0, "the partition records cannot be loaded");
    }
    // The built-in default of a damaged environment names copies and holds
    // records that are not this recorder's.
    if (env::damaged()) return ptb::boot_lines_known(-4);
    if (!ptb::boot_lines_fit()) return Status::failure(-4, 0, "a boot line is longer than a snapshot holds");
    // Only an admitted image is written: with a trusted key its signature
    // was checked, and the pass that did so took the CRCs, the digests and
    // the private copies the writers use, so the image is verified from
    // them, not read again.
    if (!image.trust_checked)
        return Status::failure(UPFW_NOT_TRUSTED, 0, "the image was not admitted before its run");
    report::out("Verify image %s \n", image.path().c_str());
    if (image.taken.known ? upfw::report_verification(hdr, image.taken.crcs) != 0 : upfw::verify_image(image) != 0) {
        report::err("Verify update firmware faild!\n");
        return Status::failure(-2, 0, "a payload does not match its CRC-32");
    }
    if (!image.taken.known) {
        report::err("Verify update firmware faild!\n");
        return Status::failure(-2, 0, "the payloads could not be read whole when the image was checked");
    }
    report::out("Get mtd device information!\n");
    if (get_mtd_info(table) != 0) {
        report::err("get_mtd_info faild!\n");
        return Status::failure(-4, 0, "the partitions' devices cannot be found");
    }
    return {};
}

// A run that ends after the kernel and file-system copies were marked as
// being written: those whose writing never began are marked so, and the
// reports do not call them torn. `why` is returned as it is.
Status ended_before(const Plan &plan, const bool (&began)[2], const Status &why) {
    int indices[2], count = 0;
    const Slot pair[2] = {Slot::ker, Slot::fs};
    for (int k = 0; k < 2; ++k) {
        const int index = ptb::part_index(plan[pair[k]].job.name);
        if (plan[pair[k]].written && !began[k] && ptb::writing_began(index)) indices[count++] = index;
    }
    if (count) ptb::mark_not_begun(indices, count);
    return why;
}

// The plan as a value for the dry run's JSON line: where each slot goes,
// or why it is not written.
void collect_plan(const Plan &plan, std::vector<engine::PlannedSlot> *planned) {
    if (!planned) return;
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        const engine::SlotPlan &p = plan.slots[size_t(k)];
        engine::PlannedSlot row;
        row.slot = img_name[k];
        if (p.written) {
            row.partition = p.job.name;
            row.device = p.job.dev;
        } else {
            row.skipped = p.skipped;
        }
        planned->push_back(row);
    }
}

// The boot lines switched to the copies written: the last step.
Status switch_boot_lines(const upfw::Image &image, Plan &plan, upfw_install_result *record) {
    // The boot lines never name a copy recorded below the release floor.
    const ptb::BootLines lines(plan.snap);
    if (Status held = rollback::check_copies(lines.kernel_name(), lines.filesys_name(), image.keys_trusted); !held) {
        report::flush();
        report::err("%s\n", held.cause().c_str());
        return held.with_code(-4);
    }
    progress::switching();
    if (set_env_cmdline(&plan.snap) < 0) {
        report::err("set_env_cmdline faild!\n");
        return Status::failure(-4, 0, "the switched boot lines cannot be stored");
    }
    record_switch(record, plan.snap);
    return {};
}

// The whole run: the plan built and checked before the first erase, then
// carried out step by step by the executor (the dry run's says what each
// would do): the caller's own steps, the slots in their order, and the
// switch of the boot lines last.
Status run_update_of(upfw::Image &image, const engine::RunSteps &run, upfw_install_result *record,
                     std::vector<engine::PlannedSlot> *planned) {
    Plan plan;
    mtd_dev_entry table[PTB_PART_COUNT];
    if (Status ready = prepare(image, plan, table); !ready) return ready;
    if (Status made = engine::make_plan(image.header(), table, plan); !made) return made;
    collect_plan(plan, planned);
    if (Status checked = engine::check_plan(image, plan); !checked) return checked;
    const steps::Executor &executor = run.executor ? *run.executor : steps::acting();
    if (run.before_writing)
        if (Status first = run.before_writing(executor); !first) return first;

    // Each step with the copy it writes (none for the others).
    std::vector<std::pair<steps::Step, std::string>> work;
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        const SlotPlan &p = plan.slots[size_t(k)];
        if (!p.written)
            work.push_back({{std::string("leave ") + img_name[k] + " as it is: " + p.skipped, nullptr}, ""});
    }
    work.push_back({{"note in the result log that an installation is under way",
                     [&]() -> Status {
                         if (progress::listening()) progress::run_planned(plan.total_bytes(image.header()));
                         stop::changes_begin();
                         return {};
                     }},
                    ""});
    const size_t first_write = work.size();
    bool began[2] = {false, false};  // the kernel's and the file system's writing
    for (Slot s : engine::kWriteOrder) {
        if (!plan[s].written) continue;
        const SlotPlan &p = plan[s];
        work.push_back({{std::string("write ") + engine::name_of(s) + " into " + p.job.name + " (" + p.job.dev + ")" +
                             (s == Slot::fs ? ", attach it as a trial" : "") + " and store its record",
                         [&image, &plan, s, record, &began] {
                             bool slot_began = false;
                             const Status w = write_slot(image, plan, s, record, &slot_began);
                             if (s == Slot::ker) began[0] = slot_began;
                             if (s == Slot::fs) began[1] = slot_began;
                             return w;
                         }},
                        p.job.name});
    }
    {
        const ptb::BootLines lines(plan.snap);
        work.push_back({{std::string("switch the boot lines to ") + (lines.kernel_name() ? lines.kernel_name() : "?") +
                             " and " + (lines.filesys_name() ? lines.filesys_name() : "?"),
                         [&image, &plan, record] { return switch_boot_lines(image, plan, record); }},
                        ""});
    }
    std::string written;
    for (size_t i = 0; i < work.size(); ++i) {
        // Between two changes a stop asked for ends the run. The switch is
        // the last step: a stop asked for while it is stored lets it
        // finish, and the run has succeeded.
        const bool writes = !work[i].second.empty();
        // A run that ends before a copy's writing began says so of that copy
        // (ended_before): the reports do not call it torn.
        if (i >= first_write && stop::requested())
            return writes ? ended_before(plan, began, stopped("before writing " + work[i].second, written, plan))
                          : stopped("before the boot lines were switched", written, plan);
        if (Status done = executor.carry_out(work[i].first); !done) return writes ? ended_before(plan, began, done) : done;
        if (!work[i].second.empty()) written += (written.empty() ? "" : ", ") + work[i].second;
    }
    return {};
}

}  // namespace

namespace engine {

status::Status run_update(upfw::Image &image, const RunSteps &run, upfw_install_result *record,
                          std::vector<PlannedSlot> *planned) {
    const status::Status result = run_update_of(image, run, record, planned);
    progress::finished(result.ok());
    return result;
}

}  // namespace engine

extern "C" int UPFW_run_update(const char *image_path) {
    // The lock, as for every other change: held from before the image is
    // admitted until the run ends, unless the caller holds it already.
    const bool held_before = upfw_lock_held() == 1;
    if (!held_before && upfw_lock() != 0) return -1;
    engine::Door door;
    door.writes = true;
    upfw::Image image;
    const status::Status refused = engine::open_and_admit(image_path, door, &image);
    const int r = refused ? engine::run_update(image, engine::RunSteps{}).code() : refused.code();
    if (!held_before) upfw_unlock();
    return r;
}
