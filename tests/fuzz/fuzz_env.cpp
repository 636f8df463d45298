// Hostile environment blocks: loading, walking the list, reading records
// and boot lines, and one change, on a simulated recorder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "env/env.h"
#include "platform/os.h"
#include "ptb/ptb.h"
#include "ptb/records.h"
#include "sim/board.h"
#include "sim/env_fixture.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"

namespace {
std::string g_dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz::start_board("fuzzenv").dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input is the block's text area and save counter; the CRC is made
    // right so that the load takes it (a bad CRC only leads to the default).
    fuzz::write_env_copies(g_dir, data, size);

    if (env_init() != 0) return 0;
    hs_getenv("bootargs");
    hs_getenv("");
    hs_getenv("a=b");
    hs_printenv();
    ptb_snapshot snap;
    get_env_mtd_table(&snap);
    set_env_cmdline(&snap);
    std::string text(reinterpret_cast<const char *>(data), size);
    ptb::parse_version_text(text.c_str());
    if (size > 0 && data[0] & 1) hs_setenv("bootdelay", text.c_str());
    env_deinit();
    return 0;
}
