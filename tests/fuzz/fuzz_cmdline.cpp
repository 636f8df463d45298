// The command line's words read whole against the option table, as the
// program reads them before anything acts: every value's rule, the image
// path among the options.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Words are separated by NUL bytes.
    std::vector<std::string> words = {"update"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    cli::CommandLine line;
    (void)cli::read_command_line(int(words.size()), argv.data(), &line);
    return 0;
}
