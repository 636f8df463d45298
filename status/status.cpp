/*
 * Builds failed statuses: failure and from_errno pass their printf arguments to make, which
 * records the code and errno, marks the status failed and formats the cause. with_code and
 * with_context copy a status and change only one part of it.
 */
#include "status/status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace status {
namespace {

// Formats in two passes. The first vsnprintf only measures and uses up args, so the copy made
// before it feeds the second pass. The byte added for the terminator is trimmed afterwards. When
// the format yields nothing, the cause still gets the errno text.
std::string format_cause(int error, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    std::string cause;
    if (n > 0) {
        cause.resize(size_t(n) + 1);
        vsnprintf(&cause[0], cause.size(), format, again);
        cause.resize(size_t(n));
    }
    va_end(again);
    if (error != 0) {
        cause += ": ";
        cause += strerror(error);
    }
    return cause;
}

}  // namespace

Status Status::make(int code, int error, const char *format, va_list args) {
    Status s;
    s.code_ = code;
    s.error_ = error;
    // This flag is kept apart from the code, so a failure stays not ok even under code 0, as
    // with_code(0) can produce.
    s.failed_ = true;
    s.cause_ = format_cause(error, format, args);
    return s;
}

Status Status::failure(int code, int error, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Status s = make(code, error, format, args);
    va_end(args);
    return s;
}

Status Status::from_errno(int code, const char *format, ...) {
    // errno is read before formatting, which can change it, and is restored below so the caller
    // still sees the same value.
    const int error = errno;
    va_list args;
    va_start(args, format);
    Status s = make(code, error, format, args);
    va_end(args);
    errno = error;
    return s;
}

Status Status::with_code(int code) const {
    Status s = *this;
    s.code_ = code;
    return s;
}

Status Status::with_context(const std::string &prefix) const {
    Status s = *this;
    s.cause_ = prefix + s.cause_;
    return s;
}

}  // namespace status
