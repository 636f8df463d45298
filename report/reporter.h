// The library's side of the reporter: the calls every subsystem uses to
// show a line to a person. Nothing in the library writes to a stream or a
// descriptor for a person to read except through here.
#pragma once

#include <cstdarg>

#include "report/report.h"

namespace report {

// A line (or part of one) for standard output / standard error, formatted
// as printf formats it.
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
void err(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vout(const char *format, va_list args);
void verr(const char *format, va_list args);
// "what: <strerror(errno)>\n" on standard error, as perror(3) prints it;
// errno is left as it was.
void errno_line(const char *what);
// Text as it stands (no formatting).
void text(upfw_report_stream stream, const char *text);
// Hands what was written to standard output so far on before anything else
// writes to the same descriptor (another stream, a child process), so the
// lines keep their order also when the output is a pipe. Does nothing for a
// reporter of the caller's own.
void flush();
// Before a child process writes to the program's own descriptors: both
// standard streams handed on, so its output comes after what was printed
// before it (with any reporter; the streams are the process's).
void flush_streams();
// Whether the default reporter (the process's standard streams) is in use.
bool is_default();

}  // namespace report
