// The result log /mnt/nand/upfw.log: the result code of the last
// installation, refused image or failed unpacking, and its message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "report/reporter.h"
#include "platform/os.h"
#include "status/status.h"
#include "engine/installation.h"

using platform::os;

bool engine::say_if_foreign(const char *path) {
    struct stat st;
    if (os().lstat(path, &st) != 0) return false;
    const char *what = S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : !S_ISREG(st.st_mode) ? "not a regular file"
                       : st.st_uid != geteuid() ? "another owner's file"
                                                : nullptr;
    if (!what) return false;
    report::flush();
    report::err("%s was %s; it is replaced, not written through\n", path, what);
    return true;
}

namespace {

// Beside the log, on the same file system, so the rename replaces it whole.
constexpr char kLogTemporary[] = "/mnt/nand/upfw.log.tmp";

// The log is the program's own file, 0644 whatever the umask.
constexpr mode_t kLogMode = 0644;

// Writes all of `text`; false with errno set otherwise (a short write on a
// file means the file system is full).
bool write_all(int fd, const char *text, size_t length) {
    const ssize_t n = os().write(fd, text, length);
    if (n == ssize_t(length)) return true;
    if (n >= 0) errno = ENOSPC;
    return false;
}

// When the message reaches standard error: never (the in-progress entry),
// once the code line is written (UPFW_log, as its callers know it), or
// always, the log written or not (the verdict of a run: a person must read
// it even when /mnt/nand is full or missing).
enum class Show { Never, OnceLogged, Always };

class LogWriter {
public:
    LogWriter(const char *message, Show show) : message_(message ? message : ""), show_(show) {}

    // Shows the message, once.
    void show() {
        if (show_ == Show::Never || shown_) return;
        shown_ = true;
        report::flush();
        report::text(UPFW_REPORT_ERR, message_);
    }

    // The diagnostic of the step that failed, after what standard output
    // holds (so a combined log reads in order), then the verdict when it
    // is shown always and has not been yet. -1.
    int fail(int fd, const char *what) {
        failure_ = status::Status::from_errno(-1, "%s", what);
        if (show_ != Show::Never) {
            report::flush();
            report::errno_line(what);
        }
        if (show_ == Show::Always) show();
        if (fd >= 0) os().close(fd);
        os().unlink(kLogTemporary);
        return -1;
    }

    int write(int code) {
        // The log is replaced whole or not at all: it is written beside the
        // old one and renamed over it, so a full file system or a power cut
        // leaves the previous result rather than an empty or half-written
        // log.
        char buffer[256];
        memset(buffer, 0, sizeof buffer);
        // The temporary is created afresh, never opened through a link
        // someone planted there: a leftover of a killed run (or a planted
        // link) is unlinked first, which removes the link, not its target.
        engine::say_if_foreign(kLogTemporary);
        if (os().unlink(kLogTemporary) != 0 && errno != ENOENT) return fail(-1, "remove /mnt/nand/upfw.log.tmp");
        int fd = os().open(kLogTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogMode);
        if (fd < 0) return fail(-1, "open /mnt/nand/upfw.log");
        if (os().fchmod(fd, kLogMode) != 0) return fail(fd, "chmod /mnt/nand/upfw.log");
        snprintf(buffer, sizeof buffer, "%d\n", code);
        if (!write_all(fd, buffer, strlen(buffer))) return fail(fd, "write /mnt/nand/upfw.log");
        show();
        snprintf(buffer, sizeof buffer, "%s", message_);
        const size_t length = strlen(buffer);
        if (!write_all(fd, buffer, length)) return fail(fd, "write upfw.log");
        if (os().fsync(fd) != 0) return fail(fd, "write upfw.log");
        const int closed = os().close(fd);
        if (closed != 0) return fail(-1, "write upfw.log");
        engine::say_if_foreign(engine::kResultLog);
        if (os().rename(kLogTemporary, engine::kResultLog) != 0) return fail(-1, "rename /mnt/nand/upfw.log");
        return int(length);
    }

    // Why the log could not be written, as the line said it; success when
    // it was.
    const status::Status &failure() const { return failure_; }

private:
    const char *message_;
    Show show_;
    bool shown_ = false;
    status::Status failure_;
};

}  // namespace

int engine::write_result_log(int code, const char *message, bool quiet) {
    return LogWriter(message, quiet ? Show::Never : Show::Always).write(code);
}

status::Status engine::log_result(int code, const char *message) {
    LogWriter writer(message, Show::Always);
    writer.write(code);
    return writer.failure();
}

extern "C" int UPFW_log(int code, char *message) {
    if (!message) return -1;
    return LogWriter(message, Show::OnceLogged).write(code);
}
