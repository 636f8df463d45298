// The default reporter writes through stdio, exactly as the program always
// printed; a reporter of the caller's own receives the formatted text.
//
// Reporting a line never changes errno: a caller often reports a failure
// and then hands its errno on (or names it in the next line), and stdio may
// set errno on its own (the first write to a stream asks whether it is a
// terminal).
#include "report/reporter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

upfw_report_fn g_fn = nullptr;
void *g_context = nullptr;

// Keeps errno as it was when the report began.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    int saved() const { return saved_; }

private:
    int saved_;
};

FILE *stream_of(upfw_report_stream stream) { return stream == UPFW_REPORT_ERR ? stderr : stdout; }

// Hands a caller's reporter the whole text at once, however long: most
// lines fit the buffer on the stack; a longer one (a whole boot line, an
// environment variable) is formatted again into a buffer of its own size.
void hand_formatted(upfw_report_stream stream, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = vsnprintf(small, sizeof small, format, args);
    if (n >= 0 && size_t(n) < sizeof small) {
        g_fn(stream, small, g_context);
    } else if (n >= 0) {
        // Without the memory for it, the start of the text is better than
        // nothing (and nothing may be thrown across the C API).
        std::unique_ptr<char[]> big(new (std::nothrow) char[size_t(n) + 1]);
        if (big) vsnprintf(big.get(), size_t(n) + 1, format, again);
        g_fn(stream, big ? big.get() : small, g_context);
    }
    va_end(again);
}

void vreport(upfw_report_stream stream, const char *format, va_list args) {
    KeepErrno keep;
    if (!g_fn)
        vfprintf(stream_of(stream), format, args);
    else
        hand_formatted(stream, format, args);
}

}  // namespace

extern "C" void upfw_set_reporter(upfw_report_fn fn, void *context) {
    KeepErrno keep;
    // What the default reporter has buffered so far belongs before
    // anything the new reporter receives.
    if (!g_fn) fflush(stdout);
    g_fn = fn;
    g_context = fn ? context : nullptr;
}

namespace report {

void vout(const char *format, va_list args) { vreport(UPFW_REPORT_OUT, format, args); }
void verr(const char *format, va_list args) { vreport(UPFW_REPORT_ERR, format, args); }

void out(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vout(format, args);
    va_end(args);
}

void err(const char *format, ...) {
    va_list args;
    va_start(args, format);
    verr(format, args);
    va_end(args);
}

void errno_line(const char *what) {
    KeepErrno keep;
    if (!g_fn)
        perror(what);
    else if (what && *what)
        err("%s: %s\n", what, strerror(keep.saved()));
    else
        err("%s\n", strerror(keep.saved()));
}

void text(upfw_report_stream stream, const char *text) {
    if (!text) return;
    KeepErrno keep;
    if (!g_fn)
        fputs(text, stream_of(stream));
    else
        g_fn(stream, text, g_context);
}

void flush() {
    KeepErrno keep;
    if (!g_fn) fflush(stdout);
}

void flush_streams() {
    fflush(stdout);
    fflush(stderr);
}

bool is_default() { return g_fn == nullptr; }

}  // namespace report
