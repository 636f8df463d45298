#include "platform/os.h"
#include "report/reporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace platform {
namespace {
Os *g_installed = nullptr;
}

Os &os() { return g_installed ? *g_installed : linux_os(); }

void set_os(Os *instance) { g_installed = instance; }

int link_unnamed_file(int fd, const char *path) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

int read_directory(const char *path, std::vector<std::string> *names) {
    DIR *dir = opendir(path);
    if (!dir) return -1;
    names->clear();
    // A listing cut short by an error is no listing: the caller must not
    // take the names it got for all there are.
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) break;
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        names->clear();
        errno = error;
        return -1;
    }
    std::sort(names->begin(), names->end());
    return 0;
}

int run_shell(const char *command) {
    report::flush_streams();
    return os().system(command);
}

FILE *open_shell_pipe(const char *command) {
    report::flush_streams();
    return os().popen(command, "r");
}

namespace {

// Asks for a lock every few milliseconds until a monotonic deadline: the
// kernel has no timed F_SETLKW nor timed flock, and a timer signal would
// reach into the recorder's application, which links this library. A run
// that waits takes the lock within milliseconds of its release.
// `try_once` returns 0 when taken, 1 when busy, -1 on another error.
template <typename TryOnce>
int poll_for_lock(unsigned seconds, TryOnce try_once) {
    constexpr long kStepNs = 5 * 1000 * 1000;
    struct timespec now, deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(seconds);
    for (;;) {
        const int r = try_once();
        if (r <= 0) return r;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            errno = EAGAIN;
            return -1;
        }
        struct timespec step = {0, kStepNs};
        nanosleep(&step, nullptr);
    }
}

}  // namespace

int wait_for_record_lock(int fd, struct flock *lock, unsigned seconds) {
    return poll_for_lock(seconds, [&] {
        struct flock request = *lock;
        if (::fcntl(fd, F_SETLK, &request) == 0) return 0;
        return errno == EAGAIN || errno == EACCES ? 1 : -1;
    });
}

int wait_for_whole_file_lock(int fd, unsigned seconds) {
    return poll_for_lock(seconds, [&] {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        return errno == EWOULDBLOCK || errno == EINTR ? 1 : -1;
    });
}

int read_link(const char *path, std::string *target) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path, buffer, sizeof buffer);
    if (n < 0) return -1;
    if (size_t(n) == sizeof buffer) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target->assign(buffer, size_t(n));
    return 0;
}

int current_directory(std::string *path) {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return -1;
    *path = buffer;
    return 0;
}

}  // namespace platform
