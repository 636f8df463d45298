// Hostile payloads and boot lines: the checks of what the recorder can
// start from, over whatever bytes a kernel or file-system payload holds and
// whatever text the boot lines hold.
#include <cstdint>
#include <cstring>
#include <string>

#include "startable/startable.h"

namespace {

class FuzzBytes final : public startable::Bytes {
public:
    FuzzBytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t pos, void *buf, size_t len) override {
        uint8_t *out = static_cast<uint8_t *>(buf);
        for (size_t i = 0; i < len; ++i) out[i] = pos + i < size_ ? data_[pos + i] : 0xFF;
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string why;
    FuzzBytes bytes(data, size);
    // The first bytes up to a NUL stand for a boot line as well.
    const std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    startable::check_kernel(bytes, "ker2", line.c_str(), &why);
    uint64_t length = 0;
    startable::boot_read_length(line.c_str(), "ker2", &length);
    startable::root_volume(line.c_str());
    startable::ubi_mtd_offset(line.c_str(), "fs2", 6);
    startable::boots_from_ubi(line.c_str());
    // Small erase blocks keep every block of a short input in play.
    static const startable::UbiGeometry geometries[] = {{4096, 512, 512}, {4096, 2048, 512}, {131072, 2048, 2048}};
    for (const auto &geo : geometries) startable::check_ubi_image(bytes, geo, &why);
    return 0;
}
