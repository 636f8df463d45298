// Small helpers shared by the simulated recorder's devices (not part of
// its interface).
#pragma once

#include <cerrno>
#include <string>
#include <vector>

namespace sim {

std::vector<std::string> split(const std::string &text, char sep);
std::string trim(const std::string &s);
// "mtdN" or "mtdN:rest" -> N and rest; -1 when it names no device.
int parse_device_item(const std::string &item, std::string *rest);
// Sets errno and gives -1, as a failing system call does.
inline int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace sim
