// Unpacking payloads of an image into files under /dev/shm.
//
// The payloads were copied into unnamed files by the pass that checked the
// image, so what is unpacked (and the update program root runs next) is
// what the signature covered. /dev/shm is writable by everyone, so an
// output is never opened where it stands: each file is linked under a new
// name beside it and renamed over it once its CRC-32 is known to match. A
// link or file planted at the output path is replaced, never followed or
// written through, and a failed unpacking leaves the path as it was.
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

// The file chosen for slot `s` of an unpacking in `mode`, or none; the
// update program of the default mode is made executable.
const char *output_of(const upfw_entry &e, int s, int mode, bool *executable) {
    *executable = false;
    if (!upfw::slot_present(e)) return nullptr;
    if (mode == 0) {
        if (upfw::slot_name(e) != img_name[3]) return nullptr;
        *executable = true;
        return out_upfw_name[3];
    }
    return s <= 3 ? out_upfw_name[s] : nullptr;
}

// Gives the unnamed file its name: linked under a fresh name beside the
// target (a name somebody already took is passed over), then renamed over
// the target, so a link or file planted there is replaced, never followed
// or written through.
int give_name(platform::unique_fd &file, std::string &named, const char *target, mode_t mode) {
    // The update program: owner writes, everyone reads and runs it; the
    // other payloads are read only; never writable by others, whatever the
    // umask.
    if (os().fchmod(file.get(), mode) != 0 || os().fsync(file.get()) != 0) {
        report::errno_line("chmod output imager");
        return -1;
    }
    char temp[160];
    if (!named.empty()) {
        snprintf(temp, sizeof temp, "%s", named.c_str());
    } else {
        unsigned seed = unsigned(os().time()) ^ unsigned(reinterpret_cast<uintptr_t>(&temp));
        int linked = -1;
        for (unsigned attempt = 1; attempt <= 100 && linked != 0; ++attempt) {
            snprintf(temp, sizeof temp, "%s.%08x", target, seed + 0x9E3779B9u * attempt);
            linked = os().link_unnamed(file.get(), temp);
            if (linked != 0 && errno != EEXIST) break;
        }
        if (linked != 0) {
            report::errno_line("open output imager");
            return -1;
        }
    }
    if (os().rename(temp, target) != 0) {
        report::errno_line("rename output imager");
        os().unlink(temp);
        return -1;
    }
    named.clear();
    file.reset();
    return 0;
}

}  // namespace

namespace upfw {

Take unpack_take(const upfw_header &hdr, int mode) {
    Take take;
    bool executable;
    for (int s = 0; s < UPFW_SLOTS; ++s) take.file[s] = output_of(hdr.entry[s], s, mode, &executable) != nullptr;
    return take;
}

int unpack_image(Image &image, int mode) {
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
    TakenPayloads &taken = image.taken;
    // Every chosen payload was taken by the admission's pass, and each one
    // matches its CRC-32, before any of them gets its name.
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        bool executable;
        const char *out_path = output_of(hdr.entry[s], s, mode, &executable);
        if (!out_path) continue;
        // The pass could not take it (it said why: the image ends inside
        // a payload, or the file could not be written).
        if (!taken.known || !taken.files[s].valid()) {
            report::err("write %s faild\n", out_path);
            return -1;
        }
        if (taken.crcs[s] != hdr.entry[s].crc) {
            report::err("check_img_crc %s failed\n", slot_name(hdr.entry[s]).c_str());
            report::err("write %s faild\n", out_path);
            taken.clear();
            return -2;
        }
    }
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        bool executable;
        const char *out_path = output_of(hdr.entry[s], s, mode, &executable);
        if (!out_path) continue;
        report::out("Create file: %s \n", out_path);
        if (give_name(taken.files[s], taken.named[s], out_path, executable ? 0755 : 0644) != 0) {
            report::err("write %s faild\n", out_path);
            return -1;
        }
    }
    return 0;
}

}  // namespace upfw
