// The one door to the operating system.
//
// Every file, device, ioctl, register window, shell command, sync and sleep
// of the product goes through the process-wide Os instance below. The real
// recorder uses LinuxOs (a thin pass-through); the simulated recorder in sim/
// plays the same calls against a board directory. The calls keep the shape
// and error conventions (-1 and errno) of the Linux calls they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

class Os {
public:
    virtual ~Os() = default;

    // Files and character devices.
    virtual int open(const char *path, int flags, mode_t mode = 0) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void *buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void *buf, size_t count) = 0;
    virtual ssize_t pread(int fd, void *buf, size_t count, off_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int fstat(int fd, struct stat *st) = 0;
    virtual int stat(const char *path, struct stat *st) = 0;
    virtual int lstat(const char *path, struct stat *st) = 0;
    // The names in a directory (without "." and ".."), sorted; -1 and errno
    // when it cannot be read.
    virtual int list_directory(const char *path, std::vector<std::string> *names) = 0;
    virtual int fsync(int fd) = 0;
    virtual int isatty(int fd) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int rename(const char *from, const char *to) = 0;
    // Gives the unnamed file `fd` (opened with O_TMPFILE) the new name
    // `path`; fails with EEXIST when the name is taken (linkat(2)).
    virtual int link_unnamed(int fd, const char *path) = 0;
    virtual int unlink(const char *path) = 0;
    // ioctl with a pointer argument (MTD requests, struct answers) ...
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    // ... and with a plain integer argument (the I2C driver's requests).
    virtual int ioctl_value(int fd, unsigned long request, unsigned long value) = 0;
    // Record locks: fcntl(fd, F_SETLK / F_GETLK, lock).
    virtual int fcntl_lock(int fd, int command, struct flock *lock) = 0;
    // A record lock waited for in real time (also in a simulation, where
    // sleeps are not slept): 0 once held, -1 with EAGAIN when another
    // process still holds it after `seconds`, -1 and errno on any other error.
    virtual int wait_for_lock(int fd, struct flock *lock, unsigned seconds) = 0;
    // flock(fd, LOCK_EX) waited for in the same way (0 seconds: tried
    // once): 0 once held, -1 with EAGAIN when another open file still holds
    // it after `seconds`, -1 and errno on any other error.
    virtual int wait_for_file_lock(int fd, unsigned seconds) = 0;
    // The target of a symbolic link, as readlink(2) gives it.
    virtual int readlink(const char *path, std::string *target) = 0;
    // The working directory, for paths given relative to it.
    virtual int getcwd(std::string *path) = 0;

    // Read-only mapping of an ordinary file.
    virtual void *map_file(int fd, size_t length) = 0;
    virtual int unmap_file(void *addr, size_t length) = 0;

    // Device-register windows (e.g. the MAC's MDIO registers through /dev/mem).
    // Registers are touched only through the accessors, as a driver would.
    virtual void *map_registers(int fd, off_t physical, size_t length) = 0;
    virtual int unmap_registers(void *base, size_t length) = 0;
    virtual uint32_t reg_read32(void *base, size_t offset) = 0;
    virtual void reg_write32(void *base, size_t offset, uint32_t value) = 0;

    // The shell: wait status as system(3) gives it; a stream of the
    // command's output as popen(3) gives it, closed with pclose.
    virtual int system(const char *command) = 0;
    virtual FILE *popen(const char *command, const char *mode) = 0;
    virtual int pclose(FILE *stream) = 0;

    virtual void sync() = 0;
    virtual unsigned sleep(unsigned seconds) = 0;
    virtual int usleep(unsigned microseconds) = 0;
    virtual time_t time() = 0;
};

// The process-wide instance. LinuxOs until someone installs another.
Os &os();
// Installs `instance` (not owned); nullptr goes back to LinuxOs.
void set_os(Os *instance);

Os &linux_os();

// Owns a descriptor opened through the Os; closes it on every path.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) os().close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the result (for callers that check close).
    int close() {
        int fd = release();
        return fd >= 0 ? os().close(fd) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace platform

namespace platform {
// Runs a shell command the way the product always does: standard output and
// standard error are flushed first, so that what the program printed before
// comes before what the child prints, also when the output is a pipe.
int run_shell(const char *command);
// opendir/readdir over a path of this machine, for the Os implementations.
int read_directory(const char *path, std::vector<std::string> *names);
// linkat(2) of a descriptor of this machine to `path`, through the
// descriptor's /proc/self/fd entry (no capability needed).
int link_unnamed_file(int fd, const char *path);
FILE *open_shell_pipe(const char *command);
// The real-time wait of Os::wait_for_lock on a descriptor of this machine.
int wait_for_record_lock(int fd, struct flock *lock, unsigned seconds);
// The real-time wait of Os::wait_for_file_lock on a descriptor of this machine.
int wait_for_whole_file_lock(int fd, unsigned seconds);
int read_link(const char *path, std::string *target);
int current_directory(std::string *path);
}  // namespace platform
