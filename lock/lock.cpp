#include "lock/lock.h"
#include "report/reporter.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Opens the lock file, or -1 (after a message when `quiet` is false).
int open_lock_file(const char *path, bool quiet) {
    // Never through a link: the lock file is created by root, in root's
    // directory, and nothing else.
    int fd = os().open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && !quiet) report::err("Cannot open the lock file %s: %s\n", path, strerror(errno));
    return fd;
}

}  // namespace

extern "C" {

int upfw_lock(void) {
    if (g_lock_fd >= 0) return 0;
    const char *path = lock_path();
    int fd = open_lock_file(path, false);
    if (fd < 0) return -1;
    struct flock region = whole_file(F_WRLCK);
    if (os().wait_for_lock(fd, &region, kWaitSeconds) == 0) {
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
    int fd = open_lock_file(lock_path(), true);
    if (fd < 0) return -1;
    struct flock region = whole_file(F_WRLCK);
    if (os().fcntl_lock(fd, F_SETLK, &region) == 0 && os().wait_for_file_lock(fd, 0) == 0) {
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
    const bool held = os().fcntl_lock(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
    os().close(fd);
    return held ? long(holder.l_pid) : 0;
}

}  // extern "C"
