// The installation as a plan: where each slot of the image goes (or why it
// does not), the copies in use and the boot lines switched to the others,
// built whole and checked whole before the first erase, then carried out.
#pragma once

#include <array>
#include <cstdint>

#include <string>

#include "bootfmt/payload.h"
#include "engine/engine.h"
#include "flash/writers.h"
#include "ptb/ptb.h"
#include "status/status.h"
#include "upfw/opened_image.h"

namespace engine {

// The image's slots, by their place in the header.
enum class Slot { bld, ker, fs, cmd, jpg, bld2, tool };
// The partitions, by their row in the partition table (g_part_str).
enum class Partition { uboot, env, logo, ker1, ker2, fs1, fs2, cfg, oem, rsd };

constexpr int row(Partition p) { return int(p); }
constexpr int place(Slot s) { return int(s); }
inline const char *name_of(Slot s) { return img_name[place(s)]; }

// The slots a run may write, in the order it writes them: the boot loader,
// the kernel, the file system, the boot logo, the second boot loader ("cmd"
// and "tool" are never written).
constexpr Slot kWriteOrder[] = {Slot::bld, Slot::ker, Slot::fs, Slot::jpg, Slot::bld2};

// The boot loaders sit on the SPI NOR flash, everything else on the NAND.
constexpr bool boot_loader(Slot s) { return s == Slot::bld || s == Slot::bld2; }
constexpr flash::Medium medium_of(Slot s) { return boot_loader(s) ? flash::Medium::spi : flash::Medium::nand; }

// A write of slot `s` that failed, or that its check before the first
// erase refused: the run's result code for the slot, the cause kept (and the
// line the boot logo's failure has always had).
status::Status write_failed(Slot s, const status::Status &why);

// One slot of the plan: the partition and device it is written to, or why
// it is not written.
struct SlotPlan {
    bool written = false;
    write_job job{};            // name and device; the numbers are the header's when it is carried out
    std::string skipped;        // why not, when not written
    Partition target = Partition::uboot;  // the partition written, when written
};

// The root file-system payload as the check before the first erase found
// it against its copy: judged once, its verdict serving both the room UBI
// needs and whether the recorder can mount it.
struct RootfsFacts {
    bool ubi_line = false;   // the switched bootargs attach the root from UBI
    int attached_as = -1;    // the UBI device that had the copy attached, -1 none
    bool judged = false;     // the UBI judge ran (a line that boots from UBI, or a UBI payload)
    status::Status verdict;  // with the recorder's geometry when ubi_line
    bootfmt::UbiImage image; // what it found, when it passed
};

// The whole installation before anything is changed.
struct Plan {
    // The records and boot lines as loaded, the lines switched to the copies
    // written (and patched for the board's memory where the boot loader asks).
    ptb_snapshot snap{};
    // The copy digits the lines named when the run began.
    char kernel_in_use = 0, filesys_in_use = 0;
    std::array<SlotPlan, UPFW_SLOTS> slots{};
    // Every partition's device, as the run found them.
    std::array<mtd_dev_entry, PTB_PART_COUNT> devices{};
    // What the check before the first erase read of each partition (by its
    // row), once: the geometry of every one found, the bad blocks of the
    // NAND ones written, and the erase counters of one a UBI image goes
    // to; `facts_read` says why a partition could not be examined. The
    // writers start from these.
    std::array<flash::PartitionFacts, PTB_PART_COUNT> facts{};
    std::array<status::Status, PTB_PART_COUNT> facts_read{};
    RootfsFacts rootfs;

    SlotPlan &operator[](Slot s) { return slots[size_t(place(s))]; }
    const SlotPlan &operator[](Slot s) const { return slots[size_t(place(s))]; }
    // The bytes every slot written brings.
    uint64_t total_bytes(const upfw_header &hdr) const;
    // What the check found of the partition slot `s` is written to.
    const flash::PartitionFacts &facts_of(Slot s) const { return facts[size_t(row((*this)[s].target))]; }
};

// Chooses the copies from the snapshot's lines and switches the lines to
// the other copies, then decides every slot against the records and the
// board's model, with the devices of `table`. The plan is filled in place
// (`plan.snap` loaded by the caller). The failure's code is the run's.
status::Status make_plan(const upfw_header &hdr, const mtd_dev_entry table[PTB_PART_COUNT], Plan &plan);
// Every check before the first erase: the payloads of slots without a name
// against their CRC-32, each payload against its partition (the NAND's
// geometry, the room of its good blocks, and for a UBI image the good
// blocks UBI needs to attach it), and the kernel and root file system
// against the switched lines. What it reads of the partitions is kept in
// the plan (`facts`, `rootfs`), with the erase counters the writer carries
// on once every check has passed.
status::Status check_plan(const upfw::Image &image, Plan &plan);

}  // namespace engine
