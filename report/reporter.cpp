// The default reporter writes through stdio, exactly as the program always
// printed; a reporter of the caller's own receives the formatted text.
#include "report/reporter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

upfw_report_fn g_fn = nullptr;
void *g_context = nullptr;

FILE *stream_of(upfw_report_stream stream) { return stream == UPFW_REPORT_ERR ? stderr : stdout; }

void vreport(upfw_report_stream stream, const char *format, va_list args) {
    if (!g_fn) {
        vfprintf(stream_of(stream), format, args);
        return;
    }
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        g_fn(stream, small, g_context);
    } else {
        std::string big(size_t(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), format, again);
        big.resize(size_t(n));
        g_fn(stream, big.c_str(), g_context);
    }
    va_end(again);
}

}  // namespace

extern "C" void upfw_set_reporter(upfw_report_fn fn, void *context) {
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
    const int saved = errno;
    if (!g_fn) {
        perror(what);
    } else if (what && *what) {
        err("%s: %s\n", what, strerror(saved));
    } else {
        err("%s\n", strerror(saved));
    }
    errno = saved;
}

void text(upfw_report_stream stream, const char *text) {
    if (!g_fn)
        fputs(text, stream_of(stream));
    else
        g_fn(stream, text, g_context);
}

void flush() {
    if (!g_fn) fflush(stdout);
}

bool is_default() { return g_fn == nullptr; }

}  // namespace report
