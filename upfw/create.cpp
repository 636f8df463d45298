// Building an image from the payload files of the build tree, with the
// fixed paths and constants of the slot table.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "checksum/checksum.h"
#include "report/reporter.h"
#include "platform/os.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

using platform::os;

namespace {

// Fixed output path; an existing file there is truncated and rewritten.
constexpr char kOutput[] = "/share/bvnr/src/boards/hi3536/firmware/update_IMG";
// The same value is stamped into the date of every entry, whatever the build day.
constexpr uint32_t kEntryDate = 0x07E80111;  // 2024/1/17

// Returns -1 when stat fails; the caller reports that as a bad size.
long long upfw_file_size(const char *path) {
    struct stat st;
    if (os().stat(path, &st) != 0) return -1;
    return (long long)st.st_size;
}

// Pads the source file itself, in place, with 0xFF up to a multiple of 2048 bytes. For example,
// 5000 bytes leave a remainder of 904, so 1144 bytes are added, giving 6144. A file already on a
// multiple, including an empty one, is left untouched.
int upfw_pad_file(const char *path) {
    int fd = os().open(path, O_RDWR);
    if (fd < 0) {
        report::errno_line(path);
        return -1;
    }
    platform::unique_fd file(fd);
    struct stat st;
    if (os().fstat(fd, &st) != 0) {
        report::errno_line("fstat pc_file_name");
        return -1;
    }
    if (st.st_size % 2048 == 0) return 0;
    size_t fill = size_t(2048 - st.st_size % 2048);
    unsigned char ones[2048];
    memset(ones, 0xFF, sizeof ones);
    if (os().pwrite(fd, ones, fill, st.st_size) != ssize_t(fill)) {
        report::errno_line("write pc_file_name");
        return -1;
    }
    return 0;
}

// Adds into *crc rather than starting fresh, so the caller must seed it; UPFW_creat_img starts it
// at 0.
int upfw_file_crc(const char *path, unsigned *crc) {
    int fd = os().open(path, O_RDONLY);
    if (fd < 0) {
        report::errno_line("open");
        return -1;
    }
    platform::unique_fd file(fd);
    unsigned char chunk[1024];
    ssize_t n;
    while ((n = os().read(fd, chunk, sizeof chunk)) > 0) *crc = crc32(*crc, chunk, unsigned(n));
    if (n < 0) {
        report::errno_line("read datafile failed");
        return -1;
    }
    return 0;
}

// Maps the whole file and writes it in one call, so a short write fails instead of being retried.
// A present but empty file fails here with EINVAL, after the header has already been written.
int upfw_append_file(int image_fd, const char *path) {
    int fd = os().open(path, O_RDONLY);
    if (fd < 0) {
        report::errno_line("open datafile");
        return -1;
    }
    platform::unique_fd file(fd);
    struct stat st;
    if (os().fstat(fd, &st) != 0) {
        report::errno_line("fstat datafile");
        return -1;
    }
    size_t length = size_t(st.st_size);
    void *data = length ? os().map_file(fd, length) : nullptr;
    if (!data) {
        if (!length) errno = EINVAL;  // an empty file cannot be mapped
        report::errno_line("mmap datafile");
        return -1;
    }
    ssize_t put = os().write(image_fd, data, length);
    os().unmap_file(data, length);
    if (put != ssize_t(length)) {
        report::errno_line("write output imager");
        return -1;
    }
    return 0;
}

}  // namespace

// Two passes in the same slot order. The first pads each file, takes its size and CRC-32, and lays
// out offsets back to back after the header. The header is then written, and the files are
// appended in that same order, so each offset matches where its bytes land. A slot with an empty
// path keeps an all-zero entry.
extern "C" int UPFW_creat_img(void) {
    upfw_header hdr;
    memset(&hdr, 0, sizeof hdr);
    uint32_t offset = UPFW_HEADER_SIZE;
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        if (img_file[s][0] == '\0') continue;
        if (upfw_pad_file(img_file[s]) != 0) return -1;
        upfw_entry &e = hdr.entry[s];
        long long size = upfw_file_size(img_file[s]);
        // Keeps offset plus size within 32 bits, so the running offset cannot wrap.
        if (size < 0 || size > 0xFFFFFFFFll - offset) {
            report::err("Bad size: \"%s\" is no valid image\n", img_file[s]);
            return -1;
        }
        e.offset = offset;
        e.size = uint32_t(size);
        offset += uint32_t(size);
        e.flag = load_flag[s];
        e.load_addr = load_addr[s];
        e.date = kEntryDate;
        unsigned crc = 0;
        if (upfw_file_crc(img_file[s], &crc) != 0) return -1;
        e.crc = crc;
        e.ver = ver_hex[s];
        snprintf(e.name, sizeof e.name, "%s", img_name[s]);
    }
    time_t now = os().time();
    struct tm local;
    localtime_r(&now, &local);
    strftime(hdr.build_time, sizeof hdr.build_time, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(hdr.builder_version, sizeof hdr.builder_version, "%s", "9.0.19-r2");

    // Mode 0666 is further narrowed by the process umask.
    int fd = os().open(kOutput, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        report::errno_line("open output imager /share/bvnr/src/boards/hi3536/firmware/update_IMG");
        return -1;
    }
    unsigned char bytes[UPFW_HEADER_SIZE];
    upfw::encode_header(hdr, bytes);
    // A short write of the header counts as failure, like an error.
    if (os().write(fd, bytes, sizeof bytes) != UPFW_HEADER_SIZE) {
        report::errno_line("write output imager");
        os().close(fd);
        return -1;
    }
    report::out("Copy data to image!!!\n");
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        if (img_file[s][0] == '\0') continue;
        if (upfw_append_file(fd, img_file[s]) != 0) {
            report::err("   Copy %s: %s failed!\n", img_name[s], img_file[s]);
            report::err("image_copy_data faild.\n");
            os().close(fd);
            return -1;
        }
        // Each payload is flushed before the next is copied; the result of the flush is not
        // checked.
        os().fsync(fd);
    }
    if (os().close(fd) != 0) {
        report::err("close output imager\n");
        return -1;
    }
    return 0;
}
