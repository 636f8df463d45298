// A target partition's old bytes before an installation writes UBI into
// it: the erase-counter header of every block, whatever the blocks hold,
// on a simulated recorder whose fs2 is the fuzzed bytes.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootfmt/bootfmt.h"
#include "flash/erase_counters.h"
#include "mtd/mtd.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"
#include "tests/fuzz/fuzz_board.h"

namespace {
std::string g_dir;
size_t g_size = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = fuzz::start_board("fuzzcounters").dir();
    FILE *f = fopen(sim::flash_path(g_dir, 6).c_str(), "rb");
    if (!f) abort();
    fseek(f, 0, SEEK_END);
    g_size = size_t(ftell(f));
    fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input laid over the partition from its start, block after block
    // repeated so that a short input fills every block's header; the rest
    // erased.
    std::vector<uint8_t> part(g_size, 0xFF);
    if (size) {
        const size_t block = 0x20000;
        for (size_t at = 0; at + block <= g_size; at += block) memcpy(part.data() + at, data, std::min(size, block));
    }
    FILE *f = fopen(sim::flash_path(g_dir, 6).c_str(), "r+b");
    if (!f) abort();
    fwrite(part.data(), 1, part.size(), f);
    fclose(f);

    mtd::Partition chip;
    if (chip.open_and_read_info("/dev/mtd6", O_RDWR) != 0) return 0;
    flash::EraseCounters counters;
    counters.read(chip);
    for (uint32_t at = 0; at < g_size; at += 0x20000) {
        counters.erased(at);
        (void)counters.count(at);
    }
    bootfmt::EcHeader first;
    if (flash::starts_ubi_image(data, size, &first) && size >= 64) {
        std::vector<uint8_t> page(data, data + size);
        flash::carry_erase_count(page.data(), counters.count(0));
        std::vector<uint8_t> empty(2048);
        flash::empty_block_header(first, counters.count(0), empty.data(), uint32_t(empty.size()));
    }
    return 0;
}
