// The real operating system: every call goes straight to Linux.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <linux/i2c-dev.h>
#include <mtd/mtd-user.h>

#include "platform/os.h"

namespace platform {
namespace {

// A pass-through to Linux: each override calls the Linux function of the same shape, so its return
// value and errno are the kernel's. The calls with no single Linux equivalent (directory listing,
// naming an unnamed file, timed lock waits, readlink and getcwd into strings) go to the platform
// helper functions instead.
class LinuxOs final : public Os {
public:
    int open(const char *path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    int close(int fd) override { return ::close(fd); }
    ssize_t read(int fd, void *buf, size_t count) override { return ::read(fd, buf, count); }
    ssize_t write(int fd, const void *buf, size_t count) override { return ::write(fd, buf, count); }
    ssize_t pread(int fd, void *buf, size_t count, off_t offset) override {
        return ::pread(fd, buf, count, offset);
    }
    ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) override {
        return ::pwrite(fd, buf, count, offset);
    }
    off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    int fstat(int fd, struct stat *st) override { return ::fstat(fd, st); }
    int stat(const char *path, struct stat *st) override { return ::stat(path, st); }
    int lstat(const char *path, struct stat *st) override { return ::lstat(path, st); }
    int list_directory(const char *path, std::vector<std::string> *names) override {
        return read_directory(path, names);
    }
    int fsync(int fd) override { return ::fsync(fd); }
    int isatty(int fd) override { return ::isatty(fd); }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    int rename(const char *from, const char *to) override { return ::rename(from, to); }
    int link_unnamed(int fd, const char *path) override { return link_unnamed_file(fd, path); }
    int unlink(const char *path) override { return ::unlink(path); }
    // ioctl is variadic, so the type of the third argument matters to the driver; this overload
    // passes a pointer, and ioctl_value passes a plain unsigned long.
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    int fcntl_lock(int fd, int command, struct flock *lock) override { return ::fcntl(fd, command, lock); }
    int wait_for_lock(int fd, struct flock *lock, unsigned seconds) override {
        return wait_for_record_lock(fd, lock, seconds);
    }
    int wait_for_file_lock(int fd, unsigned seconds) override { return wait_for_whole_file_lock(fd, seconds); }
    int readlink(const char *path, std::string *target) override { return read_link(path, target); }
    int getcwd(std::string *path) override { return current_directory(path); }
    int ioctl_value(int fd, unsigned long request, unsigned long value) override {
        return ::ioctl(fd, request, value);
    }

    // A private, read-only mapping from offset 0 of the file. MAP_FAILED becomes nullptr, so
    // callers test for null, and errno is left as mmap set it.
    void *map_file(int fd, size_t length) override {
        void *p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    int unmap_file(void *addr, size_t length) override { return ::munmap(addr, length); }

    // A shared, read-write mapping, so stores reach the device and are not copied on write.
    // `physical` is the mmap file offset, so the kernel refuses it when it is not page-aligned.
    void *map_registers(int fd, off_t physical, size_t length) override {
        void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, physical);
        return p == MAP_FAILED ? nullptr : p;
    }
    int unmap_registers(void *base, size_t length) override { return ::munmap(base, length); }
    // Through volatile, each call does exactly one 32-bit load that the compiler may not cache or
    // drop. `offset` is in bytes: offset 8 reads the third word of the window.
    uint32_t reg_read32(void *base, size_t offset) override {
        return *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset);
    }
    // The volatile store keeps every write, even repeated writes of one value, as a separate
    // access to the register.
    void reg_write32(void *base, size_t offset, uint32_t value) override {
        *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(base) + offset) = value;
    }

    int system(const char *command) override { return ::system(command); }
    FILE *popen(const char *command, const char *mode) override { return ::popen(command, mode); }
    int pclose(FILE *stream) override { return ::pclose(stream); }

    void sync() override { ::sync(); }
    unsigned sleep(unsigned seconds) override { return ::sleep(seconds); }
    int usleep(unsigned microseconds) override { return ::usleep(microseconds); }
    time_t time() override { return ::time(nullptr); }
};

}  // namespace

// A function-local static is built on the first call, safely even across threads, and lives until
// the program exits; os() returns it whenever nothing has been installed.
Os &linux_os() {
    static LinuxOs instance;
    return instance;
}

}  // namespace platform
