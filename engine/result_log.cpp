// The result log /mnt/nand/upfw.log: the result code of the last
// installation, refused image or failed unpacking, and its message.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "report/reporter.h"
#include "platform/os.h"
#include "engine/installation.h"

using platform::os;

namespace {

// Beside the log, on the same file system, so the rename replaces it whole.
constexpr char kLogTemporary[] = "/mnt/nand/upfw.log.tmp";

// Writes all of `text`; false with errno set otherwise (a short write on a
// file means the file system is full).
bool write_all(int fd, const char *text, size_t length) {
    const ssize_t n = os().write(fd, text, length);
    if (n == ssize_t(length)) return true;
    if (n >= 0) errno = ENOSPC;
    return false;
}

// A diagnostic on standard error, after what standard output holds, so a
// combined log reads in order.
void say_failure(const char *what, bool quiet) {
    if (quiet) return;
    report::flush();
    report::errno_line(what);
}

int give_up(int fd, const char *what, bool quiet) {
    say_failure(what, quiet);
    os().close(fd);
    os().unlink(kLogTemporary);
    return -1;
}

}  // namespace

int engine::write_result_log(int code, const char *message, bool quiet) {
    // The log is replaced whole or not at all: it is written beside the old
    // one and renamed over it, so a full file system or a power cut leaves
    // the previous result rather than an empty or half-written log.
    char buffer[256];
    memset(buffer, 0, sizeof buffer);
    int fd = os().open(kLogTemporary, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        say_failure("open /mnt/nand/upfw.log", quiet);
        return -1;
    }
    snprintf(buffer, sizeof buffer, "%d\n", code);
    if (!write_all(fd, buffer, strlen(buffer))) return give_up(fd, "write /mnt/nand/upfw.log", quiet);
    if (!quiet) {
        report::flush();
        report::text(UPFW_REPORT_ERR, message ? message : "");
    }
    snprintf(buffer, sizeof buffer, "%s", message ? message : "");
    const size_t length = strlen(buffer);
    if (!write_all(fd, buffer, length)) return give_up(fd, "write upfw.log", quiet);
    if (os().fsync(fd) != 0) return give_up(fd, "write upfw.log", quiet);
    if (os().close(fd) != 0) {
        say_failure("write upfw.log", quiet);
        os().unlink(kLogTemporary);
        return -1;
    }
    if (os().rename(kLogTemporary, kResultLog) != 0) {
        say_failure("rename /mnt/nand/upfw.log", quiet);
        os().unlink(kLogTemporary);
        return -1;
    }
    return int(length);
}

extern "C" int UPFW_log(int code, char *message) { return engine::write_result_log(code, message, false); }
