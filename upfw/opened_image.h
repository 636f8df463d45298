// The image as the other subsystems read it: the header's encoding, the
// slots' names and versions, and the image opened once at the top of a run
// (upfw::Image) with its reader, listing, verification and unpacking steps.
// The exported C API is in upfw/upfw.h.
#pragma once

#include "upfw/upfw.h"


#include <sys/stat.h>

#include <string>
#include <vector>

#include "checksum/digest.h"
#include "platform/os.h"
#include "status/status.h"

namespace upfw {

void decode_header(const unsigned char bytes[UPFW_HEADER_SIZE], upfw_header *hdr);
void encode_header(const upfw_header &hdr, unsigned char bytes[UPFW_HEADER_SIZE]);
// A slot holds a payload when both its offset and its size are set.
bool slot_present(const upfw_entry &e);
// The slot's name as text (at most the whole field).
std::string slot_name(const upfw_entry &e);
// A version word as "a.b.c.d".
std::string version_text(uint32_t ver);
// The release's security version (0-255): one byte of the header's zero
// area, inside the signed bytes and where no reader of the format looks.
// An image built before it existed reads 0. A recorder refuses an image
// below its floor, which only rises.
constexpr size_t kSecurityVersionOffset = 602;
inline uint8_t security_version_of(const unsigned char header[UPFW_HEADER_SIZE]) {
    return header[kSecurityVersionOffset];
}
// What the pass that checks an image takes of its payloads, in the same
// read that feeds the signature check: a CRC-32 and a digest of every
// payload, a private copy in memory of the slots asked for (the boot
// loaders and the logo, which are written from it), and an unnamed file of
// the slots asked for (what is unpacked), named only once the image is
// admitted. What is written or run is then what was checked, whoever can
// still change the image file.
struct Take {
    bool memory[UPFW_SLOTS] = {};
    bool file[UPFW_SLOTS] = {};
    const char *file_directory = "/dev/shm";
};
struct TakenPayloads {
    bool known = false;  // the pass read every payload whole
    uint32_t crcs[UPFW_SLOTS] = {};
    checksum::Digest digests[UPFW_SLOTS];
    std::vector<unsigned char> copies[UPFW_SLOTS];
    platform::unique_fd files[UPFW_SLOTS];
    // Where an unnamed file could not be made (a file system without
    // O_TMPFILE): the name of the private file made instead, removed when
    // the image is given up.
    std::string named[UPFW_SLOTS];
    bool has_copy(int slot) const { return known && slot >= 0 && slot < UPFW_SLOTS && !copies[slot].empty(); }
    void clear();
    ~TakenPayloads() { clear(); }
};

// An image opened once, at the top of a run: the descriptor that every
// later step (header, verification, signature pass, unpacking, the flash
// writers) reads through, the header read from it, and what the checks
// found. Nothing opens the image's path again, so what is written is what
// was checked, whoever controls the path afterwards.
class Image {
public:
    // Why an image could not be used, for the messages of each step.
    enum class Failure { None, NoPath, Open, Examine, NotRegular, TooShort, Read };

    Image() = default;
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    bool valid() const { return failure_ == Failure::None; }
    Failure failure() const { return failure_; }
    int error() const { return error_; }  // errno of the failure
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const upfw_header &header() const { return header_; }
    // The header's security version (0 for an image without one).
    uint8_t security_version() const { return security_version_; }
    uint64_t size() const { return size_; }
    // The file's identity as it was opened (device, inode, owner, mode).
    const struct stat &identity() const { return identity_; }
    // True when the last component of the path was a symbolic link (the
    // image was opened through it).
    bool through_link() const { return through_link_; }
    // Prints the reader's message for an image that is not valid.
    void print_failure() const;
    // Why the image is not valid, as one line of text ("" when it is).
    std::string failure_text() const;
    // The same as the cause of a failure with result code `code`, naming
    // the path ("cannot open /dev/shm/x.bin: No such file or directory");
    // success when the image is valid.
    status::Status failure_status(int code) const;

    // Set by the admission: its signature check ran and let the image
    // through, and whether this recorder trusts a key (and so keeps a
    // release floor).
    bool trust_checked = false;
    bool keys_trusted = false;
    // What the admission's one pass took of the payloads: their CRC-32s,
    // digests, private copies and unnamed files.
    TakenPayloads taken;

    friend int open_image(const char *path, Image *image, bool follow_link);

private:
    int fd_ = -1;
    Failure failure_ = Failure::NoPath;
    int error_ = 0;
    std::string path_;
    upfw_header header_{};
    uint8_t security_version_ = 0;
    uint64_t size_ = 0;
    struct stat identity_{};
    bool through_link_ = false;
};

// Opens the image at `path` once and reads its header. A link in the last
// component is followed only when `follow_link` is set. Only a regular file
// is read: the path is opened without waiting (a FIFO or a device there
// never holds the run) and anything else is refused before the first read. When the image
// cannot be used, prints a line naming the path and why, and returns -1
// (the Image then says what failed, for each step's own messages).
int open_image(const char *path, Image *image, bool follow_link = true);

// The CRC-32 of the payload of `e` as the image holds it, read through
// `fd` in 1 KiB chunks; false, with errno set, when it cannot be read whole
// (nothing printed). `chunk_read` (may be null) hears each chunk's size.
bool read_payload_crc(int fd, const upfw_entry &e, uint32_t *crc, void (*chunk_read)(void *, uint32_t) = nullptr,
                      void *context = nullptr);
// Whether the payload of `e` in `image` has the CRC-32 the slot gives;
// false after a message. For slots the verification passes over because
// they have no name. With the CRCs of a signature pass the image is not
// read again.
bool payload_crc_matches(const Image &image, const upfw_entry &e, int slot);
// Why the opened image is no upgrade image, naming the slot: a name that is
// not text, or a payload that does not lie inside the file (an image cut
// short). Empty when every slot is sound.
std::string slot_problem(const Image &image);
// The listing, the verification and the unpacking of an opened image. The
// listing refuses (-1, after the slot problem's line) what is no image.
int list_image(const Image &image);
int verify_image(const Image &image);
// Unpacking names the unnamed files the admission's pass took (the slots
// of unpack_take(mode)); each payload's CRC-32 is compared first, and a
// mismatch leaves nothing (-2).
int unpack_image(Image &image, int mode);
// The slots an unpacking of `mode` takes into unnamed files.
Take unpack_take(const upfw_header &hdr, int mode);

// Where the bytes of a streaming pass go (a hash), besides the CRCs.
struct ByteSink {
    void (*feed)(void *context, const unsigned char *bytes, size_t count) = nullptr;
    void *context = nullptr;
};
// One pass in file order over the first `length` bytes of the image: every
// byte goes to `sink`, and the CRC-32 of every slot's payload (named or
// not) is taken on the way into `crcs`. Memory stays flat in the image's
// size. False after a message when the file ends early or a payload reaches
// past `length`.
bool stream_pass(int fd, const upfw_header &hdr, uint64_t length, const ByteSink &sink, uint32_t crcs[UPFW_SLOTS]);
// The same pass, also taking every payload's CRC-32 and digest, and what
// `take` asks for, into `taken` (cleared first; known only when the pass
// succeeded).
bool take_pass(int fd, const upfw_header &hdr, uint64_t length, const ByteSink &sink, const Take &take,
               TakenPayloads *taken);
// Prints and checks the named slots as UPFW_verify does, with the CRCs a
// stream_pass took: the image is not read again.
int report_verification(const upfw_header &hdr, const uint32_t crcs[UPFW_SLOTS]);

// Builds an image from payload files without touching them: each payload
// is filled up to a multiple of 2048 with 0xFF in the image only.
// `build_time` is the header's build time text; null: the local time now.
struct SlotSource {
    std::string path;  // empty: no payload in this slot
    uint32_t ver = 0, date = 0, flag = 0, load_addr = 0;
};
int build_image(const SlotSource (&slots)[UPFW_SLOTS], const char *out_path, std::string *error,
                const char *build_time = nullptr);

}  // namespace upfw
