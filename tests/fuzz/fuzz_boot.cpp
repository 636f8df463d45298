// Hostile payloads and boot lines: the judges of what the recorder can
// start from, over whatever bytes a kernel or file-system payload or copy
// holds and whatever text the boot lines hold.
#include <cstdint>
#include <cstring>
#include <string>

#include "bootfmt/payload.h"
#include "startable/startable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bootfmt::MemoryBytes bytes(data, size);
    // The first bytes up to a NUL stand for a boot line as well.
    const std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    startable::check_kernel(bytes, "ker2", line.c_str());
    uint64_t length = 0;
    startable::boot_read_length(line.c_str(), "ker2", &length);
    const std::string volume = startable::root_volume(line.c_str());
    startable::ubi_mtd_offset(line.c_str(), "fs2", 6);
    startable::boots_from_ubi(line.c_str());
    // Small erase blocks keep every block of a short input in play.
    static const startable::UbiGeometry geometries[] = {{4096, 512, 512}, {4096, 2048, 512}, {131072, 2048, 2048}};
    for (const auto &geo : geometries) {
        startable::check_ubi_payload(bytes, geo);
        startable::check_ubi_copy(bytes, geo, volume);
    }
    bootfmt::UbiImage image;
    bootfmt::judge_ubi(bytes, bootfmt::UbiFlash(), &image);
    return 0;
}
