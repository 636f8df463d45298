#include "sim/sim_os.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kI2cSlaveForce = 0x0706;
constexpr unsigned long kI2cRegWidth = 0x0709;
constexpr unsigned long kI2cDataWidth = 0x070A;
constexpr off_t kMacRegisters = 0x11020000;

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// "mtdN" or "mtdN:rest" -> N and rest; -1 when it names no device.
int parse_device_item(const std::string &item, std::string *rest) {
    if (item.compare(0, 3, "mtd") != 0) return -1;
    char *end = nullptr;
    long n = strtol(item.c_str() + 3, &end, 10);
    if (end == item.c_str() + 3 || n < 0 || n > 9) return -1;
    if (rest) *rest = *end == ':' ? std::string(end + 1) : std::string();
    return int(n);
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

SimOs::SimOs(const std::string &board_dir) {
    char resolved[PATH_MAX];
    dir_ = realpath(board_dir.c_str(), resolved) ? resolved : board_dir;
    conf_ = BoardConfig::load(dir_);
    for (const auto &p : conf_.partitions()) {
        Mtd m;
        m.part = p;
        m.path = flash_path(dir_, int(mtd_.size()));
        m.host_fd = ::open(m.path.c_str(), O_RDWR);
        mtd_.push_back(m);
    }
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
    for (const auto &item : split(conf_.get("TYPE_OVERRIDE"), ',')) {
        int n = parse_device_item(item, &rest);
        if (n >= 0 && n < int(mtd_.size())) mtd_[n].type_override = atoi(rest.c_str());
    }
    for (const auto &name : split(conf_.get("PROC_MTD_HIDE"), ','))
        for (auto &m : mtd_)
            if (m.part.name == name) m.hidden = true;
    power_cut_after_ = conf_.get_long("POWER_CUT_AFTER", 0);
}

SimOs::~SimOs() {
    for (auto &m : mtd_)
        if (m.host_fd >= 0) ::close(m.host_fd);
    for (auto &p : pipes_) fclose(p.first);
}

std::string SimOs::host_path(const char *path) const {
    if (!path) return "";
    static const char *const kRecorderTrees[] = {"/mnt", "/dev/shm", "/opt", "/share"};
    for (const char *tree : kRecorderTrees) {
        size_t n = strlen(tree);
        if (strncmp(path, tree, n) == 0 && (path[n] == '/' || path[n] == '\0'))
            return dir_ + "/root" + path;
    }
    return path;
}

int SimOs::mtd_index(const char *path) const {
    if (!path || strncmp(path, "/dev/mtd", 8) != 0) return -1;
    const char *digits = path + 8;
    if (!*digits) return -1;
    for (const char *c = digits; *c; ++c)
        if (*c < '0' || *c > '9') return -1;
    long n = strtol(digits, nullptr, 10);
    return n < long(mtd_.size()) ? int(n) : -1;
}

SimOs::Handle *SimOs::handle(int fd) {
    auto it = handles_.find(fd);
    return it == handles_.end() ? nullptr : &it->second;
}

void SimOs::log_command(const std::string &command) {
    std::ofstream log(dir_ + "/commands.log", std::ios::app);
    log << trim(command) << "\n";
}

// ---- files and devices -----------------------------------------------------

int SimOs::open(const char *path, int flags, mode_t mode) {
    if (!path) return fail(EFAULT);
    Handle h{};
    if (strncmp(path, "/dev/mtd", 8) == 0) {
        int n = mtd_index(path);
        if (n < 0 || mtd_[n].host_fd < 0) return fail(ENOENT);
        h.kind = Kind::Mtd;
        h.mtd = n;
    } else if (strcmp(path, "/dev/i2c-0") == 0) {
        if (conf_.get_long("I2C", 1) == 0) return fail(ENOENT);
        h.kind = Kind::I2c;
    } else if (strcmp(path, "/dev/mem") == 0) {
        if (conf_.get_long("DEV_MEM", 1) == 0) return fail(EACCES);
        h.kind = Kind::Mem;
    } else {
        return ::open(host_path(path).c_str(), flags, mode);
    }
    int fd = next_fd_++;
    handles_[fd] = h;
    return fd;
}

int SimOs::close(int fd) {
    if (!is_virtual(fd)) return ::close(fd);
    if (handles_.erase(fd) == 0) return fail(EBADF);
    return 0;
}

ssize_t SimOs::read(int fd, void *buf, size_t count) {
    if (!is_virtual(fd)) return ::read(fd, buf, count);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    switch (h->kind) {
    case Kind::Mtd: {
        ssize_t n = mtd_read(mtd_[h->mtd], buf, count, h->pos);
        if (n > 0) h->pos += n;
        return n;
    }
    case Kind::I2c:
        return i2c_read(*h, buf, count);
    case Kind::Mem:
        return fail(EINVAL);
    }
    return fail(EBADF);
}

ssize_t SimOs::write(int fd, const void *buf, size_t count) {
    if (!is_virtual(fd)) return ::write(fd, buf, count);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    switch (h->kind) {
    case Kind::Mtd: {
        ssize_t n = mtd_write(mtd_[h->mtd], buf, count, h->pos);
        if (n > 0) h->pos += n;
        return n;
    }
    case Kind::I2c:
        return i2c_write(*h, buf, count);
    case Kind::Mem:
        return fail(EINVAL);
    }
    return fail(EBADF);
}

ssize_t SimOs::pread(int fd, void *buf, size_t count, off_t offset) {
    if (!is_virtual(fd)) return ::pread(fd, buf, count, offset);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    if (h->kind != Kind::Mtd) return fail(ESPIPE);
    if (offset < 0) return fail(EINVAL);
    return mtd_read(mtd_[h->mtd], buf, count, offset);
}

ssize_t SimOs::pwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (!is_virtual(fd)) return ::pwrite(fd, buf, count, offset);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    if (h->kind != Kind::Mtd) return fail(ESPIPE);
    if (offset < 0) return fail(EINVAL);
    return mtd_write(mtd_[h->mtd], buf, count, offset);
}

off_t SimOs::lseek(int fd, off_t offset, int whence) {
    if (!is_virtual(fd)) return ::lseek(fd, offset, whence);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    if (h->kind != Kind::Mtd) return fail(ESPIPE);
    off_t size = mtd_[h->mtd].part.size;
    off_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = h->pos + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return fail(EINVAL);
    }
    if (target < 0 || target > size) return fail(EINVAL);
    h->pos = target;
    return target;
}

int SimOs::fstat(int fd, struct stat *st) {
    if (!is_virtual(fd)) return ::fstat(fd, st);
    if (!handle(fd)) return fail(EBADF);
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFCHR | 0600;
    return 0;
}

int SimOs::stat(const char *path, struct stat *st) {
    if (path && (strncmp(path, "/dev/mtd", 8) == 0 || strcmp(path, "/dev/i2c-0") == 0 ||
                 strcmp(path, "/dev/mem") == 0)) {
        bool exists = mtd_index(path) >= 0 || (strcmp(path, "/dev/i2c-0") == 0 && conf_.get_long("I2C", 1)) ||
                      strcmp(path, "/dev/mem") == 0;
        if (!exists) return fail(ENOENT);
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0600;
        return 0;
    }
    return ::stat(host_path(path).c_str(), st);
}

int SimOs::lstat(const char *path, struct stat *st) {
    if (path && strncmp(path, "/dev/", 5) == 0 && strncmp(path, "/dev/shm", 8) != 0) return stat(path, st);
    return ::lstat(host_path(path).c_str(), st);
}

int SimOs::fsync(int fd) { return is_virtual(fd) ? (handle(fd) ? 0 : fail(EBADF)) : ::fsync(fd); }

int SimOs::fchmod(int fd, mode_t mode) {
    return is_virtual(fd) ? (handle(fd) ? 0 : fail(EBADF)) : ::fchmod(fd, mode);
}

int SimOs::rename(const char *from, const char *to) {
    return ::rename(host_path(from).c_str(), host_path(to).c_str());
}

int SimOs::unlink(const char *path) { return ::unlink(host_path(path).c_str()); }

// ---- MTD flash ---------------------------------------------------------------

bool SimOs::block_is_bad(const Mtd &m, uint32_t block) const { return m.bad.count(block) != 0; }

void SimOs::mark_bad(int index, uint32_t block) {
    mtd_[index].bad.insert(block);
    std::ofstream out(dir_ + "/flash/badblocks", std::ios::app);
    out << "mtd" << index << ":" << block << "\n";
}

int SimOs::begin_flash_change() {
    if (cut_) return 0;
    ++flash_ops_;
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
        int reach = begin_flash_change();
        if (reach) program(m, offset, data, reach == 2 ? n : n / 2);
        return ssize_t(n);
    }
    const uint32_t page = conf_.nand_page();
    if (offset % page != 0 || n % page != 0) return fail(EINVAL);
    for (size_t done = 0; done < n; done += page) {
        int reach = begin_flash_change();
        if (reach) program(m, offset + off_t(done), data + done, reach == 2 ? page : page / 2);
    }
    return ssize_t(n);
}

int SimOs::mtd_erase_block(Mtd &m, uint32_t block) {
    if (m.part.nand && block_is_bad(m, block)) return fail(EIO);
    if (m.erase_fail.count(kAllBlocks) || m.erase_fail.count(block)) return fail(EIO);
    int reach = begin_flash_change();
    if (reach) {
        size_t len = reach == 2 ? m.part.erasesize : m.part.erasesize / 2;
        std::vector<uint8_t> ones(len, 0xFF);
        ssize_t put = ::pwrite(m.host_fd, ones.data(), len, off_t(block) * m.part.erasesize);
        (void)put;
    }
    return 0;
}

int SimOs::ioctl(int fd, unsigned long request, void *arg) {
    Handle *h = is_virtual(fd) ? handle(fd) : nullptr;
    if (!is_virtual(fd)) return fail(ENOTTY);
    if (!h) return fail(EBADF);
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
        for (uint32_t b = e.start / m.part.erasesize; b < (e.start + e.length) / m.part.erasesize; ++b)
            if (mtd_erase_block(m, b) != 0) return -1;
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

// ---- I2C --------------------------------------------------------------------

int SimOs::ioctl_value(int fd, unsigned long request, unsigned long value) {
    if (!is_virtual(fd)) return fail(ENOTTY);
    Handle *h = handle(fd);
    if (!h) return fail(EBADF);
    if (h->kind != Kind::I2c) return fail(ENOTTY);
    switch (request) {
    case kI2cSlave:
    case kI2cSlaveForce:
        h->i2c_addr = value;
        return 0;
    case kI2cRegWidth:
    case kI2cDataWidth:
        return value <= 1 ? 0 : fail(EINVAL);
    default:
        return fail(ENOTTY);
    }
}

ssize_t SimOs::i2c_read(Handle &h, void *buf, size_t count) {
    if (count != 1) return fail(EINVAL);
    uint8_t *byte = static_cast<uint8_t *>(buf);
    const uint8_t reg = byte[0];
    switch (h.i2c_addr) {
    case 0xA2: {
        if (conf_.has("EEPROM_READ_FAIL") && conf_.get_long("EEPROM_READ_FAIL", -1) == reg) return fail(EIO);
        FILE *f = fopen((dir_ + "/eeprom.bin").c_str(), "rb");
        if (!f) return fail(EIO);
        uint8_t data[256];
        memset(data, 0xFF, sizeof data);
        size_t got = fread(data, 1, sizeof data, f);
        (void)got;
        fclose(f);
        byte[0] = data[reg];
        return 1;
    }
    case 0x42:
        byte[0] = reg == 0x43 ? uint8_t(conf_.get_long("ID_BYTE", 0)) : 0;
        return 1;
    case 0xE0:
        if (!conf_.get_long("PSE", 0)) return fail(EIO);
        byte[0] = 0x5A;
        return 1;
    default:
        return fail(EIO);
    }
}

ssize_t SimOs::i2c_write(Handle &h, const void *buf, size_t count) {
    if (count != 2 || h.i2c_addr != 0xA2) return fail(EIO);
    const uint8_t *msg = static_cast<const uint8_t *>(buf);
    FILE *f = fopen((dir_ + "/eeprom.bin").c_str(), "r+b");
    if (!f) return fail(EIO);
    fseek(f, msg[0], SEEK_SET);
    size_t put = fwrite(&msg[1], 1, 1, f);
    fclose(f);
    return put == 1 ? 2 : fail(EIO);
}

// ---- memory mappings and registers ------------------------------------------

void *SimOs::map_file(int fd, size_t length) {
    if (is_virtual(fd)) {
        errno = ENODEV;
        return nullptr;
    }
    void *p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int SimOs::unmap_file(void *addr, size_t length) { return ::munmap(addr, length); }

void *SimOs::map_registers(int fd, off_t physical, size_t length) {
    Handle *h = is_virtual(fd) ? handle(fd) : nullptr;
    if (!h || h->kind != Kind::Mem || conf_.get_long("MMAP_FAIL", 0) || physical != kMacRegisters ||
        length > sizeof regs_) {
        errno = EINVAL;
        return nullptr;
    }
    regs_mapped_ = true;
    return regs_;
}

int SimOs::unmap_registers(void *base, size_t) {
    if (base != regs_ || !regs_mapped_) return fail(EINVAL);
    regs_mapped_ = false;
    return 0;
}

uint32_t SimOs::reg_read32(void *base, size_t offset) {
    if (base != regs_ || !regs_mapped_ || offset % 4 || offset >= sizeof regs_) abort();  // a wild access
    if (offset == 0x10) return mdio_ctrl_ | (conf_.get_long("MDIO_STUCK", 0) ? 1u : 0u);
    if (offset == 0x14) return mdio_data_;
    return regs_[offset / 4];
}

void SimOs::reg_write32(void *base, size_t offset, uint32_t value) {
    if (base != regs_ || !regs_mapped_ || offset % 4 || offset >= sizeof regs_) abort();
    if (offset == 0x10) {
        if (value & 1u) mdio_data_ = uint32_t(conf_.get_long("PHY_WORD", 77));
        mdio_ctrl_ = value & ~1u;  // the MAC finishes the transfer at once
        return;
    }
    regs_[offset / 4] = value;
}

// ---- the shell ----------------------------------------------------------------

std::string SimOs::proc_mtd_text() const {
    std::string text = "dev:    size   erasesize  name\n";
    for (size_t i = 0; i < mtd_.size(); ++i) {
        if (mtd_[i].hidden) continue;
        char line[96];
        snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, mtd_[i].part.size, mtd_[i].part.erasesize,
                 mtd_[i].part.name.c_str());
        text += line;
    }
    return text;
}

int SimOs::flash_erase_tool(const std::string &device) {
    int n = mtd_index(device.c_str());
    if (n < 0) {
        fprintf(stderr, "flash_erase: error!: %s\n           error 2 (No such file or directory)\n", device.c_str());
        return 1;
    }
    Mtd &m = mtd_[n];
    for (uint32_t b = 0; b < m.part.size / m.part.erasesize; ++b) {
        if (m.part.nand && block_is_bad(m, b)) continue;  // the tool skips bad blocks
        if (mtd_erase_block(m, b) != 0) {
            fprintf(stderr, "flash_erase: error!: %s: MTD Erase failure\n", device.c_str());
            return 1;
        }
    }
    return 0;
}

int SimOs::run(const std::string &raw, std::string *output, bool to_stdout) {
    const std::string command = trim(raw);
    log_command(command);
    std::vector<std::string> words = split(command, ' ');
    int status = 0;
    std::string out;
    const std::string grep_prefix = "cat /proc/mtd | grep ";
    if (command == "cat /proc/mtd") {
        out = proc_mtd_text();
    } else if (command.compare(0, grep_prefix.size(), grep_prefix) == 0) {
        std::string pattern = trim(command.substr(grep_prefix.size()));
        for (const auto &line : split(proc_mtd_text(), '\n'))
            if (line.find(pattern) != std::string::npos) out += line + "\n";
        status = out.empty() ? 1 : 0;
    } else if (command == "bvchip_update") {
        std::string model = conf_.get("MODEL_LINE");
        if (model.empty()) {
            fprintf(stderr, "sh: 1: bvchip_update: not found\n");
            status = 127;
        } else {
            out = model + "\nchip: dm2016\n";
        }
    } else if (words.size() == 4 && words[0] == "/usr/sbin/flash_erase" && words[2] == "0" && words[3] == "0") {
        status = flash_erase_tool(words[1]);
    } else if (command == "reboot") {
        std::ofstream log(dir_ + "/reboot.log", std::ios::app);
        log << "reboot\n";
    } else if (command == "echo 3 > /proc/sys/vm/drop_caches") {
        status = conf_.get_long("DROP_CACHES_FAIL", 0) ? 1 : 0;
    } else if (command == "sync") {
        status = 0;
    } else if (words.size() == 2 && words[0] == "touch") {
        int fd = ::open(host_path(words[1].c_str()).c_str(), O_WRONLY | O_CREAT, 0666);
        status = fd < 0 ? 1 : 0;
        if (fd >= 0) ::close(fd);
    } else {
        fprintf(stderr, "sh: 1: %s: not found\n", words.empty() ? "" : words[0].c_str());
        status = 127;
    }
    if (to_stdout && !out.empty()) {
        ssize_t put = ::write(1, out.data(), out.size());
        (void)put;
    }
    if (output) *output = out;
    return status << 8;
}

int SimOs::system(const char *command) {
    if (!command) return 1;
    return run(command, nullptr, true);
}

FILE *SimOs::popen(const char *command, const char *mode) {
    if (!command || !mode || mode[0] != 'r') {
        errno = EINVAL;
        return nullptr;
    }
    std::string out;
    int status = run(command, &out, false);
    FILE *f = tmpfile();
    if (!f) return nullptr;
    fwrite(out.data(), 1, out.size(), f);
    rewind(f);
    pipes_[f] = status;
    return f;
}

int SimOs::pclose(FILE *stream) {
    auto it = pipes_.find(stream);
    if (it == pipes_.end()) return fail(ECHILD);
    int status = it->second;
    pipes_.erase(it);
    fclose(stream);
    return status;
}

unsigned SimOs::sleep(unsigned seconds) {
    slept_us_ += seconds * 1000000ul;
    return 0;
}

int SimOs::usleep(unsigned microseconds) {
    slept_us_ += microseconds;
    return 0;
}

time_t SimOs::time() { return ::time(nullptr); }

}  // namespace sim
