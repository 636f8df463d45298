/*
 * Text helpers for the simulated devices: splitting text on a separator with empty pieces dropped,
 * trimming spaces, tabs and newlines from both ends, and reading an "mtdN" or "mtdN:rest" device
 * item into its number and the text after the colon.
 */
#include "sim/sim_util.h"

#include <cstdlib>
#include <sstream>

namespace sim {

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

int parse_device_item(const std::string &item, std::string *rest) {
    if (item.compare(0, 3, "mtd") != 0) return -1;
    char *end = nullptr;
    long n = strtol(item.c_str() + 3, &end, 10);
    // Only the numbers 0 to 9 are accepted, so "mtd12" gives -1, while "mtd3x" gives 3 with an
    // empty rest because rest only starts at a ':' right after the digits.
    if (end == item.c_str() + 3 || n < 0 || n > 9) return -1;
    if (rest) *rest = *end == ':' ? std::string(end + 1) : std::string();
    return int(n);
}

}  // namespace sim
