// The kernel's UBI on the simulated recorder: /dev/ubi_ctrl (UBI_IOCATT,
// UBI_IOCDET), the scan an attach makes, and the devices and volumes it
// shows in /sys/class/ubi. The scan reads as the kernel reads and never
// writes: the repairs a real attach makes (formatting erased blocks, growing
// an auto-resize volume in its table, rewriting a damaged table copy,
// erasing stale or corrupted blocks, scrubbing) are left out, and
// boardsim(1) lists them.
#include "sim/sim_ubi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/ubi-user.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "sim/sim_formats.h"
#include "sim/sim_os.h"
#include "sim/sim_util.h"

namespace sim {

namespace {

// Volume IDs from here up are internal: vid_valid requires one of the compat values below for
// them, and forbids a compat value for any other.
constexpr uint32_t kInternalVolStart = 0x7FFFEFFF;  // the first internal volume: the layout volume
// The compat values an internal volume's VID header may carry; scan_peb's switch decides what each
// one does to the attach.
constexpr uint8_t kCompatDelete = 1, kCompatRo = 2, kCompatPreserve = 4, kCompatReject = 5;
// An erase counter above this fails read_ec's validation.
constexpr uint64_t kMaxEraseCounter = 0x7FFFFFFF;
// Two blocks hold the volume table's copies; reserve() sets one block aside for wear-levelling,
// one for the block map, and 20 per 1024 of the chip for bad-block handling.
constexpr int kLayoutEbs = 2, kWlReserved = 1, kEbaReserved = 1, kBebPer1024 = 20;
// UBI device numbers run from 0 to 31.
constexpr int kMaxDevices = 32;

// The headers and the record as the scan reads them.
struct Ec {
    uint8_t version = 0;
    uint64_t erase_count = 0;
    uint32_t vid_hdr_offset = 0, data_offset = 0, image_seq = 0;
};
struct Vid {
    uint8_t version = 0, vol_type = 0, copy_flag = 0, compat = 0;
    uint32_t vol_id = 0, lnum = 0, data_size = 0, used_ebs = 0, data_pad = 0, data_crc = 0;
    uint64_t sqnum = 0;
};
struct Record {
    uint32_t reserved_pebs = 0, data_pad = 0;
    uint8_t vol_type = 0;
};

int table_records(uint32_t leb_size) { return int(fmt::table_records(leb_size)); }

// Zero is not a power of 2: n - 1 would wrap, and the n test rejects it first.
bool power_of_2(uint32_t n) { return n && !(n & (n - 1)); }
// Rounds up to a multiple: align_up(64, 512) is 512, align_up(1024, 512) stays 1024.
uint32_t align_up(uint32_t n, uint32_t to) { return (n + to - 1) / to * to; }

// The attach's view of one logical block found in the scan.
struct FoundLeb {
    uint32_t pnum = 0;
    uint64_t sqnum = 0;
};

struct FoundVolume {
    uint32_t vol_id = 0;
    uint8_t vol_type = 0;
    uint32_t used_ebs = 0, data_pad = 0;
    // Keyed by logical block number; the map is ordered, so its last entry is the highest LEB
    // found.
    std::map<uint32_t, FoundLeb> lebs;
};

// One attach of one partition. Its phases fill shared members (offsets, block counts, found
// volumes, free blocks) that later phases read, and write what they learn into the caller's
// result.
class Scan {
public:
    Scan(const UbiFlashView &flash, int ubi_num, UbiAttachResult &r) : f_(flash), num_(ubi_num), r_(r) {}

    // The order is required: io_init sets the offsets every read uses, late_analysis sets the
    // good-block count that the table check compares against, and init_volumes sets the free count
    // that reserve() spends. The first error stops the rest.
    int run(uint32_t vid_hdr_offset) {
        int err = io_init(vid_hdr_offset);
        if (!err) err = scan_all();
        if (!err) err = late_analysis();
        if (!err) err = read_volume_table();
        if (!err) err = reserve();
        return err;
    }

private:
    // Each line gets the prefix "ubiN" plus the kind, so " error" gives "ubi0 error: ..."; text
    // past 255 characters is cut.
    void msg(const char *kind, const char *format, ...) __attribute__((format(printf, 3, 4))) {
        char text[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        char line[300];
        snprintf(line, sizeof line, "ubi%d%s: %s", num_, kind, text);
        r_.log.push_back(line);
    }
    int error(int err, const char *text) {
        msg(" error", "%s", text);
        return err;
    }

    // With 2048-byte pages and 512-byte subpages, and a header under 512 bytes, vid_ becomes 512
    // and leb_start_ 2048, so a 128 KiB block gives a 126 KiB LEB. On NOR both units are 1: the
    // VID header follows the EC header directly.
    int io_init(uint32_t vid_hdr_offset) {
        min_io_ = f_.page_size;
        const uint32_t hdrs_min_io = f_.subpage_size;
        if (!power_of_2(min_io_) || !power_of_2(hdrs_min_io)) {
            msg(" error", "min. I/O unit (%u) is not power of 2", min_io_);
            return -EINVAL;
        }
        vid_ = vid_hdr_offset ? vid_hdr_offset : align_up(fmt::kHeader, hdrs_min_io);
        leb_start_ = align_up(vid_ + uint32_t(fmt::kHeader), min_io_);
        // The VID header may not overlap the EC header, and the block must have room for the data
        // start plus a header.
        if (vid_ < fmt::kHeader || uint64_t(leb_start_) + fmt::kHeader > f_.peb_size) {
            msg(" error", "bad VID header (%u) or data offsets (%u)", vid_, leb_start_);
            return -EINVAL;
        }
        leb_size_ = f_.peb_size - leb_start_;
        r_.vid_hdr_offset = vid_;
        r_.data_offset = leb_start_;
        r_.leb_size = leb_size_;
        return 0;
    }

    // Reads bytes of a block; an uncorrectable ECC error is reported in
    // `ecc` and the bytes are used anyway, as the kernel's CRCs decide.
    int read(uint32_t pnum, uint32_t offset, std::vector<uint8_t> &buf, uint32_t len, bool *ecc) {
        // ubi_view's reader returns a negative errno on failure, 1 when it met an uncorrectable
        // page, and 0 otherwise; only the errno stops the scan.
        buf.assign(len, 0xFF);
        int got = f_.read(pnum, offset, buf.data(), len);
        if (got < 0) {
            msg(" error", "error %d while reading %u bytes from PEB %u:%u", got, len, pnum, offset);
            return got;
        }
        if (ecc) *ecc = got == 1;
        return 0;
    }

    enum Hdr { kOk, kFf, kBad };

    // The erase-counter header of a block: the header states, or -EINVAL
    // when a valid header names other offsets or another version.
    int read_ec(uint32_t pnum, Ec *ec, Hdr *state) {
        std::vector<uint8_t> b;
        bool ecc = false;
        if (int err = read(pnum, 0, b, fmt::kHeader, &ecc)) return err;
        if (fmt::all_ff(b.data(), b.size())) return *state = kFf, 0;
        if (fmt::be32(b.data()) != fmt::kEcMagic ||
            fmt::be32(b.data() + 60) != fmt::ubi_crc(b.data(), 60))
            return *state = kBad, 0;
        *state = kOk;
        ec->version = b[4];
        ec->erase_count = fmt::be64(b.data() + 8);
        ec->vid_hdr_offset = fmt::be32(b.data() + 16);
        ec->data_offset = fmt::be32(b.data() + 20);
        ec->image_seq = fmt::be32(b.data() + 24);
        // Only the first check that fails is logged, followed by the general validation message.
        if (ec->version != 1) {
            msg(" error", "node with incompatible UBI version found: this UBI version is 1, image version is %d",
                int(ec->version));
        } else if (ec->vid_hdr_offset != vid_) {
            msg(" error", "bad VID header offset %u, expected %u", ec->vid_hdr_offset, vid_);
        } else if (ec->data_offset != leb_start_) {
            msg(" error", "bad data offset %u, expected %u", ec->data_offset, leb_start_);
        } else if (ec->erase_count > kMaxEraseCounter) {
            msg(" error", "bad erase counter %lld", (long long)ec->erase_count);
        } else {
            return 0;
        }
        msg(" error", "validation failed for PEB %u", pnum);
        return -EINVAL;
    }

    // Casting to int32_t rejects any field with its top bit set. For a static volume with used_ebs
    // 3, LEBs 0 and 1 must hold exactly the usable size and LEB 2 between 1 byte and that size. A
    // dynamic header carries a data size and CRC only when it is a copy.
    bool vid_valid(const Vid &v) {
        const int32_t lnum = int32_t(v.lnum), data_size = int32_t(v.data_size), used_ebs = int32_t(v.used_ebs),
                      data_pad = int32_t(v.data_pad);
        // This may wrap for a large data_pad, but it is used only after data_pad has been checked
        // to be under half a LEB.
        const uint32_t usable = leb_size_ - v.data_pad;
        if (v.copy_flag > 1 || int32_t(v.vol_id) < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0)
            return false;
        if (v.vol_id >= uint32_t(fmt::kMaxVolumes) && v.vol_id < kInternalVolStart) return false;
        if (v.vol_id < kInternalVolStart && v.compat != 0) return false;
        if (v.vol_id >= kInternalVolStart && v.compat != kCompatDelete && v.compat != kCompatRo &&
            v.compat != kCompatPreserve && v.compat != kCompatReject)
            return false;
        if (v.vol_type != fmt::kDynamic && v.vol_type != fmt::kStatic) return false;
        if (v.data_pad >= leb_size_ / 2) return false;
        if (v.data_size > leb_size_) return false;
        if (v.vol_type == fmt::kStatic) {
            if (v.used_ebs == 0 || v.lnum >= v.used_ebs || v.data_size == 0) return false;
            if (v.lnum < v.used_ebs - 1 ? v.data_size != usable : v.data_size > usable) return false;
        } else {
            if (v.copy_flag == 0 && (v.data_crc != 0 || v.data_size != 0)) return false;
            if (v.copy_flag == 1 && v.data_size == 0) return false;
            if (v.used_ebs != 0) return false;
        }
        return true;
    }

    // Read at the VID header offset io_init chose; the outcomes are the same as read_ec's.
    int read_vid(uint32_t pnum, Vid *v, Hdr *state) {
        std::vector<uint8_t> b;
        bool ecc = false;
        if (int err = read(pnum, vid_, b, fmt::kHeader, &ecc)) return err;
        if (fmt::all_ff(b.data(), b.size())) return *state = kFf, 0;
        std::string why;
        if (fmt::be32(b.data()) != fmt::kVidMagic ||
            fmt::be32(b.data() + 60) != fmt::ubi_crc(b.data(), 60))
            return *state = kBad, 0;
        *state = kOk;
        v->version = b[4];
        v->vol_type = b[5];
        v->copy_flag = b[6];
        v->compat = b[7];
        v->vol_id = fmt::be32(b.data() + 8);
        v->lnum = fmt::be32(b.data() + 12);
        v->data_size = fmt::be32(b.data() + 20);
        v->used_ebs = fmt::be32(b.data() + 24);
        v->data_pad = fmt::be32(b.data() + 28);
        v->data_crc = fmt::be32(b.data() + 32);
        v->sqnum = fmt::be64(b.data() + 40);
        // Any other version, or a header vid_valid rejects, fails the whole attach, not just this
        // block.
        if (v->version == 1 && vid_valid(*v)) return 0;
        msg(" error", "bad VID header");
        msg(" error", "validation failed for PEB %u", pnum);
        return -EINVAL;
    }

    int scan_all() {
        for (uint32_t pnum = 0; pnum < f_.peb_count; ++pnum)
            if (int err = scan_peb(pnum)) return err;
        return 0;
    }

    // Sorts one block: bad blocks are counted and not read, an erased EC header counts the block
    // empty without reading its VID header, and the rest go to a volume or are set aside.
    int scan_peb(uint32_t pnum) {
        if (f_.is_bad && f_.is_bad(pnum)) {
            ++bad_;
            return 0;
        }
        Ec ec;
        Hdr ec_state = kFf;
        if (int err = read_ec(pnum, &ec, &ec_state)) return err;
        if (ec_state == kFf) {
            ++empty_;
            return 0;
        }
        if (ec_state == kOk) {
            // The first nonzero image sequence number fixes the expected one; a header with zero
            // is accepted with any.
            if (!image_seq_) image_seq_ = ec.image_seq;
            if (ec.image_seq && image_seq_ != ec.image_seq) {
                msg(" error", "bad image sequence number %d in PEB %u, expected %d", int(ec.image_seq), pnum,
                    int(image_seq_));
                return -EINVAL;
            }
        }
        Vid v;
        Hdr vid_state = kFf;
        if (int err = read_vid(pnum, &v, &vid_state)) return err;
        if (vid_state == kFf) return 0;  // free (or, under a damaged EC header, to be erased)
        if (vid_state == kBad) {
            if (ec_state == kBad) return 0;  // both headers damaged: an interrupted erasure, erased later
            // A damaged VID header over data that is not erased: the kernel
            // keeps the block aside for somebody to look at.
            std::vector<uint8_t> data;
            // The whole LEB is read to tell an interrupted write from corruption; a read error
            // here ends the attach.
            if (int err = read(pnum, leb_start_, data, leb_size_, nullptr)) return err;
            if (!fmt::all_ff(data.data(), data.size())) {
                msg(" warning", "PEB %u contains corrupted VID header, and the data does not contain all 0xFF",
                    pnum);
                ++corrupted_;
            }
            return 0;
        }
        // Only internal IDs pass vid_valid above the volume limit. Delete and preserve leave the
        // block out of every volume, read-only keeps it and adds it below, and any other compat
        // value, reject among them, fails the attach.
        if (v.vol_id > uint32_t(fmt::kMaxVolumes) && v.vol_id != fmt::kLayoutVolume) {
            switch (v.compat) {
            case kCompatDelete:
                // Only a message: the scan never writes, so nothing is removed.
                msg("", "\"delete\" compatible internal volume %u:%u found, will remove it", v.vol_id, v.lnum);
                return 0;
            case kCompatRo:
                msg("", "read-only compatible internal volume %u:%u found, switch to read-only mode", v.vol_id,
                    v.lnum);
                break;
            case kCompatPreserve:
                msg("", "\"preserve\" compatible internal volume %u:%u found", v.vol_id, v.lnum);
                return 0;
            default:
                msg(" error", "incompatible internal volume %u:%u found", v.vol_id, v.lnum);
                return -EINVAL;
            }
        }
        if (ec_state == kBad) msg(" warning", "valid VID header but corrupted EC header at PEB %u", pnum);
        return add_to_volume(pnum, v);
    }

    // Whether the copy a block holds of its logical block has the data CRC
    // its header gives (a copy made by wear-levelling, cut by power).
    bool copy_intact(uint32_t pnum, const Vid &v) {
        std::vector<uint8_t> data;
        bool ecc = false;
        if (read(pnum, leb_start_, data, v.data_size, &ecc) != 0 || ecc) return false;
        return fmt::ubi_crc(data.data(), data.size()) == v.data_crc;
    }

    // The first block found of a volume fixes its type, used_ebs and data_pad; each later block
    // must agree or the attach fails.
    int add_to_volume(uint32_t pnum, const Vid &v) {
        auto found = vols_.find(v.vol_id);
        if (found == vols_.end()) {
            FoundVolume fv;
            fv.vol_id = v.vol_id;
            fv.vol_type = v.vol_type;
            fv.used_ebs = v.used_ebs;
            fv.data_pad = v.data_pad;
            found = vols_.emplace(v.vol_id, fv).first;
        } else {
            FoundVolume &fv = found->second;
            const char *what = v.vol_type != fv.vol_type   ? "inconsistent vol_type"
                               : v.used_ebs != fv.used_ebs ? "inconsistent used_ebs"
                               : v.data_pad != fv.data_pad ? "inconsistent data_pad"
                                                           : nullptr;
            if (what) {
                msg(" error", "%s", what);
                msg(" error", "inconsistent VID header at PEB %u", pnum);
                return -EINVAL;
            }
        }
        FoundVolume &fv = found->second;
        auto leb = fv.lebs.find(v.lnum);
        if (leb == fv.lebs.end()) {
            fv.lebs[v.lnum] = FoundLeb{pnum, v.sqnum};
            return 0;
        }
        // Two blocks claim one logical block: the newer wins, unless it is
        // a copy whose data did not survive.
        if (leb->second.sqnum == v.sqnum && v.sqnum != 0) {
            msg(" error", "two LEBs with same sequence number %llu", (unsigned long long)v.sqnum);
            return -EINVAL;
        }
        // Old copy at PEB 5 with sqnum 10, new at PEB 9 with sqnum 12: PEB 9 wins, unless it is a
        // copy whose CRC fails, when PEB 5 stays. A lower sqnum found later is ignored.
        const bool newer = v.sqnum > leb->second.sqnum;
        if (newer && (!v.copy_flag || copy_intact(pnum, v))) leb->second = FoundLeb{pnum, v.sqnum};
        return 0;
    }

    // The corruption limit is 5% of the good blocks, or 8 when there are fewer than 20: with 1000
    // good blocks, 50 corrupted ones make the attach refuse.
    int late_analysis() {
        const uint32_t pebs = f_.peb_count - bad_;
        const uint32_t max_corr = pebs / 20 ? pebs / 20 : 8;
        r_.bad_pebs = bad_;
        r_.good_pebs = pebs;
        r_.corrupted_pebs = corrupted_;
        r_.image_seq = image_seq_;
        if (corrupted_) {
            msg(" warning", "%u PEBs are corrupted and preserved", corrupted_);
            if (corrupted_ >= max_corr) {
                msg(" error", "too many corrupted PEBs, refusing");
                return -EINVAL;
            }
        }
        // Empty only when every good block had an erased EC header; one block with any header,
        // even a damaged one, prevents it.
        if (empty_ == pebs) {
            msg("", "empty MTD device detected");
            r_.empty = true;
        }
        return 0;
    }

    // One copy of the volume table: 0 good, 1 a record's CRC does not hold
    // (the copy is damaged), -EINVAL a record that holds its CRC but says
    // something impossible.
    int vtbl_check(const std::vector<uint8_t> &table, int slots) {
        // Built once: a zeroed record with its CRC in place, the only form a free slot may take.
        static const std::vector<uint8_t> empty_record = [] {
            std::vector<uint8_t> r(fmt::kRecord, 0);
            fmt::put32(r.data() + 168, fmt::ubi_crc(r.data(), 168));
            return r;
        }();
        for (int i = 0; i < slots; ++i) {
            const uint8_t *rec = table.data() + size_t(i) * fmt::kRecord;
            const uint32_t crc = fmt::ubi_crc(rec, 168);
            if (fmt::be32(rec + 168) != crc) {
                msg(" warning", "bad CRC at record %d: %#08x, not %#08x", i, crc, fmt::be32(rec + 168));
                return 1;
            }
            const int32_t reserved = int32_t(fmt::be32(rec)), alignment = int32_t(fmt::be32(rec + 4)),
                          data_pad = int32_t(fmt::be32(rec + 8));
            const uint8_t vol_type = rec[12], upd_marker = rec[13];
            const int name_len = rec[14] << 8 | rec[15];
            int err = 0;
            if (reserved == 0) {
                if (memcmp(rec, empty_record.data(), fmt::kRecord) != 0) err = 2;
            } else if (reserved < 0 || alignment < 0 || data_pad < 0) {
                err = 3;
            } else if (uint32_t(alignment) > leb_size_ || alignment == 0) {
                err = 4;
            } else if (alignment != 1 && (uint32_t(alignment) & (min_io_ - 1))) {
                err = 5;
            } else if (uint32_t(data_pad) != leb_size_ % uint32_t(alignment)) {
                msg(" error", "bad data_pad, has to be %u", leb_size_ % uint32_t(alignment));
                err = 6;
            } else if (vol_type != fmt::kDynamic && vol_type != fmt::kStatic) {
                err = 7;
            } else if (upd_marker > 1) {
                err = 8;
            } else if (uint32_t(reserved) > r_.good_pebs) {
                msg(" error", "too large reserved_pebs %d, good PEBs %u", reserved, r_.good_pebs);
                err = 9;
            } else if (name_len > 127) {
                err = 10;
            } else if (rec[16] == '\0') {
                err = 11;
            } else if (size_t(name_len) != strnlen(reinterpret_cast<const char *>(rec + 16), size_t(name_len) + 1)) {
                msg(" error", "bad name_len %d", name_len);
                err = 12;
            }
            if (err) {
                msg(" error", "volume table check failed: record %d, error %d", i, err);
                return -EINVAL;
            }
        }
        // Compares every pair of records; records with an empty name are not compared.
        for (int i = 0; i < slots; ++i)
            for (int j = i + 1; j < slots; ++j) {
                const uint8_t *a = table.data() + size_t(i) * fmt::kRecord;
                const uint8_t *b = table.data() + size_t(j) * fmt::kRecord;
                const int la = a[14] << 8 | a[15], lb = b[14] << 8 | b[15];
                if (la > 0 && la == lb && memcmp(a + 16, b + 16, size_t(la)) == 0) {
                    msg(" error", "volumes %d and %d have the same name \"%.*s\"", i, j, la, a + 16);
                    return -EINVAL;
                }
            }
        return 0;
    }

    int read_volume_table() {
        // The record count follows from the LEB size, and the bytes read are rounded up to whole
        // pages.
        const int slots = table_records(leb_size_);
        const uint32_t vtbl_size = align_up(uint32_t(slots) * uint32_t(fmt::kRecord), min_io_);
        auto layout = vols_.find(fmt::kLayoutVolume);
        if (layout == vols_.end()) {
            // An erased partition attaches with no volumes.
            if (r_.empty) return init_volumes({}, 0);  // the kernel formats an erased partition: no volumes yet
            msg(" error", "the layout volume was not found");
            return -EINVAL;
        }
        if (layout->second.lebs.size() > size_t(kLayoutEbs)) {
            msg(" error", "too many LEBs (%zu) in layout volume", layout->second.lebs.size());
            return -EINVAL;
        }
        // A copy that is missing reads as zeros, which no record's CRC fits.
        std::vector<uint8_t> copy[kLayoutEbs];
        bool damaged[kLayoutEbs] = {false, false};
        for (auto &c : copy) c.assign(vtbl_size, 0);
        for (const auto &leb : layout->second.lebs) {
            if (leb.first >= uint32_t(kLayoutEbs)) {
                msg(" error", "bad attaching information about the layout volume, LEB %u", leb.first);
                return -EINVAL;
            }
            bool ecc = false;
            if (int err = read(leb.second.pnum, leb_start_, copy[leb.first], vtbl_size, &ecc)) return err;
            damaged[leb.first] = ecc;
        }
        // Copy 0 is used when it is read without ECC error and checks out; copy 1 is checked only
        // otherwise. A record that is impossible in either copy fails the attach at once, while a
        // differing copy 1 only warns.
        int check0 = damaged[0] ? 1 : vtbl_check(copy[0], slots);
        if (check0 < 0) return check0;
        const std::vector<uint8_t> *table = &copy[0];
        if (check0 == 0) {
            if (damaged[1] || copy[1] != copy[0]) msg(" warning", "volume table copy #2 is corrupted");
        } else {
            int check1 = damaged[1] ? 1 : vtbl_check(copy[1], slots);
            if (check1 < 0) return check1;
            if (check1) {
                msg(" error", "both volume tables are corrupted");
                return -EINVAL;
            }
            msg(" warning", "volume table copy #1 is corrupted");
            table = &copy[1];
        }
        return init_volumes(*table, slots);
    }

    // Free blocks start as the good ones less the corrupted ones and the two table blocks, and
    // each used record takes its reservation: 1000 good, volumes of 300 and 500, leave 198.
    int init_volumes(const std::vector<uint8_t> &table, int slots) {
        avail_ = int64_t(r_.good_pebs) - corrupted_ - kLayoutEbs;
        int autoresize = -1;
        for (int i = 0; i < slots; ++i) {
            // The table passed its check: every record is sound.
            const uint8_t *r = table.data() + size_t(i) * fmt::kRecord;
            Record rec;
            rec.reserved_pebs = fmt::be32(r);
            rec.data_pad = fmt::be32(r + 8);
            rec.vol_type = r[12];
            // A free slot: no volume.
            if (rec.reserved_pebs == 0) continue;
            UbiVolumeInfo vol;
            vol.id = uint32_t(i);
            vol.name.assign(reinterpret_cast<const char *>(r + 16), size_t(r[14] << 8 | r[15]));
            vol.type = rec.vol_type;
            vol.reserved_pebs = rec.reserved_pebs;
            // The flags byte of the record; at most one volume may carry the auto-resize flag.
            vol.autoresize = r[144] & fmt::kAutoResize;
            if (vol.autoresize) {
                if (autoresize != -1) {
                    msg(" error", "more than one auto-resize volume (%d and %d)", autoresize, i);
                    return -EINVAL;
                }
                autoresize = i;
            }
            avail_ -= rec.reserved_pebs;
            auto found = vols_.find(uint32_t(i));
            if (found != vols_.end()) {
                const FoundVolume &fv = found->second;
                vol.lebs_found = uint32_t(fv.lebs.size());
                const uint32_t highest = fv.lebs.empty() ? 0 : fv.lebs.rbegin()->first;
                // A volume's found blocks must fit its record: LEB 10 found in a volume that
                // reserves 10 gives error 1, since LEBs run from 0 to 9.
                int err = highest >= rec.reserved_pebs                   ? 1
                          : fv.lebs.size() > rec.reserved_pebs          ? 2
                          : fv.vol_type != rec.vol_type                  ? 3
                          : fv.used_ebs > rec.reserved_pebs             ? 4
                          : fv.data_pad != rec.data_pad                  ? 5
                                                                         : 0;
                if (err) {
                    msg(" error", "bad attaching information, error %d (volume %d)", err, i);
                    return -EINVAL;
                }
                // Missing LEBs of a static volume are only reported; the attach goes on.
                if (rec.vol_type == fmt::kStatic && fv.lebs.size() != fv.used_ebs)
                    msg(" warning", "static volume %d misses %u LEBs - corrupted", i,
                        uint32_t(fv.used_ebs - fv.lebs.size()));
            }
            r_.volumes.push_back(vol);
        }
        if (avail_ < 0) {
            // Printed as the blocks needed: good blocks less a negative free count is the sum of
            // all claims.
            msg(" error", "not enough PEBs, required %lld, available %u", (long long)(r_.good_pebs - avail_),
                r_.good_pebs);
            if (corrupted_) msg(" error", "%u PEBs are corrupted and not used", corrupted_);
            return -ENOSPC;
        }
        // A data volume found on flash must have a slot in the table, even if that slot is free.
        for (const auto &fv : vols_)
            if (fv.first < kInternalVolStart && fv.first >= uint32_t(slots)) {
                msg(" error", "too large volume ID %u found", fv.first);
                return -EINVAL;
            }
        autoresize_ = autoresize;
        return 0;
    }

    // The blocks wear-levelling and the block map keep for themselves, and
    // those set aside for blocks that go bad; what is left goes to an
    // auto-resize volume.
    int reserve() {
        for (int need : {kWlReserved, kEbaReserved}) {
            if (avail_ < need) {
                msg(" error", "no enough physical eraseblocks (%lld, need %d)", (long long)avail_, need);
                return -ENOSPC;
            }
            avail_ -= need;
        }
        // Counted over the whole chip, not this partition; ubi_view sums every partition of the
        // same flash type.
        const uint32_t chip = f_.device_pebs ? f_.device_pebs : f_.peb_count;
        // Blocks already bad use up the reserve; it never goes below zero.
        const int64_t level = (int64_t(chip) * kBebPer1024 + 1023) / 1024 - bad_;
        int64_t beb = level > 0 ? level : 0;
        // A shortfall only warns: the reserve takes whatever is left.
        if (avail_ < beb) {
            msg(" warning", "cannot reserve enough PEBs for bad PEB handling, reserved %lld, need %lld",
                (long long)avail_, (long long)beb);
            beb = avail_;
        }
        avail_ -= beb;
        for (auto &vol : r_.volumes)
            if (int(vol.id) == autoresize_) vol.reserved_pebs += uint32_t(avail_), avail_ = 0;
        r_.avail_pebs = uint32_t(avail_);
        return 0;
    }

    // References: the flash view and the result must outlive the scan.
    const UbiFlashView &f_;
    int num_;
    UbiAttachResult &r_;
    uint32_t min_io_ = 0, vid_ = 0, leb_start_ = 0, leb_size_ = 0;
    uint32_t bad_ = 0, empty_ = 0, corrupted_ = 0, image_seq_ = 0;
    int64_t avail_ = 0;
    int autoresize_ = -1;
    std::map<uint32_t, FoundVolume> vols_;
};

}  // namespace

// The error comes back as a positive errno; on failure the volume list is cleared, while the log
// and counts stay for the caller to report.
UbiAttachResult ubi_attach_scan(const UbiFlashView &flash, int ubi_num, uint32_t vid_hdr_offset) {
    UbiAttachResult r;
    Scan scan(flash, ubi_num, r);
    const int err = scan.run(vid_hdr_offset);
    r.error = err < 0 ? -err : 0;
    if (r.error) r.volumes.clear();
    return r;
}

}  // namespace sim

// ---- the simulated recorder's UBI ------------------------------------------

namespace sim {

namespace {

// A path that already exists counts as success.
bool make_dir(const std::string &path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// A sysfs file as one line. Runs of one board may start beside each other:
// a file that already says it is left alone, any other is replaced whole,
// so a reader never sees it half written.
void write_text(const std::string &path, const std::string &text) {
    // The temporary name carries the process ID, so two runs writing the same file do not write
    // into one temporary.
    const std::string line = text + "\n";
    std::ifstream in(path);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.is_open() && old == line) return;
    const std::string temp = path + ".new" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << line;
    }
    ::rename(temp.c_str(), path.c_str());
}

// Depth-first: a directory's entries go before the directory itself; a path that cannot be listed
// is just removed.
void remove_tree(const std::string &path) {
    std::vector<std::string> names;
    if (platform::read_directory(path.c_str(), &names) == 0)
        for (const auto &n : names)
            if (n != "." && n != "..") remove_tree(path + "/" + n);
    ::remove(path.c_str());
}

}  // namespace

// UBI is present unless the board sets UBI to 0.
bool SimOs::ubi_present() const { return conf_.get_long("UBI", 1) != 0; }

// NOR writes single bytes. On NAND, NAND_SUBPAGE wins, then hardware ECC forces whole pages, else
// subpages cap at 512: a 2048-byte page gives 512, a 256-byte page stays 256.
uint32_t SimOs::subpage_size(const Mtd &m) const {
    if (!m.part.nand) return 1;
    const uint32_t page = conf_.nand_page();
    if (conf_.has("NAND_SUBPAGE")) return uint32_t(conf_.get_long("NAND_SUBPAGE", long(page)));
    // A hardware-ECC controller computes its code over whole pages, so a
    // page takes one program only: headers get a page each.
    if (conf_.nand_hw_ecc()) return page;
    return page < 512 ? page : 512;
}

std::string SimOs::sys_path(const std::string &rel) const { return dir_ + "/root/sys/" + rel; }

// /sys/class/mtd as the kernel shows it, and /sys/class/ubi with the UBI
// devices this board has attached: those of earlier runs (kept in the tree
// as on a recorder that was not rebooted) and those UBI_ATTACHED names.
void SimOs::ubi_setup() {
    make_dir(dir_ + "/root");
    make_dir(sys_path(""));
    make_dir(sys_path("class"));
    make_dir(sys_path("class/mtd"));
    for (size_t i = 0; i < mtd_.size(); ++i) {
        const Mtd &m = mtd_[i];
        const std::string d = sys_path("class/mtd/mtd" + std::to_string(i));
        make_dir(d);
        write_text(d + "/name", m.part.name);
        write_text(d + "/type", m.part.nand ? "nand" : "nor");
        write_text(d + "/size", std::to_string(m.part.size));
        write_text(d + "/erasesize", std::to_string(m.part.erasesize));
        write_text(d + "/writesize", std::to_string(m.part.nand ? conf_.nand_page() : 1));
        write_text(d + "/subpagesize", std::to_string(subpage_size(m)));
        write_text(d + "/oobsize", std::to_string(m.part.nand ? conf_.nand_oob() : 0));
    }
    const std::string ubi = sys_path("class/ubi");
    if (!ubi_present()) {
        remove_tree(ubi);
        return;
    }
    make_dir(ubi);
    write_text(ubi + "/version", "1");
    std::vector<std::string> names;
    platform::read_directory(ubi.c_str(), &names);
    for (const auto &n : names) {
        int num = -1;
        char rest = 0;
        if (sscanf(n.c_str(), "ubi%d%c", &num, &rest) != 1) continue;
        std::ifstream in(ubi + "/" + n + "/mtd_num");
        int mtd = -1;
        if (in >> mtd) ubi_devices_[num] = mtd;
    }
    // Each device UBI_ATTACHED names is attached with an automatic number unless some UBI device
    // already holds it; items that do not parse or name no device are skipped.
    for (const auto &item : split(conf_.get("UBI_ATTACHED"), ',')) {
        std::string rest;
        const int n = parse_device_item(trim(item), &rest);
        if (n < 0 || n >= int(mtd_.size())) continue;
        bool attached = false;
        for (const auto &d : ubi_devices_) attached |= d.second == n;
        if (!attached) ubi_attach(n, -1, 0, nullptr);
    }
}

// The view holds references to this MTD entry and reads through mtd_read, so fault settings, bad
// blocks and ECC counting apply as for the program's own reads.
UbiFlashView SimOs::ubi_view(int index) {
    Mtd &m = mtd_[index];
    UbiFlashView f;
    f.peb_size = m.part.erasesize;
    f.peb_count = m.part.size / m.part.erasesize;
    f.page_size = m.part.nand ? conf_.nand_page() : 1;
    f.subpage_size = subpage_size(m);
    for (const Mtd &other : mtd_)
        if (other.part.nand == m.part.nand) f.device_pebs += other.part.size / m.part.erasesize;
    f.is_bad = [this, &m](uint32_t peb) { return m.part.nand && block_is_bad(m, peb); };
    f.read = [this, &m](uint32_t peb, uint32_t offset, uint8_t *buf, uint32_t len) {
        // An uncorrectable page is detected by the failure counter changing during this read.
        const uint32_t failed = m.ecc_failed;
        const ssize_t got = mtd_read(m, buf, len, off_t(peb) * m.part.erasesize + offset);
        if (got < 0) return -errno;
        if (size_t(got) != len) return -EIO;
        return m.ecc_failed != failed ? 1 : 0;
    };
    return f;
}

// An MTD device may be attached once. An automatic number takes the lowest free one, and ENFILE
// follows when all 32 are taken. The scan's messages go to kernel.log; a success records the
// device and writes its sysfs files.
int SimOs::ubi_attach(int mtd, int ubi_num, uint32_t vid_hdr_offset, int *attached_as) {
    std::ofstream log(dir_ + "/kernel.log", std::ios::app);
    for (const auto &d : ubi_devices_)
        if (d.second == mtd) {
            log << "ubi: mtd" << mtd << " is already attached to ubi" << d.first << "\n";
            return fail(EEXIST);
        }
    if (ubi_num == UBI_DEV_NUM_AUTO) {
        for (ubi_num = 0; ubi_num < kMaxDevices && ubi_devices_.count(ubi_num); ++ubi_num) {
        }
        if (ubi_num == kMaxDevices) return fail(ENFILE);
    } else if (ubi_num < 0 || ubi_num >= kMaxDevices) {
        return fail(EINVAL);
    } else if (ubi_devices_.count(ubi_num)) {
        log << "ubi: ubi" << ubi_num << " already exists\n";
        return fail(EEXIST);
    }
    log << "ubi" << ubi_num << ": attaching mtd" << mtd << "\n";
    const UbiAttachResult r = ubi_attach_scan(ubi_view(mtd), ubi_num, vid_hdr_offset);
    for (const auto &line : r.log) log << line << "\n";
    if (r.error) {
        log << "ubi" << ubi_num << " error: ubi_attach_mtd_dev: failed to attach mtd" << mtd << ", error "
            << -r.error << "\n";
        return fail(r.error);
    }
    const Mtd &m = mtd_[mtd];
    // The size is given in whole MiB, rounded down.
    log << "ubi" << ubi_num << ": attached mtd" << mtd << " (name \"" << m.part.name << "\", size "
        << m.part.size / (1024 * 1024) << " MiB)\n";
    ubi_devices_[ubi_num] = mtd;
    const std::string dev = sys_path("class/ubi/ubi" + std::to_string(ubi_num));
    make_dir(dev);
    write_text(dev + "/mtd_num", std::to_string(mtd));
    write_text(dev + "/total_eraseblocks", std::to_string(r.good_pebs));
    write_text(dev + "/avail_eraseblocks", std::to_string(r.avail_pebs));
    write_text(dev + "/eraseblock_size", std::to_string(r.leb_size));
    write_text(dev + "/min_io_size", std::to_string(m.part.nand ? conf_.nand_page() : 1));
    write_text(dev + "/bad_peb_count", std::to_string(r.bad_pebs));
    write_text(dev + "/volumes_count", std::to_string(r.volumes.size()));
    for (const auto &v : r.volumes) {
        // Volume directories sit beside the device's, named ubiN_ID.
        const std::string vol = dev + "_" + std::to_string(v.id);
        make_dir(vol);
        write_text(vol + "/name", v.name);
        write_text(vol + "/type", v.type == fmt::kStatic ? "static" : "dynamic");
        write_text(vol + "/reserved_ebs", std::to_string(v.reserved_pebs));
        write_text(vol + "/usable_eb_size", std::to_string(r.leb_size));
        write_text(vol + "/corrupted", "0");
    }
    if (attached_as) *attached_as = ubi_num;
    return 0;
}

// Busy when UBI_DETACH_FAIL is set or UBI_ATTACHED names this device's MTD; otherwise the device's
// directory and its volumes' are removed and the number freed.
int SimOs::ubi_detach(int ubi_num) {
    auto it = ubi_devices_.find(ubi_num);
    if (ubi_num < 0 || ubi_num >= kMaxDevices || it == ubi_devices_.end()) return fail(EINVAL);
    // The running system's root is mounted from a device UBI_ATTACHED names;
    // UBI_DETACH_FAIL plays a volume somebody holds open.
    bool busy = conf_.get_long("UBI_DETACH_FAIL", 0) != 0;
    for (const auto &item : split(conf_.get("UBI_ATTACHED"), ',')) {
        std::string rest;
        busy |= parse_device_item(trim(item), &rest) == it->second;
    }
    std::ofstream log(dir_ + "/kernel.log", std::ios::app);
    if (busy) {
        log << "ubi" << ubi_num << " error: ubi_detach_mtd_dev: ubi" << ubi_num << " is busy\n";
        return fail(EBUSY);
    }
    std::vector<std::string> names;
    const std::string ubi = sys_path("class/ubi");
    const std::string prefix = "ubi" + std::to_string(ubi_num);
    platform::read_directory(ubi.c_str(), &names);
    for (const auto &n : names)
        if (n == prefix || n.compare(0, prefix.size() + 1, prefix + "_") == 0) remove_tree(ubi + "/" + n);
    log << "ubi" << ubi_num << ": detaching mtd" << it->second << "\n";
    ubi_devices_.erase(it);
    return 0;
}

int SimOs::ubi_ioctl(unsigned long request, void *arg) {
    if (!arg) return fail(EFAULT);
    if (request == UBI_IOCATT) {
        ubi_attach_req req;
        memcpy(&req, arg, sizeof req);
        // The MTD device must exist and be open on the host.
        if (req.mtd_num < 0 || req.mtd_num >= int(mtd_.size()) || mtd_[size_t(req.mtd_num)].host_fd < 0)
            return fail(ENODEV);
        // max_beb_per1024 must lie between 0 and 768; a negative VID header offset is refused.
        if (req.vid_hdr_offset < 0 || req.max_beb_per1024 < 0 || req.max_beb_per1024 > 768) return fail(EINVAL);
        int num = -1;
        if (ubi_attach(req.mtd_num, req.ubi_num, uint32_t(req.vid_hdr_offset), &num) != 0) return -1;
        memcpy(arg, &num, sizeof(int32_t));  // the kernel hands the device number back in ubi_num
        return 0;
    }
    if (request == UBI_IOCDET) {
        int32_t num;
        memcpy(&num, arg, sizeof num);
        return ubi_detach(num);
    }
    // Any other request is not a UBI control request.
    return fail(ENOTTY);
}

}  // namespace sim
