// The chip-info record: read from the environment's "chipinfo" when it
// holds one, else from the identity EEPROM (and stored), over fuzzed bytes
// in both, on a simulated recorder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "board/board.h"
#include "env/env.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"

namespace {
std::string g_dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz::start_board("fuzzchipinfo").dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first 256 bytes are the EEPROM; what follows, up to a NUL, the
    // environment's value (none when the input ends first).
    std::string eeprom(256, '\xFF');
    memcpy(&eeprom[0], data, std::min<size_t>(size, 256));
    FILE *f = fopen((g_dir + "/eeprom.bin").c_str(), "wb");
    if (!f) abort();
    fwrite(eeprom.data(), 1, eeprom.size(), f);
    fclose(f);
    if (env_init() != 0) return 0;
    if (size > 256) {
        const std::string value(reinterpret_cast<const char *>(data) + 256, strnlen(reinterpret_cast<const char *>(data) + 256, size - 256));
        hs_setenv("chipinfo", value.c_str());
    } else {
        const char *none[] = {"fw_setenv", "chipinfo"};
        fw_setenv(2, const_cast<char **>(none));
    }
    char record[64];
    memset(record, 0, sizeof record);
    bvchip_read(record);
    char buf[256];
    int fd = bv_dm2016_open();
    if (fd > 0) {
        bv_dm2016_eeprom_read(fd, data && size ? data[0] : 0, 32, buf);
        bv_dm2016_close(fd);
    }
    env_deinit();
    return 0;
}
