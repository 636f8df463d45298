// Unpacking payloads of an image into files under /dev/shm.
//
// /dev/shm is writable by everyone and the unpacked update program is run
// by root afterwards, so an output is never opened where it stands: each is
// written to a new file created exclusively beside it and renamed over it
// once it is complete. A link or file planted at the output path is
// replaced, never followed or written through, and a failed copy leaves the
// path as it was.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "report/reporter.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

using platform::os;

namespace {

// Creates a new file beside `target`; its name is left in `temp`. A name
// somebody already took is passed over for the next of the sequence.
int create_beside(const char *target, char (&temp)[160]) {
    unsigned seed = unsigned(os().time()) ^ unsigned(reinterpret_cast<uintptr_t>(&temp));
    for (unsigned attempt = 1; attempt <= 100; ++attempt) {
        snprintf(temp, sizeof temp, "%s.%08x", target, seed + 0x9E3779B9u * attempt);
        int fd = os().open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int upfw_extract_payload(int image_fd, const char *out_path, unsigned offset, unsigned size, bool executable) {
    if (!out_path) {
        report::err("Please check outfile\n");
        return -1;
    }
    char temp[160];
    int out = create_beside(out_path, temp);
    if (out < 0) {
        report::errno_line("open output imager");
        return -1;
    }
    auto give_up = [&]() {
        os().close(out);
        os().unlink(temp);
        return -1;
    };
    if (os().lseek(image_fd, off_t(offset), SEEK_SET) < 0) {
        report::errno_line("lseek input imager");
        return give_up();
    }
    unsigned char buffer[1024];
    for (unsigned count = 0; count < size;) {
        unsigned want = size - count < sizeof buffer ? size - count : unsigned(sizeof buffer);
        ssize_t n = os().read(image_fd, buffer, want);
        if (n < 0) {
            report::errno_line("read input imager");
            return give_up();
        }
        if (n == 0) {
            // The image ends inside the payload: the file would be a
            // truncated program, so the unpacking fails.
            report::err("read input imager: image ends %u bytes before the end of the payload\n",
                    size - count);
            return give_up();
        }
        if (os().write(out, buffer, size_t(n)) != n) {
            report::errno_line("write output imager");
            return give_up();
        }
        count += unsigned(n);
    }
    // The update program: owner writes, everyone reads and runs it; never
    // writable by others, whatever the umask.
    if (executable && os().fchmod(out, 0755) != 0) {
        report::errno_line("chmod output imager");
        return give_up();
    }
    if (os().close(out) != 0) {
        report::errno_line("close output imager");
        os().unlink(temp);
        return -1;
    }
    if (os().rename(temp, out_path) != 0) {
        report::errno_line("rename output imager");
        os().unlink(temp);
        return -1;
    }
    return 0;
}

}  // namespace

namespace upfw {

int unpack_image(const Image &image, int mode) {
    if (image.failure() == Image::Failure::NoPath) {
        image.print_failure();
        return -1;
    }
    report::out("==============name %s=\n", image.path().c_str());
    if (!image.valid()) {
        image.print_failure();
        return -1;
    }
    const upfw_header &hdr = image.header();
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        const upfw_entry &e = hdr.entry[s];
        if (!slot_present(e)) continue;
        const char *out_path = nullptr;
        bool executable = false;
        if (mode == 0) {
            if (slot_name(e) == img_name[3]) {
                out_path = out_upfw_name[3];
                executable = true;
            }
        } else if (s <= 3) {
            out_path = out_upfw_name[s];
        }
        if (!out_path) continue;
        report::out("Create file: %s \n", out_path);
        if (upfw_extract_payload(image.fd(), out_path, e.offset, e.size, executable) != 0) {
            report::err("write %s faild\n", out_path);
            return -1;
        }
    }
    return 0;
}

}  // namespace upfw

extern "C" int UPFW_analysis_img(const char *path, int mode) {
    upfw::Image image;
    upfw::open_image(path, &image);
    return upfw::unpack_image(image, mode);
}
