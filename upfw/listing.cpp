// Listing an image's slots and verifying every payload against its CRC-32,
// streamed through one 1024-byte buffer.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "checksum/checksum.h"
#include "platform/os.h"
#include "progress/progress.h"
#include "upfw/upfw.h"

using platform::os;

namespace {

void print_name(const upfw_entry &e) { printf("%.*s: \n", UPFW_NAME_SIZE, e.name); }

void print_version(const upfw_entry &e) {
    printf("version = %d.%d.%d.%d\n", int(e.ver >> 24), int((e.ver >> 16) & 0xFF), int((e.ver >> 8) & 0xFF),
           int(e.ver & 0xFF));
}

void print_details(const upfw_entry &e, bool verification) {
    printf("offset  = 0x%08X\n", unsigned(e.offset));
    if (verification)
        printf("size    = 0x%08X (%d K)\n", unsigned(e.size), int(e.size >> 10));
    else
        printf("size    = %d K\n", int(e.size >> 10));
    printf("addr    = 0x%08X\n", unsigned(e.load_addr));
    printf("flag    = 0x%08X\n", unsigned(e.flag));
    printf("date    = %d/%d/%d\n", int(e.date >> 16), int((e.date >> 8) & 0xFF), int(e.date & 0xFF));
    printf("crc32   = 0x%08X\n", unsigned(e.crc));
}

// Bytes of the verification pass, for its progress.
struct CheckedBytes {
    uint64_t done = 0, total = 0;
};

// CRC-32 of `size` bytes at `offset`; false after the message.
bool payload_crc(int fd, const upfw_entry &e, uint32_t *crc, CheckedBytes *checked = nullptr) {
    if (os().lseek(fd, off_t(e.offset), SEEK_SET) < 0) {
        perror("lseek output imager");
        return false;
    }
    unsigned char buffer[1024];
    uint32_t running = 0;
    for (uint32_t count = 0; count < e.size;) {
        uint32_t want = e.size - count < sizeof buffer ? e.size - count : uint32_t(sizeof buffer);
        ssize_t n = os().read(fd, buffer, want);
        if (n != ssize_t(want)) {
            if (n >= 0) errno = ENODATA;  // the file ends inside the payload
            perror("read output imager");
            return false;
        }
        running = crc32(running, buffer, want);
        count += want;
        if (checked) progress::checking(checked->done += want, checked->total);
    }
    *crc = running;
    return true;
}

}  // namespace

namespace upfw {

bool payload_crc_matches(const char *path, const upfw_entry &e, int slot) {
    platform::unique_fd image(os().open(path, O_RDONLY));
    if (!image.valid()) {
        perror("open output imager");
        return false;
    }
    uint32_t crc;
    if (!payload_crc(image.get(), e, &crc)) return false;
    if (crc != e.crc) {
        fprintf(stderr, "check_img_crc slot %d failed\n", slot);
        return false;
    }
    return true;
}

}  // namespace upfw

extern "C" {

int UPFW_list_intfo(const char *path) {
    if (!path) {
        fprintf(stderr, "Please input datafile\n");
        return -1;
    }
    upfw_header hdr;
    if (upfw_read_header(path, &hdr) != 0) return -1;
    printf("Image info: \n");
    for (const upfw_entry &e : hdr.entry) {
        if (e.name[0] == '\0') continue;
        print_name(e);
        if (upfw::slot_present(e)) print_details(e, false);
        print_version(e);
    }
    return 0;
}

int UPFW_verify(const char *path, void * /*ptb*/) {
    upfw_header hdr;
    int fd = upfw::open_image(path, &hdr);
    if (fd < 0) return -1;
    platform::unique_fd image(fd);
    CheckedBytes checked;
    CheckedBytes *reporting = nullptr;
    if (progress::listening()) {
        for (const upfw_entry &e : hdr.entry)
            if (e.name[0] != '\0' && upfw::slot_present(e)) checked.total += e.size;
        reporting = &checked;
        progress::checking(0, checked.total);
    }
    for (const upfw_entry &e : hdr.entry) {
        if (e.name[0] == '\0' || !upfw::slot_present(e)) continue;
        print_name(e);
        print_details(e, true);
        print_version(e);
        uint32_t crc;
        if (!payload_crc(image.get(), e, &crc, reporting)) return -1;
        if (crc != e.crc) {
            fprintf(stderr, "check_img_crc %.*s failed\n", UPFW_NAME_SIZE, e.name);
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
