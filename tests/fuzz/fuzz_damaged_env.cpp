// Two damaged environment copies (both fail their CRC, the CRC is left as
// the input has it): reading what each still holds, the report of them,
// and the rebuild from them with each choice, on a simulated recorder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/env_mend.h"
#include "env/env.h"
#include "env/loaded.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/env_fixture.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"

namespace {
std::string g_dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz::start_board("fuzzdamaged").dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input's first half is copy 0, the rest copy 1, each a whole block
    // (what the input leaves out erased), CRC and all.
    const size_t half = size / 2;
    std::vector<uint8_t> copies(2 * sim::kEnvBlockSize, 0xFF);
    memcpy(copies.data(), data, std::min(half, sim::kEnvBlockSize));
    memcpy(copies.data() + sim::kEnvBlockSize, data + half, std::min(size - half, sim::kEnvBlockSize));
    env::read_entries(copies.data(), sim::kEnvBlockSize);
    env::read_entries(copies.data() + sim::kEnvBlockSize, sim::kEnvBlockSize);
    env::read_entries(data, size);

    FILE *f = fopen(sim::flash_path(g_dir, 1).c_str(), "r+b");
    if (!f) abort();
    fwrite(copies.data(), 1, copies.size(), f);
    fclose(f);
    if (env_init() != 0) return 0;
    display_info();
    // Each way of choosing between the copies, and choices that are text
    // from the copies themselves.
    static const char *const choices[] = {"agreed", "0", "1", "bootargs=1,bootcmd=0"};
    boot::rebuild_environment(choices[size % 4]);
    if (size > 1 && data[0] == '#') {
        const std::string text(reinterpret_cast<const char *>(data) + 1, strnlen(reinterpret_cast<const char *>(data) + 1, size - 1));
        boot::rebuild_environment(text.c_str());
    }
    boot::write_default_environment(1 + size % 2);
    env_deinit();
    return 0;
}
