// The outcome of a step that can fail for a reason a person must see: the
// result code the run ends with, the errno of the call that failed, and the
// cause in words ("fs2: program failed at 0x1a0000: Input/output error").
// A status never prints: it travels up to the edge (the command line, the C
// result structure, the JSON line), which decides what to show.
#pragma once

#include <cstdarg>
#include <string>

namespace status {

class Status {
public:
    // Success.
    Status() = default;

    // A failure with result code `code` (non-zero), the errno `error` of the
    // call that failed (0 when none did) and the cause formatted as printf
    // formats it; with `error` set, ": <strerror(error)>" ends the cause.
    static Status failure(int code, int error, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // The same with the errno of the moment.
    static Status from_errno(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

    bool ok() const { return code_ == 0 && !failed_; }
    explicit operator bool() const { return ok(); }
    int code() const { return code_; }
    int error() const { return error_; }
    const std::string &cause() const { return cause_; }

    // The same failure under another result code (a layer that knows which
    // code the run ends with), the cause kept.
    Status with_code(int code) const;
    // The cause with `prefix` before it ("fs2: " + "program failed ...").
    Status with_context(const std::string &prefix) const;

private:
    static Status make(int code, int error, const char *format, va_list args);

    int code_ = 0;
    int error_ = 0;
    bool failed_ = false;
    std::string cause_;
};

}  // namespace status
