// The simulated recorder's MTD flash: SPI NOR and raw NAND partitions with
// the semantics of flash (erase to ones, programming only clears bits, whole
// NAND pages), the driver's answers to the MTD requests, bad blocks that
// persist, the configured faults, and the power cut that tears the flash
// operation it hits. With NAND_HW_ECC the NAND controller computes each
// page's ECC in hardware, and the ECC of an all-0xFF page is not all 0xFF:
// programming an empty page leaves it programmed, and a page programmed a
// second time without an erase holds ECC bytes that match nothing.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>

#include "sim/sim_os.h"
#include "sim/sim_util.h"

namespace sim {

namespace {

// A page's ECC bytes in the spare area: erased (as the erase left them),
// written by one program, or spoiled by a second program over the first.
constexpr uint8_t kSpareErased = 0xFF, kSpareProgrammed = 0x00, kSpareMismatch = 0x01;

bool all_ones(const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0xFF) return false;
    return true;
}

}  // namespace

void SimOs::load_flash_faults() {
    std::string rest;
    for (const auto &item : split(conf_.get("BAD_BLOCKS"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].bad.insert(uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    std::ifstream marked(dir_ + "/flash/badblocks");
    std::string line;
    while (std::getline(marked, line)) {
        int n = parse_device_item(trim(line), &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].bad.insert(uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    for (const auto &item : split(conf_.get("WEAK_PAGES"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].weak_pages.insert(uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    for (const auto &item : split(conf_.get("WORN_PAGES"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].worn_pages.insert(uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    for (const auto &item : split(conf_.get("STUCK_BITS"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].stuck_bytes.insert(uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    for (const auto &item : split(conf_.get("ERASE_FAIL"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size()))
            mtd_[n].erase_fail.insert(rest.empty() ? kAllBlocks : uint32_t(strtoul(rest.c_str(), nullptr, 0)));
    }
    for (const auto &item : split(conf_.get("IO_ERROR"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n < 0 || n >= int(mtd_.size())) continue;
        if (rest.empty() || rest == "read") mtd_[n].read_error = true;
        if (rest.empty() || rest == "write") mtd_[n].write_error = true;
    }
    for (const char *key : {"ECC_CORRECTED", "ECC_FAILED"})
        for (const auto &item : split(conf_.get(key), ',')) {
            int n = parse_device_item(item, &rest);
            if (n < 0 || n >= int(mtd_.size()) || !mtd_[n].part.nand) continue;
            const uint32_t page = conf_.nand_page();
            const size_t colon = rest.find(':');
            const uint32_t at = uint32_t(strtoul(rest.substr(0, colon).c_str(), nullptr, 0)) / page * page;
            auto &pages = key[4] == 'C' ? mtd_[n].flip_pages : mtd_[n].failing_pages;
            pages[at] = colon == std::string::npos ? 0 : uint32_t(strtoul(rest.c_str() + colon + 1, nullptr, 0));
        }
    for (const auto &item : split(conf_.get("TYPE_OVERRIDE"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].type_override = atoi(rest.c_str());
    }
    for (const auto &name : split(conf_.get("PROC_MTD_HIDE"), ','))
        for (auto &m : mtd_)
            if (m.part.name == name) m.hidden = true;
    if (conf_.nand_hw_ecc())
        for (int n = 0; n < int(mtd_.size()); ++n)
            if (mtd_[n].part.nand) load_spare_state(n);
}

void SimOs::load_spare_state(int index) {
    Mtd &m = mtd_[index];
    m.spare.assign(m.part.size / conf_.nand_page(), kSpareErased);
    const std::string path = dir_ + "/flash/mtd" + std::to_string(index) + ".ecc";
    m.spare_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m.spare_fd < 0) return;
    // A board that had no such file yet (or a larger partition since) has
    // erased spare areas where the file says nothing.
    ssize_t got = ::pread(m.spare_fd, m.spare.data(), m.spare.size(), 0);
    size_t known = got > 0 ? size_t(got) : 0;
    if (known < m.spare.size()) {
        std::fill(m.spare.begin() + ptrdiff_t(known), m.spare.end(), kSpareErased);
        ssize_t put = ::pwrite(m.spare_fd, m.spare.data() + known, m.spare.size() - known, off_t(known));
        (void)put;
    }
}

void SimOs::set_spare(Mtd &m, uint32_t page, uint8_t state) {
    if (page >= m.spare.size() || m.spare[page] == state) return;
    m.spare[page] = state;
    ssize_t put = ::pwrite(m.spare_fd, &state, 1, off_t(page));
    (void)put;
}

// Called before a page is programmed: a page that is erased in its data and
// its spare area gets ECC bytes that match what is programmed; any other
// page (data on it, or ECC bytes from an earlier program, even of 0xFF) ends
// with ECC bytes that are the AND of two codes and match neither.
void SimOs::program_spare(Mtd &m, off_t page_start) {
    const uint32_t page = conf_.nand_page(), index = uint32_t(page_start / page);
    if (index >= m.spare.size()) return;
    std::vector<uint8_t> old(page);
    const bool was_empty = m.spare[index] == kSpareErased &&
                           ::pread(m.host_fd, old.data(), page, page_start) == ssize_t(page) &&
                           all_ones(old.data(), page);
    set_spare(m, index, was_empty ? kSpareProgrammed : kSpareMismatch);
}

// The controller cannot correct a page whose ECC bytes match nothing. The
// kernel's MTD character device still hands on the page's data and counts
// the failure in the ECC statistics (ECCGETSTATS); readers inside the
// kernel (UBI, UBIFS) get EBADMSG.
void SimOs::count_ecc_failures(Mtd &m, off_t offset, size_t count) {
    const uint32_t page = conf_.nand_page();
    for (uint64_t p = uint64_t(offset) / page; p < (uint64_t(offset) + count + page - 1) / page; ++p)
        if (p < m.spare.size() && m.spare[p] == kSpareMismatch) ++m.ecc_failed;
}

// One corrected bit (ECC_CORRECTED) or one failed step (ECC_FAILED) for
// every read of a listed page; with a limit, only while the page holds one
// of its first `limit` programs of this run. A page read whole and erased
// holds no program: the controller finds it erased and corrects nothing.
void SimOs::count_corrected_bits(Mtd &m, off_t offset, size_t count) {
    const uint32_t page = conf_.nand_page();
    std::vector<uint8_t> bytes(page);
    for (uint64_t p = uint64_t(offset) / page; p < (uint64_t(offset) + count + page - 1) / page; ++p) {
        const uint32_t at = uint32_t(p * page);
        if (off_t(at) >= offset && uint64_t(at) + page <= uint64_t(offset) + count &&
            ::pread(m.host_fd, bytes.data(), page, off_t(at)) == ssize_t(page) && all_ones(bytes.data(), page))
            continue;
        const auto programs = m.flip_programs.find(at);
        const uint32_t done = programs == m.flip_programs.end() ? 0 : programs->second;
        auto applies = [&](const std::map<uint32_t, uint32_t> &pages) {
            auto found = pages.find(at);
            return found != pages.end() && (found->second == 0 || (done >= 1 && done <= found->second));
        };
        if (applies(m.flip_pages)) ++m.ecc_corrected;
        if (applies(m.failing_pages)) ++m.ecc_failed;
    }
}

bool SimOs::block_is_bad(const Mtd &m, uint32_t block) const { return m.bad.count(block) != 0; }

bool SimOs::page_is_worn(const Mtd &m, off_t page_start) const {
    const uint32_t page = conf_.nand_page();
    for (uint32_t worn : m.worn_pages)
        if (off_t(worn) >= page_start && off_t(worn) < page_start + off_t(page)) return true;
    return false;
}

void SimOs::mark_bad(int index, uint32_t block) {
    mtd_[index].bad.insert(block);
    std::ofstream out(dir_ + "/flash/badblocks", std::ios::app);
    out << "mtd" << index << ":" << block << "\n";
}

// PAUSE_AT=N: the run stops itself, as Ctrl-Z stops a job, right before
// its Nth flash-changing operation, and goes on with it once continued
// (SIGCONT): a test, or a person, can land signals at a chosen point.
void SimOs::pause_before(long operation) {
    fflush(stdout);
    fprintf(stderr, "boardsim: paused before flash operation %ld; continue with kill -CONT %ld\n", operation,
            long(getpid()));
    raise(SIGSTOP);
}

int SimOs::begin_flash_change() {
    if (cut_) return 0;
    ++flash_ops_;
    if (flash_hook_) flash_hook_(flash_ops_);
    if (pause_at_ > 0 && flash_ops_ == pause_at_) pause_before(flash_ops_);
    if (power_cut_after_ > 0 && flash_ops_ == power_cut_after_) {
        cut_ = true;
        return 1;
    }
    return 2;
}

ssize_t SimOs::mtd_read(Mtd &m, void *buf, size_t count, off_t offset) {
    if (m.read_error) return fail(EIO);
    if (offset >= off_t(m.part.size)) return 0;
    size_t n = std::min<size_t>(count, m.part.size - size_t(offset));
    ssize_t got = ::pread(m.host_fd, buf, n, offset);
    if (m.part.nand && got > 0) {
        const uint32_t page = conf_.nand_page();
        timing_.nand_pages_read += (uint64_t(offset) + uint64_t(got) + page - 1) / page - uint64_t(offset) / page;
        if (!m.spare.empty()) count_ecc_failures(m, offset, size_t(got));
        if (!m.flip_pages.empty() || !m.failing_pages.empty()) count_corrected_bits(m, offset, size_t(got));
    }
    return got;
}

void SimOs::program(Mtd &m, off_t offset, const uint8_t *data, size_t count) {
    std::vector<uint8_t> &cells = cells_;
    cells.resize(count);
    if (::pread(m.host_fd, cells.data(), count, offset) != ssize_t(count)) return;
    for (size_t i = 0; i < count; ++i) cells[i] &= data[i];  // programming only clears bits
    for (uint32_t weak : m.weak_pages)
        if (off_t(weak) >= offset && off_t(weak) < offset + off_t(count)) cells[weak - offset] ^= 0x01;
    ssize_t put = ::pwrite(m.host_fd, cells.data(), count, offset);
    (void)put;
}

ssize_t SimOs::mtd_write(Mtd &m, const void *buf, size_t count, off_t offset) {
    if (m.write_error) return fail(EIO);
    if (offset >= off_t(m.part.size)) return fail(ENOSPC);
    size_t n = std::min<size_t>(count, m.part.size - size_t(offset));
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    if (!m.part.nand) {
        // One chunk written to SPI NOR is one operation.
        timing_.nor_bytes_programmed += n;
        int reach = begin_flash_change();
        if (reach) program(m, offset, data, reach == 2 ? n : n / 2);
        return ssize_t(n);
    }
    const uint32_t page = conf_.nand_page();
    if (offset % page != 0 || n % page != 0) return fail(EINVAL);
    for (size_t done = 0; done < n; done += page) {
        ++timing_.nand_pages_programmed;
        int reach = begin_flash_change();
        const off_t at = offset + off_t(done);
        if (page_is_worn(m, at)) {
            // A worn page: the chip gives up on the program part way
            // through and the driver answers EIO.
            if (reach) {
                if (!m.spare.empty()) program_spare(m, at);
                program(m, at, data + done, page / 2);
            }
            return fail(EIO);
        }
        if (reach) {
            if (!m.spare.empty()) program_spare(m, at);
            program(m, at, data + done, reach == 2 ? page : page / 2);
        }
        if (m.flip_pages.count(uint32_t(at)) || m.failing_pages.count(uint32_t(at))) ++m.flip_programs[uint32_t(at)];
    }
    return ssize_t(n);
}

int SimOs::mtd_erase_block(Mtd &m, uint32_t block) {
    if (m.part.nand && block_is_bad(m, block)) return fail(EIO);
    if (m.erase_fail.count(kAllBlocks) || m.erase_fail.count(block)) return fail(EIO);
    ++(m.part.nand ? timing_.nand_blocks_erased : timing_.nor_sectors_erased);
    int reach = begin_flash_change();
    if (reach) {
        size_t len = reach == 2 ? m.part.erasesize : m.part.erasesize / 2;
        const off_t start = off_t(block) * m.part.erasesize;
        std::vector<uint8_t> ones(len, 0xFF);
        for (uint32_t stuck : m.stuck_bytes)
            if (off_t(stuck) >= start && off_t(stuck) < start + off_t(len)) ones[size_t(stuck - start)] = 0xFE;
        ssize_t put = ::pwrite(m.host_fd, ones.data(), len, start);
        (void)put;
        if (!m.spare.empty()) {
            const uint32_t page = conf_.nand_page();
            for (off_t at = start; at < start + off_t(len); at += page) set_spare(m, uint32_t(at / page), kSpareErased);
        }
    }
    return 0;
}

int SimOs::ioctl(int fd, unsigned long request, void *arg) {
    Handle *h = is_virtual(fd) ? handle(fd) : nullptr;
    if (!is_virtual(fd)) return fail(ENOTTY);
    if (!h) return fail(EBADF);
    if (h->kind == Kind::UbiCtrl) return ubi_ioctl(request, arg);
    if (h->kind != Kind::Mtd) return fail(ENOTTY);
    Mtd &m = mtd_[h->mtd];
    switch (request) {
    case MEMGETINFO: {
        mtd_info_user info{};
        info.type = uint8_t(m.type_override >= 0 ? m.type_override : m.part.nand ? MTD_NANDFLASH : MTD_NORFLASH);
        info.flags = m.part.nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info.size = m.part.size;
        info.erasesize = m.part.erasesize;
        info.writesize = m.part.nand ? conf_.nand_page() : 1;
        info.oobsize = m.part.nand ? conf_.nand_oob() : 0;
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMERASE: {
        erase_info_user e;
        memcpy(&e, arg, sizeof e);
        if (e.start % m.part.erasesize || e.length % m.part.erasesize ||
            uint64_t(e.start) + e.length > m.part.size)
            return fail(EINVAL);
        if (erase_hook_) erase_hook_(h->mtd, e.start);
        for (uint32_t b = e.start / m.part.erasesize; b < (e.start + e.length) / m.part.erasesize; ++b)
            if (mtd_erase_block(m, b) != 0) return -1;
        return 0;
    }
    case ECCGETSTATS: {
        mtd_ecc_stats stats{};
        stats.failed = m.ecc_failed;
        stats.corrected = m.ecc_corrected;
        stats.badblocks = m.part.nand ? uint32_t(m.bad.size()) : 0;
        memcpy(arg, &stats, sizeof stats);
        return 0;
    }
    case MEMLOCK:
    case MEMUNLOCK:
        return m.part.nand ? fail(EOPNOTSUPP) : 0;
    case MEMGETBADBLOCK: {
        loff_t offset;
        memcpy(&offset, arg, sizeof offset);
        if (offset < 0 || offset >= loff_t(m.part.size)) return fail(EINVAL);
        if (!m.part.nand) return 0;
        return block_is_bad(m, uint32_t(offset / m.part.erasesize)) ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
        loff_t offset;
        memcpy(&offset, arg, sizeof offset);
        if (!m.part.nand) return fail(EOPNOTSUPP);
        if (offset < 0 || offset >= loff_t(m.part.size)) return fail(EINVAL);
        if (begin_flash_change()) mark_bad(h->mtd, uint32_t(offset / m.part.erasesize));
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

}  // namespace sim

namespace sim {

std::string SimOs::flash_time_estimate() const {
    const FlashTiming &t = timing_;
    if (!t.nand_pages_programmed && !t.nand_pages_read && !t.nand_blocks_erased && !t.nor_bytes_programmed &&
        !t.nor_sectors_erased)
        return "";
    // A SPI NOR sector erase takes about 45 ms for 4 KiB and 150 ms for 64 KiB.
    const long nor_erase_us = conf_.nor_erase() == 0x1000 ? 45000 : 150000;
    const double us = double(t.nand_pages_programmed) * double(conf_.get_long("NAND_PAGE_PROGRAM_US", 250)) +
                      double(t.nand_pages_read) * double(conf_.get_long("NAND_PAGE_READ_US", 80)) +
                      double(t.nand_blocks_erased) * double(conf_.get_long("NAND_BLOCK_ERASE_US", 2000)) +
                      double(t.nor_bytes_programmed) * double(conf_.get_long("NOR_BYTE_PROGRAM_NS", 2700)) / 1000.0 +
                      double(t.nor_sectors_erased) * double(conf_.get_long("NOR_SECTOR_ERASE_US", nor_erase_us));
    char line[256];
    snprintf(line, sizeof line,
             "boardsim: on the recorder this run's flash operations take about %.1f s (NAND: %llu pages "
             "programmed, %llu read, %llu blocks erased; SPI NOR: %llu bytes programmed, %llu sectors erased)\n",
             us / 1e6, (unsigned long long)t.nand_pages_programmed, (unsigned long long)t.nand_pages_read,
             (unsigned long long)t.nand_blocks_erased, (unsigned long long)t.nor_bytes_programmed,
             (unsigned long long)t.nor_sectors_erased);
    return line;
}

}  // namespace sim
