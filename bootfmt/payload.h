// What a kernel or UBI payload must be, decided once from its bytes: the
// same rules for the builder's check before a release (mkupfw --verify) and
// for the recorder's check before the first erase of an installation, read
// through one reader. What only a recorder knows (its erase-block, page and
// sub-page sizes) comes in as `UbiFlash`; left at 0 the rules take what the
// image itself names, and the result says what a recorder must have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bootfmt/bootfmt.h"
#include "status/status.h"

namespace bootfmt {

// ---- Reading a payload ------------------------------------------------------

// Bytes of a payload, a file or a partition as the boot chain sees them.
// Reads past the end give 0xFF, as erased flash after a payload does.
class Bytes {
public:
    virtual ~Bytes() = default;
    // How many bytes there are: the payload, or the partition's good blocks.
    virtual uint64_t size() const = 0;
    // false, with errno set, when the bytes cannot be read.
    virtual bool read(uint64_t pos, void *buf, size_t len) = 0;
};

// A payload inside an opened file (an image, or a file on the build host).
class PayloadBytes final : public Bytes {
public:
    PayloadBytes(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t pos, void *buf, size_t len) override;

private:
    int fd_;
    uint64_t offset_, size_;
};

// Bytes held in memory (not owned).
class MemoryBytes final : public Bytes {
public:
    MemoryBytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t pos, void *buf, size_t len) override;

private:
    const uint8_t *data_;
    size_t size_;
};

// ---- The kernel ----------------------------------------------------------------

struct KernelImage {
    bool fit = false;         // a flattened image tree, not a legacy image
    uint64_t image_size = 0;  // the bytes the boot loader loads
    LegacyHeader header;      // of a legacy image
};
// The boot image at the start of `bytes`: a legacy image for ARM Linux of
// type kernel whose header and data CRCs hold and whose bytes lie inside,
// or a flattened image tree whose total size holds its own header and lies
// inside. A failure's cause says why.
status::Status judge_kernel(Bytes &bytes, KernelImage *out);

// ---- UBI -------------------------------------------------------------------------

// What a recorder's kernel will expect; 0 where it is not known (the build
// host).
struct UbiFlash {
    uint32_t peb_size = 0;
    uint32_t page_size = 0;
    uint32_t vid_hdr_offset = 0;
};

struct UbiVolume {
    uint32_t id = 0;
    std::string name;
    uint32_t reserved_pebs = 0;
    uint32_t blocks = 0;  // blocks of it the payload holds
    bool autoresize = false;
};
struct UbiImage {
    uint32_t peb_size = 0;  // the flash's, or the spacing of the erase-counter headers
    uint32_t blocks = 0;    // erase blocks the payload spans
    uint32_t erased_blocks = 0;
    uint32_t vid_hdr_offset = 0, data_offset = 0, image_seq = 0;
    // The page sizes (powers of two) from which the kernel derives this
    // data offset from this VID-header offset.
    std::vector<uint32_t> page_sizes;
    std::vector<UbiVolume> volumes;
    // The good erase blocks a partition needs to attach it: the volumes'
    // blocks, the layout volume's two, one each for wear-levelling and the
    // block map.
    uint32_t blocks_needed = 0;
};
// A fresh UBI image, as the kernel attaches it at the first boot without
// having to repair anything: every erase block is erased whole or starts
// with a sound erase-counter header naming one pair of offsets (the
// kernel's, on `flash`) and one image sequence number; the headers stand
// one erase block apart (none inside a block: an image made for other
// erase blocks); a block with a header has a sound volume-identifier header
// or nothing after it; each volume block is there once; the layout volume's
// two tables are whole and equal and name every volume found, whose blocks
// lie inside what the table reserves. A failure's cause names the first
// block that fails ("block 3: ...").
status::Status judge_ubi(Bytes &bytes, const UbiFlash &flash, UbiImage *out);

// The rules a sound erase-counter header of block `block` answers to on a
// recorder, fresh image or copy UBI has used alike: the offsets the kernel
// will use on `flash` and an erase counter UBI can hold.
status::Status judge_ec_header(uint64_t block, const EcHeader &ec, const UbiFlash &flash);

// Whether volume `volume` (a name, or "#N" for volume id N) is one of
// `image`'s; an empty volume is always there.
bool names_volume(const UbiImage &image, const std::string &volume);

}  // namespace bootfmt
