// Hostile upgrade images for the JSON listing (-l --json): the header, the
// slots' names and offsets, and the signature as the run's one check found
// it, with the keys of a recorder that trusts none.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/json_report.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"
#include "trust/signature_check.h"
#include "upfw/opened_image.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::SimOs &board = fuzz::start_board("fuzzlisting");
    g_path = board.host_path("/dev/shm/updateFM.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz::write_input(g_path, data, size)) return 0;
    upfw::Image image;
    if (upfw::open_image("/dev/shm/updateFM.bin", &image) != 0 || !image.valid()) return 0;
    // The keys of a recorder without a key directory: no key, no check.
    const trust::TrustedKeys trusted = trust::trusted_keys();
    const trust::Verdict verdict = trust::check_image(image, trusted);
    cli::json::print_listing(image, trusted, verdict);
    fflush(stdout);
    return 0;
}
