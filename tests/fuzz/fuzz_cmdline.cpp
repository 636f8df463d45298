// The command line's words: reading numbers and finding the image path
// among options, as the parser does before anything acts.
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
    for (auto &w : words) {
        (void)cli::read_number(w.c_str());
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    const char *last = nullptr;
    cli::count_operands(int(words.size()), argv.data(), &last);
    return 0;
}
