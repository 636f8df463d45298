// Building the plan of an installation and checking it whole, before
// anything on the recorder is changed.
#include "engine/plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/version_fields.h"
#include "ptb/boot_lines.h"
#include "report/reporter.h"
#include "startable/startable.h"
#include "upfw/opened_image.h"
#include "flash/writers.h"
#include "engine/installation.h"
#include "bootfmt/payload.h"
#include "flash/erase_counters.h"
#include "mtd/mtd.h"
#include "platform/os.h"

using status::Status;

namespace engine {

namespace {

char other_copy(char digit) { return digit == '1' ? '2' : '1'; }

// The copies in use as the boot lines name them, and the lines switched to
// the other copies. The kernel and the file system are chosen each by its
// own line: the lines may disagree (a command line set by hand, a switch
// made while booting over the network), and a copy that either line names
// is one the recorder may boot, so it is never written.
Status choose_copies(Plan &plan) {
    ptb_snapshot &snap = plan.snap;
    char *fs = ptb::filesys_digit(snap.bootargs);
    if (!fs) {
        report::err("cmdline: %s \n", snap.bootargs);
        report::err("bootargs not find fs, maybe NFS!\n");
        return Status::failure(-4, 0, "bootargs names no file-system copy (a root over NFS?)");
    }
    if (*fs != '1' && *fs != '2') {
        report::err("unknow fs partition!\n");
        return Status::failure(-4, 0, "bootargs names an unknown file-system copy \"fs%c\"", *fs);
    }
    report::out("  current is fs%c \n", *fs);
    char *ker = ptb::kernel_digit(snap.bootcmd);
    if (!ker) {
        report::err(" bootcmd is null!\n");
        return Status::failure(-4, 0, "bootcmd names no kernel copy");
    }
    if (*ker != '1' && *ker != '2') {
        report::err("  unknow bootcmd!\n");
        return Status::failure(-4, 0, "bootcmd names an unknown kernel copy \"ker%c\"", *ker);
    }
    report::out("  current is ker%c \n", *ker);
    plan.filesys_in_use = *fs;
    plan.kernel_in_use = *ker;
    *fs = other_copy(*fs);
    *ker = other_copy(*ker);
    return {};
}

void select(SlotPlan &slot, Partition target, const mtd_dev_entry table[PTB_PART_COUNT]) {
    slot.written = true;
    slot.skipped = "";
    slot.target = target;
    slot.job.pad = 1;
    snprintf(slot.job.name, sizeof slot.job.name, "%s", g_part_str[row(target)]);
    snprintf(slot.job.dev, sizeof slot.job.dev, "%s", table[row(target)].dev);
}

// A boot loader is written when it is built for the same boot-loader line
// (field c) and newer (field d) than the one installed.
bool newer_boot_loader(const upfw_entry &e, uint32_t installed) {
    return upfw::slot_present(e) && field_c(e.ver) == field_c(installed) && field_d(e.ver) > field_d(installed);
}

// A boot loader built for another platform does not start on this board:
// written into uboot it leaves a recorder that never boots again, so it is
// passed over whatever else the run was told (the compatibility check only
// asks that one of the two be this platform's, and may be skipped). The
// platform is field a of the installed boot loader's record. True, after a
// line naming both platforms, when the slot `s` is such a loader; its
// reason is then in the plan.
bool foreign_boot_loader(Plan &plan, Slot s, const upfw_entry &e, uint32_t uboot_ver) {
    if (!upfw::slot_present(e) || field_a(e.ver) == field_a(uboot_ver)) return false;
    char why[96];
    snprintf(why, sizeof why, "platform %u is not this recorder's (%u)", field_a(e.ver), field_a(uboot_ver));
    report::out("%s: %s: not written\n", name_of(s), why);
    plan[s].skipped = why;
    return true;
}

Status memory_patch_failed() {
    report::err("bootargs too long for the memory patch!\n");
    return Status::failure(-4, 0, "bootargs is too long for the memory patch");
}

// The erase blocks of the whole NAND chip: the partitions of the table that
// are NAND, added up (the kernel scales its reserve for bad blocks by the
// chip, not by one partition).
uint32_t nand_chip_blocks(const Plan &plan, uint32_t erasesize) {
    uint32_t blocks = 0;
    for (const flash::PartitionFacts &f : plan.facts) {
        const bool nand = f.info.type == MTD_NANDFLASH || f.info.type == MTD_MLCNANDFLASH;
        if (f.known && nand && f.info.erasesize == erasesize) blocks += f.blocks();
    }
    return blocks;
}

// Reads, once, what the payloads are held against: the geometry of every
// partition of the table (the chip's blocks are those of all its NAND
// partitions) and the bad blocks of each NAND partition written. A
// partition that cannot be examined is refused only when it is written,
// in its turn.
void read_facts(Plan &plan) {
    std::array<bool, PTB_PART_COUNT> nand_written{};
    for (Slot s : kWriteOrder)
        if (plan[s].written && !boot_loader(s)) nand_written[size_t(row(plan[s].target))] = true;
    for (size_t r = 0; r < PTB_PART_COUNT; ++r)
        plan.facts_read[r] = flash::read_partition_facts(
            plan.devices[r].dev, nand_written[r] ? flash::Medium::nand : flash::Medium::spi, &plan.facts[r]);
}

// Whether the payload `e` starts a UBI image, as the NAND writer decides
// it (its first erase-counter header).
bool starts_ubi(const upfw::Image &image, const upfw_entry &e) {
    uint8_t first[bootfmt::kUbiHeaderSize];
    bootfmt::EcHeader ec;
    return e.size >= sizeof first &&
           platform::os().pread(image.fd(), first, sizeof first, off_t(e.offset)) == ssize_t(sizeof first) &&
           flash::starts_ubi_image(first, sizeof first, &ec);
}

// The root file-system payload judged against its copy, once, into
// plan.rootfs. Under lines that attach the root from UBI it is judged with
// the geometry the kernel will use on the copy, and whether UBI holds the
// copy is noted; otherwise a UBI payload is judged against any flash, for
// the room it needs.
void judge_rootfs(const upfw::Image &image, Plan &plan) {
    RootfsFacts &r = plan.rootfs;
    r = RootfsFacts{};
    const write_job &fs = plan[Slot::fs].job;
    const upfw_entry &e = image.header().entry[place(Slot::fs)];
    const flash::PartitionFacts &f = plan.facts_of(Slot::fs);
    bootfmt::PayloadBytes bytes(image.fd(), e.offset, e.size);
    r.ubi_line = startable::boots_from_ubi(plan.snap.bootargs);
    if (r.ubi_line) {
        r.attached_as = startable::attached_as(startable::mtd_number(fs.dev));
        startable::UbiGeometry geo;
        r.verdict = startable::ubi_geometry(f.info.erasesize, f.info.writesize, fs.dev, fs.name, plan.snap.bootargs,
                                            &geo);
        if (r.verdict) r.verdict = startable::check_ubi_payload(bytes, geo, &r.image);
        r.judged = true;
    } else if (starts_ubi(image, e)) {
        r.verdict = bootfmt::judge_ubi(bytes, bootfmt::UbiFlash{}, &r.image);
        r.judged = true;
    }
}

// A UBI payload against the good blocks of its partition: UBI attaches it
// only with a good block for each block its volumes reserve, the layout
// volume's two and the two it keeps for wear-levelling and its block map.
// Counted before the first erase, so that a copy one block short is refused
// with nothing written rather than found out by the attach after the
// write. -1 after the refusal's line (*cause says why), 0 otherwise, also
// when the payload is no UBI image the judge passes (its own check says
// why, later).
int ubi_room(const upfw::Image &image, const upfw_entry &e, const Plan &plan, Slot s, std::string *cause) {
    bootfmt::UbiImage other;
    const bootfmt::UbiImage *ubi = nullptr;
    if (s == Slot::fs) {
        if (plan.rootfs.judged && plan.rootfs.verdict.ok()) ubi = &plan.rootfs.image;
    } else if (starts_ubi(image, e)) {
        bootfmt::PayloadBytes bytes(image.fd(), e.offset, e.size);
        if (bootfmt::judge_ubi(bytes, bootfmt::UbiFlash{}, &other).ok()) ubi = &other;
    }
    if (!ubi || ubi->blocks_needed == 0) return 0;
    const SlotPlan &p = plan[s];
    const flash::PartitionFacts &blocks = plan.facts_of(s);
    if (blocks.good() < ubi->blocks_needed) {
        char line[256];
        snprintf(line, sizeof line,
                 "Slot %s does not fit %s (%s): its UBI image needs %u good erase blocks, %s has %u (%u bad)",
                 name_of(s), p.job.name, p.job.dev, unsigned(ubi->blocks_needed), p.job.name, unsigned(blocks.good()),
                 unsigned(blocks.bad.size()));
        report::err("%s\n", line);
        *cause = line;
        return -1;
    }
    // What is left over is the kernel's reserve for blocks that go bad; it
    // takes what there is, so a short reserve is said, not refused.
    const uint32_t spare = blocks.good() - ubi->blocks_needed;
    const uint32_t reserve =
        flash::ubi_bad_block_reserve(nand_chip_blocks(plan, blocks.info.erasesize), uint32_t(blocks.bad.size()));
    if (spare < reserve)
        report::err("Warning: %s has %u good erase blocks, %u more than its UBI image needs: the kernel keeps %u "
                    "for blocks that go bad and will have only %u\n",
                    p.job.name, unsigned(blocks.good()), unsigned(spare), unsigned(reserve), unsigned(spare));
    return 0;
}

// The root file-system payload against the switched lines, from what the
// check found: a copy UBI holds is not written (the copy named as the
// cause, not its payload), and a root attached from UBI must be UBI made
// for this flash. The refusal's line is its cause.
Status rootfs_can_start(const Plan &plan) {
    const RootfsFacts &r = plan.rootfs;
    const write_job &fs = plan[Slot::fs].job;
    if (!r.ubi_line) return {};
    Status refused;
    if (r.attached_as >= 0)
        refused = Status::failure(-9, 0, "%s (%s) is attached as ubi%d: not written while UBI uses it", fs.name,
                                  fs.dev, r.attached_as);
    else if (!r.verdict)
        refused = Status::failure(-9, 0, "%s: not a UBI root file system for this flash: %s", fs.name,
                                  r.verdict.cause().c_str());
    if (!refused) report::err("%s\n", refused.cause().c_str());
    return refused;
}

}  // namespace

Status write_failed(Slot s, const Status &why) {
    switch (s) {
    case Slot::bld:
    case Slot::bld2: return why.with_code(-5);
    case Slot::ker: return why.with_code(-8);
    case Slot::fs: return why.with_code(-9);
    default:
        report::err("nand_flash_write_file unkown parttition faild!\n");
        return why.with_code(-1);
    }
}

uint64_t Plan::total_bytes(const upfw_header &hdr) const {
    uint64_t total = 0;
    for (Slot s : kWriteOrder)
        if ((*this)[s].written) total += hdr.entry[place(s)].size;
    return total;
}

Status make_plan(const upfw_header &hdr, const mtd_dev_entry table[PTB_PART_COUNT], Plan &plan) {
    std::copy(table, table + PTB_PART_COUNT, plan.devices.begin());
    // A boot line held twice: the copy read as in use may be the one the
    // boot loader does not take, and the run would write the one it boots.
    if (const char *doubled = ptb::duplicated_boot_line()) {
        ptb::boot_lines_single();
        return Status::failure(-4, 0, "%s appears more than once in the boot environment", doubled);
    }
    if (Status chosen = choose_copies(plan); !chosen) return chosen;
    auto entry = [&](Slot s) -> const upfw_entry & { return hdr.entry[place(s)]; };
    for (int k = 0; k < UPFW_SLOTS; ++k)
        plan.slots[size_t(k)].skipped = upfw::slot_present(hdr.entry[k]) ? "never written by a run" : "no payload";
    // The boot loaders and the logo are recorded under the table's names, so
    // a recorder whose environment lacks those records still gets them. (A
    // missing uboot record reads as the version the "ver" variable names,
    // else 0: platform 0, which no boot loader is built for.)
    const uint32_t uboot_ver = plan.snap.part[row(Partition::uboot)].ver;
    const uint32_t logo_ver = plan.snap.part[row(Partition::logo)].ver;
    const char *not_newer = "not newer than the boot loader installed";
    // Every rule below, the model's included, chooses only among the boot
    // loaders of this platform.
    const bool foreign_bld = foreign_boot_loader(plan, Slot::bld, entry(Slot::bld), uboot_ver);
    const bool foreign_bld2 = foreign_boot_loader(plan, Slot::bld2, entry(Slot::bld2), uboot_ver);
    if (!foreign_bld && newer_boot_loader(entry(Slot::bld), uboot_ver)) {
        select(plan[Slot::bld], Partition::uboot, table);
        if (check_is_x133_model() && patch_bootargs_mem_1224m(plan.snap.bootargs) != 0) return memory_patch_failed();
    } else if (!foreign_bld && upfw::slot_present(entry(Slot::bld))) {
        plan[Slot::bld].skipped = not_newer;
    }
    if (!foreign_bld2 && newer_boot_loader(entry(Slot::bld2), uboot_ver))
        select(plan[Slot::bld2], Partition::uboot, table);
    else if (!foreign_bld2 && upfw::slot_present(entry(Slot::bld2)))
        plan[Slot::bld2].skipped = not_newer;
    if (check_is_4166()) {
        plan[Slot::bld].written = false;
        plan[Slot::bld].job.pad = 0;
        if (upfw::slot_present(entry(Slot::bld)) && !foreign_bld)
            plan[Slot::bld].skipped = "the BVN4166 boots the second boot loader";
        // An empty slot has nothing to write, whatever its version says.
        if (!foreign_bld2 && upfw::slot_present(entry(Slot::bld2)) &&
            field_d(entry(Slot::bld2).ver) > field_d(uboot_ver)) {
            select(plan[Slot::bld2], Partition::uboot, table);
            if (patch_bootargs_mem_2048m(plan.snap.bootargs) != 0) return memory_patch_failed();
        }
    }
    const upfw_entry &logo = entry(Slot::jpg);
    if (upfw::slot_present(logo) && field_c(logo.ver) == field_c(logo_ver) && logo.ver != logo_ver)
        select(plan[Slot::jpg], Partition::logo, table);
    else if (upfw::slot_present(logo))
        plan[Slot::jpg].skipped = "the logo installed is the same, or of another line";
    // The kernel and the file system always go, into the copies not in use.
    if (!upfw::slot_present(entry(Slot::fs))) {
        report::err("No filesys image!\n");
        return Status::failure(-9, 0, "the image has no file-system payload");
    }
    select(plan[Slot::fs], plan.filesys_in_use == '1' ? Partition::fs2 : Partition::fs1, table);
    if (!upfw::slot_present(entry(Slot::ker))) return Status::failure(-8, 0, "the image has no kernel payload");
    select(plan[Slot::ker], plan.kernel_in_use == '1' ? Partition::ker2 : Partition::ker1, table);
    return {};
}

Status check_plan(const upfw::Image &image, Plan &plan) {
    const upfw_header &hdr = image.header();
    // The verification passes over slots without a name; every slot that
    // is written is checked all the same, before anything is written.
    for (Slot s : kWriteOrder) {
        const upfw_entry &e = hdr.entry[place(s)];
        if (!plan[s].written || e.name[0] != '\0') continue;
        if (!upfw::payload_crc_matches(image, e, place(s))) {
            report::err("Verify update firmware faild!\n");
            return Status::failure(-2, 0, "the payload of slot %s does not match its CRC-32", name_of(s));
        }
    }
    read_facts(plan);
    // Every payload against its partition, before the first erase: a run
    // that stops for want of room must stop before it has written anything.
    for (Slot s : kWriteOrder) {
        const SlotPlan &p = plan[s];
        if (!p.written) continue;
        auto refuse = [&](const std::string &cause) {
            return write_failed(s, Status::failure(-1, 0, "%s", cause.c_str()));
        };
        const flash::PartitionFacts &f = plan.facts_of(s);
        const Status &read = plan.facts_read[size_t(row(p.target))];
        if (!boot_loader(s) && f.known && flash::check_nand_geometry(f.info) != 0)
            return refuse(std::string(p.job.name) + ": the NAND's page and spare sizes are not supported");
        if (!read) {
            report::err("Slot %s cannot be written to %s: %s\n", name_of(s), p.job.name, read.cause().c_str());
            return refuse(std::string(p.job.name) + ": " + read.cause());
        }
        // (A NAND payload is written in whole pages; the good blocks hold a
        // whole number of pages, so the payload's size is what must fit.)
        const uint64_t need = hdr.entry[place(s)].size;
        const uint64_t room = f.room(medium_of(s));
        if (need > room) {
            char line[256];
            snprintf(line, sizeof line, "Slot %s (%u bytes) does not fit %s (%s): room for %llu bytes%s", name_of(s),
                     unsigned(need), p.job.name, p.job.dev, static_cast<unsigned long long>(room),
                     boot_loader(s) ? "" : " in its good blocks");
            report::err("%s\n", line);
            return refuse(line);
        }
        if (s == Slot::fs) judge_rootfs(image, plan);
        std::string cause;
        if (!boot_loader(s) && ubi_room(image, hdr.entry[place(s)], plan, s, &cause) != 0) return refuse(cause);
    }
    // The copies the switched lines will name must be able to start: the
    // payloads are held against them before anything is erased.
    const upfw_entry &kernel = hdr.entry[place(Slot::ker)];
    const write_job &ker = plan[Slot::ker].job;
    if (Status starts = startable::check_kernel_payload(image.fd(), kernel.offset, kernel.size, ker.name,
                                                        plan.snap.bootcmd);
        !starts)
        return starts;
    if (Status mounts = rootfs_can_start(plan); !mounts) return mounts;
    // The wear record of a partition a UBI image goes to, read once every
    // check has passed: the counters the writer carries into the blocks.
    for (Slot s : kWriteOrder) {
        const SlotPlan &p = plan[s];
        if (!p.written || boot_loader(s) || !starts_ubi(image, hdr.entry[place(s)])) continue;
        flash::PartitionFacts &f = plan.facts[size_t(row(p.target))];
        if (Status read = flash::read_erase_counters(p.job.dev, &f); !read) {
            report::err("Slot %s cannot be written to %s: %s\n", name_of(s), p.job.name, read.cause().c_str());
            return write_failed(s, read.with_context(std::string(p.job.name) + ": "));
        }
    }
    return {};
}

}  // namespace engine
