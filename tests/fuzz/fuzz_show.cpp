// --show over a hostile environment whose CRC is right: the records, the
// boot lines, the next boot and the version report, as text and as JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "cli/json_report.h"
#include "env/env.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/env_fixture.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"

namespace {
std::string g_dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz::start_board("fuzzshow").dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input is the block's text area (after the CRC); the CRC is made
    // right, so the report reads it as the recorder's.
    fuzz::write_env_copies(g_dir, data, size);
    if (env_init() != 0) return 0;
    display_info();
    print_partition_summary();
    print_version_report();
    cli::json::print_show();
    fflush(stdout);
    env_deinit();
    return 0;
}
