// Listing an image's slots and verifying every payload against its CRC-32,
// streamed through one 1024-byte buffer.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksum/checksum.h"
#include "report/reporter.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "progress/run_progress.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

using platform::os;

namespace {

// The precision bounds the print, so a name that fills its field without a terminator still prints
// correctly.
void print_name(const upfw_entry &e) { report::out("%.*s: \n", UPFW_NAME_SIZE, e.name); }

// Splits the version word into bytes from highest to lowest, as version_text does, but prints each
// one as a signed int.
void print_version(const upfw_entry &e) {
    report::out("version = %d.%d.%d.%d\n", int(e.ver >> 24), int((e.ver >> 16) & 0xFF), int((e.ver >> 8) & 0xFF),
           int(e.ver & 0xFF));
}

// Sizes are shown in whole KiB rounded down: 6144 bytes show as 6 K. The date word prints as its
// high 16 bits, then two bytes.
void print_details(const upfw_entry &e, bool verification) {
    report::out("offset  = 0x%08X\n", unsigned(e.offset));
    if (verification)
        report::out("size    = 0x%08X (%d K)\n", unsigned(e.size), int(e.size >> 10));
    else
        report::out("size    = %d K\n", int(e.size >> 10));
    report::out("addr    = 0x%08X\n", unsigned(e.load_addr));
    report::out("flag    = 0x%08X\n", unsigned(e.flag));
    report::out("date    = %d/%d/%d\n", int(e.date >> 16), int((e.date >> 8) & 0xFF), int(e.date & 0xFF));
    report::out("crc32   = 0x%08X\n", unsigned(e.crc));
}

// Bytes of the verification pass, for its progress.
struct CheckedBytes {
    uint64_t done = 0, total = 0;
};

// Matches the chunk callback of read_payload_crc. It adds each chunk to done before reporting, so
// progress only grows.
void report_checked(void *context, uint32_t bytes) {
    CheckedBytes &checked = *static_cast<CheckedBytes *>(context);
    progress::checking(checked.done += bytes, checked.total);
}

// CRC-32 of the payload; false after the message.
bool payload_crc(int fd, const upfw_entry &e, uint32_t *crc, CheckedBytes *checked = nullptr) {
    if (upfw::read_payload_crc(fd, e, crc, checked ? report_checked : nullptr, checked)) return true;
    report::errno_line("read output imager");
    return false;
}

// Prints every named slot that holds a payload and checks its CRC-32, in
// slot order, stopping at the first that does not match; `crc_of` gives
// the CRC of a slot's payload (false after a message).
template <typename CrcOf>
int verify_named_slots(const upfw_header &hdr, CrcOf crc_of) {
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        const upfw_entry &e = hdr.entry[k];
        if (e.name[0] == '\0' || !upfw::slot_present(e)) continue;
        print_name(e);
        print_details(e, true);
        print_version(e);
        uint32_t crc;
        if (!crc_of(e, k, &crc)) return -1;
        if (crc != e.crc) {
            report::err("check_img_crc %.*s failed\n", UPFW_NAME_SIZE, e.name);
            return -1;
        }
    }
    return 0;
}

}  // namespace

namespace upfw {

// Uses positioned reads, so the descriptor's file offset is not moved. It reads in chunks of up to
// 1024 bytes: a size of 2500 reads 1024, 1024 and then 452. *crc is written only on success.
bool read_payload_crc(int fd, const upfw_entry &e, uint32_t *crc, void (*chunk_read)(void *, uint32_t),
                      void *context) {
    unsigned char buffer[1024];
    uint32_t running = 0;
    for (uint32_t count = 0; count < e.size;) {
        const uint32_t want = e.size - count < sizeof buffer ? e.size - count : uint32_t(sizeof buffer);
        const ssize_t n = os().pread(fd, buffer, want, off_t(e.offset) + off_t(count));
        if (n != ssize_t(want)) {
            // A short read gets ENODATA, so the caller's message tells that the file ended rather
            // than showing an unrelated errno.
            if (n >= 0) errno = ENODATA;  // the file ends inside the payload
            return false;
        }
        running = crc32(running, buffer, want);
        count += want;
        if (chunk_read) chunk_read(context, want);
    }
    *crc = running;
    return true;
}

// A default Take keeps no copies and no files, so only the CRCs and the sink's feed remain; the
// taken set is dropped on return.
bool stream_pass(int fd, const upfw_header &hdr, uint64_t length, const ByteSink &sink,
                 uint32_t crcs[UPFW_SLOTS]) {
    TakenPayloads taken;
    if (!take_pass(fd, hdr, length, sink, Take{}, &taken)) return false;
    memcpy(crcs, taken.crcs, sizeof taken.crcs);
    return true;
}

namespace {

// An unnamed file for one slot's bytes in `directory`, readable and
// writable by root alone until it is named; a file system without unnamed
// files gets a private file created exclusively under a fresh name instead
// (left in *named, to be removed if the image is given up).
int unnamed_file(const char *directory, int slot, std::string *named) {
    // Tries a nameless file first. Only errors meaning such files are unsupported fall through to
    // the named fallback; any other error is returned as -1 with its errno.
    int fd = os().open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    unsigned seed = unsigned(os().time()) ^ unsigned(reinterpret_cast<uintptr_t>(named)) ^ unsigned(slot << 24);
    char path[256];
    for (unsigned attempt = 1; attempt <= 100; ++attempt) {
        // Names try up to 100 values derived from the seed. Only a name that already exists leads
        // to another attempt; any other error gives up at once.
        snprintf(path, sizeof path, "%s/.upfw-%d.%08x", directory, slot, seed + 0x9E3779B9u * attempt);
        fd = os().open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            os().fchmod(fd, 0600);
            *named = path;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

// Checks every present slot against `length`, reserves memory and opens output files before
// reading any byte. Then one sequential read from offset 0 to `length` feeds the sink (for the
// signature hash) and every slot its part. On a failure after the setup, *taken is cleared, so no
// partial copy or file survives.
bool take_pass(int fd, const upfw_header &hdr, uint64_t length, const ByteSink &sink, const Take &take,
               TakenPayloads *taken) {
    taken->clear();
    uint32_t *const crcs = taken->crcs;
    checksum::Blake2b digest[UPFW_SLOTS];
    // The payloads' bytes as they pass, for the checking phase's progress.
    CheckedBytes checked;
    const bool reporting = progress::listening();
    if (reporting) {
        for (const upfw_entry &e : hdr.entry)
            if (e.name[0] != '\0' && slot_present(e)) checked.total += e.size;
        progress::checking(0, checked.total);
    }
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        crcs[k] = 0;
        const upfw_entry &e = hdr.entry[k];
        // A payload reaching past `length` is refused before anything is taken, since its tail
        // would lie outside the bytes the pass reads.
        if (slot_present(e) && uint64_t(e.offset) + e.size > length) {
            report::err("The payload of slot %d ends past the signed bytes of the image\n", k);
            return false;
        }
        if (!slot_present(e)) continue;
        if (take.memory[k]) {
            try {
                taken->copies[k].reserve(e.size);
            } catch (const std::bad_alloc &) {
                report::err("No memory for the %u bytes of slot %d\n", unsigned(e.size), k);
                taken->clear();
                return false;
            }
        }
        if (take.file[k]) {
            const int out = unnamed_file(take.file_directory, k, &taken->named[k]);
            if (out < 0) {
                report::errno_line("open output imager");
                taken->clear();
                return false;
            }
            taken->files[k].reset(out);
        }
    }
    // Rewinds first, because the plain reads below follow the file position.
    if (os().lseek(fd, 0, SEEK_SET) < 0) {
        report::errno_line("lseek output imager");
        return false;
    }
    unsigned char buffer[16384];
    for (uint64_t pos = 0; pos < length;) {
        // Reads in chunks of up to 16384 bytes; the last chunk is what remains of `length`.
        const size_t want = length - pos < sizeof buffer ? size_t(length - pos) : sizeof buffer;
        ssize_t n = os().read(fd, buffer, want);
        if (n != ssize_t(want)) {
            if (n >= 0) errno = ENODATA;  // the file ends before the signed bytes do
            report::errno_line("read output imager");
            taken->clear();
            return false;
        }
        if (sink.feed) sink.feed(sink.context, buffer, want);
        // Each slot's bytes pass in file order; a slot takes the part of
        // this chunk that lies inside its payload.
        for (int k = 0; k < UPFW_SLOTS; ++k) {
            const upfw_entry &e = hdr.entry[k];
            if (!slot_present(e)) continue;
            // Clips the payload to this chunk. For a chunk covering 16384 to 32768 and a slot at
            // offset 20000 of size 5000, from is 20000 and to is 25000, so 5000 bytes are taken
            // from buffer index 3616.
            const uint64_t from = std::max<uint64_t>(pos, e.offset);
            const uint64_t to = std::min<uint64_t>(pos + want, uint64_t(e.offset) + e.size);
            if (from >= to) continue;
            const unsigned char *part = buffer + (from - pos);
            const unsigned count = unsigned(to - from);
            crcs[k] = crc32(crcs[k], part, count);
            digest[k].update(part, count);
            // Only named slots count toward progress, matching the total counted above.
            if (reporting && e.name[0] != '\0') report_checked(&checked, count);
            if (take.memory[k]) taken->copies[k].insert(taken->copies[k].end(), part, part + count);
            if (take.file[k] && os().write(taken->files[k].get(), part, count) != ssize_t(count)) {
                report::errno_line("write output imager");
                taken->clear();
                return false;
            }
        }
        pos += want;
    }
    // Digests are finalized for every slot, absent ones included. known is set only after the
    // whole pass succeeds, and readers such as payload_crc_matches depend on it.
    for (int k = 0; k < UPFW_SLOTS; ++k) taken->digests[k] = digest[k].final();
    taken->known = true;
    return true;
}

// Uses CRCs already taken by a pass, so nothing is read again; it prints and stops at the first
// mismatch as verify_image does.
int report_verification(const upfw_header &hdr, const uint32_t crcs[UPFW_SLOTS]) {
    return verify_named_slots(hdr, [&](const upfw_entry &, int k, uint32_t *crc) {
        *crc = crcs[k];
        return true;
    });
}

// Prefers the CRC from a completed pass. Otherwise it reads the payload from the file, which needs
// a valid image. Any mismatch or read failure returns false after a message.
bool payload_crc_matches(const Image &image, const upfw_entry &e, int slot) {
    uint32_t crc;
    if (image.taken.known) {
        crc = image.taken.crcs[slot];
    } else if (!image.valid()) {
        image.print_failure();
        return false;
    } else if (!payload_crc(image.fd(), e, &crc)) {
        return false;
    }
    if (crc != e.crc) {
        report::err("check_img_crc slot %d failed\n", slot);
        return false;
    }
    return true;
}

// Returns a line naming the first slot whose name has bytes outside printable ASCII (0x20 to
// 0x7E), or whose payload ends past the file's size; an empty string means no problem was found.
std::string slot_problem(const Image &image) {
    const upfw_header &hdr = image.header();
    char line[200];
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        const upfw_entry &e = hdr.entry[k];
        const size_t length = strnlen(e.name, UPFW_NAME_SIZE);
        for (size_t i = 0; i < length; ++i)
            if (e.name[i] < 0x20 || e.name[i] > 0x7E) {
                snprintf(line, sizeof line, "slot %d: its name is not text: no upgrade image", k);
                return line;
            }
        if (slot_present(e) && uint64_t(e.offset) + e.size > image.size()) {
            snprintf(line, sizeof line,
                     "slot %d (%s): its payload (%u bytes at 0x%08X) ends past the end of the file (%llu bytes)", k,
                     slot_name(e).c_str(), unsigned(e.size), unsigned(e.offset),
                     static_cast<unsigned long long>(image.size()));
            return line;
        }
    }
    return "";
}

int list_image(const Image &image) {
    if (!image.valid()) {
        image.print_failure();
        return -1;
    }
    const std::string problem = slot_problem(image);
    if (!problem.empty()) {
        // Flushes normal output before the error line, so the two streams do not interleave.
        report::flush();
        report::err("%s\n", problem.c_str());
        return -1;
    }
    report::out("Image info: \n");
    // Named slots are listed even when empty, but details are printed only for a present payload.
    for (const upfw_entry &e : image.header().entry) {
        if (e.name[0] == '\0') continue;
        print_name(e);
        if (slot_present(e)) print_details(e, false);
        print_version(e);
    }
    return 0;
}

int verify_image(const Image &image) {
    if (!image.valid()) {
        image.print_failure();
        return -1;
    }
    const upfw_header &hdr = image.header();
    CheckedBytes checked;
    CheckedBytes *reporting = nullptr;
    // The progress total counts only named, present slots, the same ones verify_named_slots reads.
    if (progress::listening()) {
        for (const upfw_entry &e : hdr.entry)
            if (e.name[0] != '\0' && slot_present(e)) checked.total += e.size;
        reporting = &checked;
        progress::checking(0, checked.total);
    }
    return verify_named_slots(hdr, [&](const upfw_entry &e, int, uint32_t *crc) {
        return payload_crc(image.fd(), e, crc, reporting);
    });
}

}  // namespace upfw

extern "C" {

int UPFW_list_intfo(const char *path) {
    upfw::Image image;
    // The result of open_image is not checked here; list_image reports an open failure through
    // valid().
    upfw::open_image(path, &image);
    return upfw::list_image(image);
}

int UPFW_verify(const char *path, void * /*ptb*/) {
    upfw::Image image;
    // As in UPFW_list_intfo, verify_image reports an open failure itself.
    upfw::open_image(path, &image);
    return upfw::verify_image(image);
}

}  // extern "C"
