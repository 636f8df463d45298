// The simulated recorder as an Os: descriptors and the recorder's own file
// trees; the devices live in sim_flash.cpp, sim_i2c.cpp and sim_shell.cpp.
#include "sim/sim_os.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/sim_util.h"

namespace sim {

// realpath makes dir_ absolute when it resolves, else the name is kept as given; one host file is
// opened per configured partition, in order, so an entry's index in mtd_ is its mtd number, and a
// file that fails to open leaves host_fd negative, which open() then reports as ENOENT.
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
    // Runs after every partition is in mtd_, since fault entries name devices by index and those
    // outside mtd_ are dropped.
    load_flash_faults();
    // Zero disables both; begin_flash_change acts on them only when above zero.
    power_cut_after_ = conf_.get_long("POWER_CUT_AFTER", 0);
    pause_at_ = conf_.get_long("PAUSE_AT", 0);
    ubi_setup();
}

// Negative descriptors mark files that never opened and are skipped.
SimOs::~SimOs() {
    for (auto &m : mtd_) {
        if (m.host_fd >= 0) ::close(m.host_fd);
        if (m.spare_fd >= 0) ::close(m.spare_fd);
    }
    for (auto &p : pipes_) fclose(p.first);
}

// Paths under the listed recorder trees map into dir_/root; "/var/run/x" drops "/var" and becomes
// dir_/root/run/x, so /var/run and /run share one tree. The prefix must end at '/' or the string's
// end, so "/mntx" passes through unchanged, as does every other path.
std::string SimOs::host_path(const char *path) const {
    if (!path) return "";
    static const char *const kRecorderTrees[] = {"/mnt", "/dev/shm", "/opt", "/share", "/run", "/var/run",
                                                 "/etc/update", "/sys",
                                                 "/proc/cmdline", "/proc/sys/kernel/random"};
    for (const char *tree : kRecorderTrees) {
        size_t n = strlen(tree);
        if (strncmp(path, tree, n) == 0 && (path[n] == '/' || path[n] == '\0'))
            return dir_ + "/root" + (strncmp(path, "/var/run", 8) == 0 ? path + 4 : path);
    }
    return path;
}

// Only "/dev/mtd" followed by digits alone names a partition: "/dev/mtdblock0" and "/dev/mtd" are
// -1, "/dev/mtd2" with three partitions is 2, and a number too large for strtol saturates and is
// rejected.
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
    // Appends one trimmed command per line.
    log << trim(command) << "\n";
}

// ---- files and devices -----------------------------------------------------

int SimOs::open(const char *path, int flags, mode_t mode) {
    if (!path) return fail(EFAULT);
    Handle h{};
    // The four device names get descriptors of their own, taken from next_fd_ and kept in
    // handles_; all other paths open host files through host_path.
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
    } else if (strcmp(path, "/dev/ubi_ctrl") == 0) {
        if (!ubi_present()) return fail(ENOENT);
        h.kind = Kind::UbiCtrl;
    } else {
        int fd = ::open(host_path(path).c_str(), flags, mode);
        // A full file system: opening (and truncating) works, writing
        // finds no free block.
        const std::string full = conf_.get("NO_SPACE", "");
        // Only opens that can write are marked. With NO_SPACE=/mnt/data, "/mnt/data/log" and
        // "/mnt/data" match but "/mnt/database" does not, thanks to the appended '/'; the recorder
        // path is compared, not the host one.
        if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && !full.empty() &&
            (strncmp(path, (full + "/").c_str(), full.size() + 1) == 0 || full == path))
            no_space_fds_.insert(fd);
        return fd;
    }
    // The counter only grows, so a closed virtual descriptor number is never handed out again.
    int fd = next_fd_++;
    handles_[fd] = h;
    return fd;
}

int SimOs::close(int fd) {
    // Cleared before anything else, so a host descriptor number the host reuses later does not
    // inherit the full-disk mark.
    no_space_fds_.erase(fd);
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
        // The position moves only on bytes moved; errors and the 0 at the partition's end leave
        // it.
        if (n > 0) h->pos += n;
        return n;
    }
    case Kind::I2c:
        return i2c_read(*h, buf, count);
    case Kind::Mem:
    case Kind::UbiCtrl:
        return fail(EINVAL);
    }
    return fail(EBADF);
}

ssize_t SimOs::write(int fd, const void *buf, size_t count) {
    // A zero-byte write to a full file still goes through; only host descriptors are ever in the
    // set.
    if (count > 0 && no_space_fds_.count(fd)) return fail(ENOSPC);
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
    case Kind::UbiCtrl:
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
    // Unlike read, pread and pwrite leave the handle's position unchanged.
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
    // The position may sit exactly at the partition's end but not beyond it.
    if (target < 0 || target > size) return fail(EINVAL);
    h->pos = target;
    return target;
}

int SimOs::fstat(int fd, struct stat *st) {
    if (!is_virtual(fd)) return ::fstat(fd, st);
    if (!handle(fd)) return fail(EBADF);
    memset(st, 0, sizeof *st);
    // Every virtual device reports a character device, mode 0600, with all other fields zero.
    st->st_mode = S_IFCHR | 0600;
    return 0;
}

int SimOs::stat(const char *path, struct stat *st) {
    if (path && (strncmp(path, "/dev/mtd", 8) == 0 || strcmp(path, "/dev/i2c-0") == 0 ||
                 strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/ubi_ctrl") == 0)) {
        // /dev/mem exists here even when DEV_MEM=0 makes opening it fail with EACCES;
        // "/dev/mtdblock0" matches the prefix but fails mtd_index and so is ENOENT.
        bool exists = mtd_index(path) >= 0 || (strcmp(path, "/dev/i2c-0") == 0 && conf_.get_long("I2C", 1)) ||
                      strcmp(path, "/dev/mem") == 0 || (strcmp(path, "/dev/ubi_ctrl") == 0 && ubi_present());
        if (!exists) return fail(ENOENT);
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0600;
        return 0;
    }
    return ::stat(host_path(path).c_str(), st);
}

int SimOs::lstat(const char *path, struct stat *st) {
    // /dev/shm is excluded because host_path maps it to a real tree under the board.
    if (path && strncmp(path, "/dev/", 5) == 0 && strncmp(path, "/dev/shm", 8) != 0) return stat(path, st);
    return ::lstat(host_path(path).c_str(), st);
}

// Locks are the host's own, on the files under the board's root: two runs
// on one board keep each other out as two runs on the recorder do.
int SimOs::fcntl_lock(int fd, int command, struct flock *lock) {
    return is_virtual(fd) ? fail(EINVAL) : ::fcntl(fd, command, lock);
}

// Waiting for the lock is real waiting here too: two runs on one board wait
// for each other as two runs on the recorder do. A board may shorten the
// limit (LOCK_WAIT_LIMIT) so that tests of a held lock need not wait long.
int SimOs::wait_for_lock(int fd, struct flock *lock, unsigned seconds) {
    if (is_virtual(fd)) return fail(EINVAL);
    // The wait is the smaller of LOCK_WAIT_LIMIT and the requested seconds: asking for 30 waits 2
    // with a limit of 2, and 30 with a limit of 60.
    const long limit = conf_.get_long("LOCK_WAIT_LIMIT", long(seconds));
    return platform::wait_for_record_lock(fd, lock, unsigned(limit < long(seconds) ? limit : long(seconds)));
}

int SimOs::wait_for_file_lock(int fd, unsigned seconds) {
    if (is_virtual(fd)) return fail(EINVAL);
    const long limit = conf_.get_long("LOCK_WAIT_LIMIT", long(seconds));
    return platform::wait_for_whole_file_lock(fd, unsigned(limit < long(seconds) ? limit : long(seconds)));
}

// A virtual device has nothing to flush, so an open handle succeeds at once.
int SimOs::fsync(int fd) { return is_virtual(fd) ? (handle(fd) ? 0 : fail(EBADF)) : ::fsync(fd); }

int SimOs::fchmod(int fd, mode_t mode) {
    return is_virtual(fd) ? (handle(fd) ? 0 : fail(EBADF)) : ::fchmod(fd, mode);
}

int SimOs::rename(const char *from, const char *to) {
    return ::rename(host_path(from).c_str(), host_path(to).c_str());
}

int SimOs::link_unnamed(int fd, const char *path) {
    if (is_virtual(fd)) {
        errno = EBADF;
        return -1;
    }
    return platform::link_unnamed_file(fd, host_path(path).c_str());
}

int SimOs::unlink(const char *path) { return ::unlink(host_path(path).c_str()); }

// ---- file mappings ----------------------------------------------------------

void *SimOs::map_file(int fd, size_t length) {
    if (is_virtual(fd)) {
        errno = ENODEV;
        return nullptr;
    }
    // A read-only private mapping from offset 0; on failure nullptr with errno as mmap set it.
    void *p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int SimOs::unmap_file(void *addr, size_t length) { return ::munmap(addr, length); }


unsigned SimOs::sleep(unsigned seconds) {
    // Nothing waits: the time is only added to slept_us_, and 0 reports a full sleep.
    slept_us_ += seconds * 1000000ul;
    return 0;
}

int SimOs::usleep(unsigned microseconds) {
    slept_us_ += microseconds;
    return 0;
}

// The host's real clock, which simulated sleeps do not advance.
time_t SimOs::time() { return ::time(nullptr); }

}  // namespace sim
