#include "lock/lock.h"
#include "report/reporter.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"

using platform::os;

namespace {

constexpr unsigned kWaitSeconds = 10;

int g_lock_fd = -1;

// /run where the system has it, /var/run on older ones; /dev (root's
// alone, and always there where the flash devices are) on a system that
// has neither, so that no update is ever refused for want of a place.
const char *lock_path() {
    static const char *const kPlaces[][2] = {
        {"/run", "/run/update.lock"}, {"/var/run", "/var/run/update.lock"}, {"/dev", "/dev/update.lock"}};
    struct stat st;
    for (const auto &place : kPlaces)
        if (os().stat(place[0], &st) == 0 && S_ISDIR(st.st_mode)) return place[1];
    return kPlaces[0][1];
}

struct flock whole_file(short type) {
    struct flock region;
    memset(&region, 0, sizeof region);
    region.l_type = type;
    region.l_whence = SEEK_SET;
    return region;
}

// The whole of a small file of the kernel's (/proc/...), or false.
bool read_proc_file(const char *path, std::string *text) {
    platform::unique_fd fd(os().open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    text->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = os().read(fd.get(), buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        text->append(buffer, size_t(n));
    }
}

// One lock the kernel lists for a file: who took it and how.
struct Holder {
    long pid;
    bool flock;  // flock(2); otherwise a record lock
};

// The locks /proc/locks lists on the file `st` (its device and inode),
// waiters left out; false when the list cannot be read. The pid of a flock
// is that of the process that took it, which may have ended since while
// another process inherited the descriptor.
bool holders_of(const struct stat &st, std::vector<Holder> *holders) {
    std::string text;
    if (!read_proc_file("/proc/locks", &text)) return false;
    holders->clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's
        // line has "->" after the number.
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        const char *colon = strchr(line.c_str(), ':');
        if (!colon || strstr(line.c_str(), "->")) continue;
        if (sscanf(colon + 1, "%15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major_number,
                   &minor_number, &inode) != 7)
            continue;
        if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) || inode != st.st_ino) continue;
        holders->push_back({pid, strcmp(kind, "FLOCK") == 0});
    }
    return true;
}

// The real user id of process `pid` from /proc/PID/status; -1 when it
// cannot be told (the process has ended, or the lock belongs to no process).
long uid_of(long pid) {
    if (pid <= 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    std::string text;
    if (!read_proc_file(path, &text)) return -1;
    const size_t at = text.find("\nUid:");
    if (at == std::string::npos) return -1;
    return strtol(text.c_str() + at + 5, nullptr, 10);
}

bool process_exists(long pid) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld", pid);
    struct stat st;
    return os().stat(path, &st) == 0;
}

// Takes both locks of a file no one else can have opened yet.
bool lock_fresh_file(int fd) {
    struct flock region = whole_file(F_WRLCK);
    return os().fcntl_lock(fd, F_SETLK, &region) == 0 && os().wait_for_file_lock(fd, 0) == 0;
}

// The lock file is root's alone: a regular file of this (root's) user with
// mode 0600. One that is not, and that a process of another user holds (or
// whose holders cannot be told), would let that user keep every update out:
// a fresh file is made beside it, locked, and renamed over it, and the
// displaced holder keeps a lock on a file nobody opens any more. One that
// nobody else holds gets its mode back in place. Returns the descriptor to
// lock (the fresh file comes back with both locks held, *locked set), or -1.
int make_sound(const char *path, int fd, bool quiet, bool *locked) {
    struct stat st;
    if (os().fstat(fd, &st) != 0) return fd;  // the locks tell the rest
    const uid_t self = geteuid();
    if (S_ISREG(st.st_mode) && st.st_uid == self && (st.st_mode & 07777) == 0600) return fd;
    std::vector<Holder> holders;
    const bool listed = holders_of(st, &holders);
    long stranger = 0;
    bool unknown = !listed, own = false;
    for (const Holder &h : holders) {
        const long uid = uid_of(h.pid);
        if (uid == long(self)) {
            own = true;
        } else {
            if (uid < 0) unknown = true;
            if (stranger <= 0) stranger = h.pid;
        }
    }
    bool replace = !S_ISREG(st.st_mode) || st.st_uid != self || ((stranger || unknown) && !own);
    // Two runs that meet the same unsound file: the one that gets its
    // record lock replaces it, the other waits on that lock and then finds
    // the file gone from the name (still_at) and opens the new one.
    // A record lock of another user's (a read lock through its 0644
    // descriptor) is no other run's: the file is replaced all the same.
    struct flock region = whole_file(F_WRLCK);
    if (replace && os().fcntl_lock(fd, F_SETLK, &region) != 0) {
        struct flock holder = whole_file(F_WRLCK);
        if (os().fcntl_lock(fd, F_GETLK, &holder) != 0 || holder.l_type == F_UNLCK ||
            uid_of(long(holder.l_pid)) == long(self))
            return fd;
    }
    if (!replace) {
        if (os().fchmod(fd, 0600) != 0 && !quiet)
            report::err("Cannot set the mode of %s: %s\n", path, strerror(errno));
        return fd;
    }
    // The fresh file has a name of this process's own in root's directory;
    // one left by an earlier process of the same id is removed first.
    const std::string fresh = std::string(path) + "." + std::to_string(long(getpid()));
    os().unlink(fresh.c_str());
    platform::unique_fd made(os().open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.valid() || os().fchmod(made.get(), 0600) != 0 || !lock_fresh_file(made.get()) ||
        os().rename(fresh.c_str(), path) != 0) {
        if (!quiet) report::err("Cannot replace the lock file %s: %s\n", path, strerror(errno));
        if (made.valid()) os().unlink(fresh.c_str());
        return fd;  // the old file, as it is: its locks decide
    }
    if (!quiet) {
        // The pid of a flock is its taker's; in a container the kernel
        // shows 0 for one that has ended.
        std::string held;
        if (stranger > 0)
            held = ", held by process " + std::to_string(stranger) +
                   (process_exists(stranger) ? "" : " (which has ended; a process it started holds it on)");
        else if (!holders.empty())
            held = ", held by a process that cannot be named (one that has ended, or an open file's lock)";
        else if (!listed)
            held = " (its holders cannot be told)";
        report::flush();
        report::err("%s was mode %04o, owner %ld%s; replaced by a file of root's\n", path,
                    unsigned(st.st_mode & 07777), long(st.st_uid), held.c_str());
    }
    os().close(fd);
    *locked = true;
    return made.release();
}

// True while `fd` is still the file at `path`: a run that replaced an
// unsound lock file renamed another over it while this one waited.
bool still_at(const char *path, int fd) {
    struct stat by_fd, by_name;
    if (os().fstat(fd, &by_fd) != 0 || os().lstat(path, &by_name) != 0) return false;
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Opens the lock file, or -1 (after a message when `quiet` is false); a
// lock file that is not root's alone is made so first (make_sound).
int open_lock_file(const char *path, bool quiet, bool *locked) {
    *locked = false;
    // Never through a link, and never truncated or replaced while it is
    // sound: every run locks the same inode. O_NONBLOCK: a FIFO in its
    // place must not hang the open.
    int fd = os().open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EISDIR) fd = os().open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (!quiet) report::err("Cannot open the lock file %s: %s\n", path, strerror(errno));
        return -1;
    }
    return make_sound(path, fd, quiet, locked);
}

}  // namespace

extern "C" {

int upfw_lock(void) {
    if (g_lock_fd >= 0) return 0;
    const char *path = lock_path();
    bool locked = false;
    int fd = -1, waited = -1;
    for (int attempt = 0;; ++attempt) {
        fd = open_lock_file(path, false, &locked);
        if (fd < 0) return -1;
        if (locked) {
            g_lock_fd = fd;
            return 0;
        }
        struct flock region = whole_file(F_WRLCK);
        waited = os().wait_for_lock(fd, &region, kWaitSeconds);
        if (waited != 0 || still_at(path, fd) || attempt == 2) break;
        os().close(fd);  // replaced while this run waited: the new file is the lock
    }
    if (waited == 0) {
        // Another update holds both locks and releases both at once; a
        // flock alone is a script's (flock /run/update.lock CMD).
        if (os().wait_for_file_lock(fd, kWaitSeconds) == 0) {
            g_lock_fd = fd;
            return 0;
        }
        if (errno == EAGAIN)
            report::err("Another program holds %s (flock)\n", path);
        else
            report::err("Cannot lock %s: %s\n", path, strerror(errno));
        os().close(fd);  // releases the record lock too
        return -1;
    }
    if (errno != EAGAIN && errno != EACCES) {
        report::err("Cannot lock %s: %s\n", path, strerror(errno));
    } else {
        struct flock holder = whole_file(F_WRLCK);
        if (os().fcntl_lock(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
            report::err("Another update is running: process %ld holds %s\n", long(holder.l_pid), path);
        else
            report::err("Another update is running: %s is held\n", path);
    }
    os().close(fd);
    return -1;
}

int upfw_try_lock(void) {
    if (g_lock_fd >= 0) return 0;
    bool locked = false;
    int fd = open_lock_file(lock_path(), true, &locked);
    if (fd < 0) return -1;
    if (locked) {
        g_lock_fd = fd;
        return 0;
    }
    struct flock region = whole_file(F_WRLCK);
    if (os().fcntl_lock(fd, F_SETLK, &region) == 0 && still_at(lock_path(), fd) &&
        os().wait_for_file_lock(fd, 0) == 0) {
        g_lock_fd = fd;
        return 0;
    }
    os().close(fd);
    return -1;
}

int upfw_lock_held(void) { return g_lock_fd >= 0 ? 1 : 0; }

int upfw_unlock(void) {
    if (g_lock_fd < 0) return -1;
    struct flock region = whole_file(F_UNLCK);
    os().fcntl_lock(g_lock_fd, F_SETLK, &region);
    os().close(g_lock_fd);  // the flock goes with the last descriptor
    g_lock_fd = -1;
    return 0;
}

long upfw_lock_holder(void) {
    // Closing any descriptor of the lock file would release this process's
    // own lock; a process that holds it knows no other does.
    if (g_lock_fd >= 0) return 0;
    int fd = os().open(lock_path(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock holder = whole_file(F_WRLCK);
    long pid = os().fcntl_lock(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? long(holder.l_pid) : 0;
    // A flock alone (a script's `flock /run/update.lock CMD`): the kernel's
    // list names the process that took it.
    struct stat st;
    std::vector<Holder> holders;
    if (!pid && os().fstat(fd, &st) == 0 && holders_of(st, &holders))
        for (const Holder &h : holders)
            if (h.flock && h.pid > 0) {
                pid = h.pid;
                break;
            }
    os().close(fd);
    return pid;
}

}  // extern "C"
