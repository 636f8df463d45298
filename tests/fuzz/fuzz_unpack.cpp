// Hostile upgrade images through a door that unpacks them (-a, -e): the
// admission (one pass: signature, CRC-32s, private copies), the release
// floor, the compatibility check where the mode asks for it, and the
// unpacking into the recorder's scratch directory, on a simulated recorder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"
#include "upfw/upfw.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::SimOs &board = fuzz::start_board("fuzzunpack");
    g_path = board.host_path("/dev/shm/updateFM.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!fuzz::write_input(g_path, data, size)) return 0;
    // The modes of -a and -e, and one no door uses.
    static const int modes[] = {0, 1, 2, 7};
    UPFW_analysis_img("/dev/shm/updateFM.bin", modes[size % 4]);
    return 0;
}
