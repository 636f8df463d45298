// The compatibility check: may this image go onto this recorder?
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "report/reporter.h"
#include "engine/version_fields.h"
#include "platform/os.h"
#include "ptb/boot_lines.h"
#include "ptb/ptb.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"
#include "engine/installation.h"

using platform::os;
using namespace engine;

namespace {

bool file_exists(const char *path) {
    struct stat st;
    return os().stat(path, &st) == 0;
}

int oem_db_present() { return file_exists("/mnt/nand2/oem.db") ? 1 : 0; }
int special_oem_present() { return file_exists("/opt/app/bin/special_oem.cfg") ? 1 : 0; }

// The record of the file-system copy the boot lines name; fs1's when they
// name none (a root over NFS).
int current_fs_record(const ptb_snapshot &snap) {
    return ptb::BootLines(snap).filesys() == ptb::BootLines::Copy2 ? 6 : 5;
}

constexpr const char *kMarker = engine::kCompatMarker;
constexpr mode_t kMarkerMode = 0644;

// The marker that the recorder's application reads after a move from 7.x
// to a later major release. Only its presence counts. It is the program's
// own file: created by open, never through a link, 0644 whatever the umask.
// A link or a file of another owner in its place is removed (the link, not
// its target) and the marker made afresh; a line says so.
void write_marker() {
    struct stat st;
    if (os().lstat(kMarker, &st) == 0) {
        if (!engine::say_if_foreign(kMarker)) {
            platform::unique_fd fd(os().open(kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd.valid() && os().fchmod(fd.get(), kMarkerMode) == 0) return;
            // Changed under us: made afresh below.
        }
        if (os().unlink(kMarker) != 0 && errno != ENOENT) {
            report::flush();
            report::errno_line("remove /mnt/nand/updb.cfg");
            return;
        }
    }
    platform::unique_fd fd(os().open(kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMarkerMode));
    if (!fd.valid() || os().fchmod(fd.get(), kMarkerMode) != 0) {
        report::flush();
        report::errno_line("create /mnt/nand/updb.cfg");
    }
}

// A refusal: its line, and the same line as the cause.
status::Status refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
status::Status refuse(const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    report::out("%s\n", line);
    return status::Status::failure(-1, 0, "%s", line);
}

// The header of the opened image; false after the reader's messages.
bool image_header(const upfw::Image &image, upfw_header *hdr) {
    using Failure = upfw::Image::Failure;
    switch (image.failure()) {
    case Failure::None:
        *hdr = image.header();
        return true;
    case Failure::NoPath:
    case Failure::Open:
        errno = image.failure() == Failure::NoPath ? EFAULT : image.error();
        report::errno_line("open output imager");
        return false;
    default:
        errno = image.error();
        report::errno_line("read output imager");
        return false;
    }
}

}  // namespace

namespace engine {

status::Status compatibility(const upfw::Image &image, bool *needs_marker) {
    upfw_header hdr;
    if (!image_header(image, &hdr)) return image.failure_status(-1);
    ptb_snapshot snap;
    if (get_env_mtd_table(&snap) < 0) {
        report::err("flprog_get_part_table faild!\n");
        return status::Status::failure(-4, 0, "the partition records cannot be loaded");
    }
    const uint32_t new_ver = hdr.entry[2].ver;
    const uint32_t old_ver = snap.part[current_fs_record(snap)].ver;
    const unsigned new_major = field_b(new_ver), new_minor = field_c(new_ver), new_build = field_d(new_ver);
    const unsigned old_major = field_b(old_ver), old_build = field_d(old_ver);
    report::out("version = %d.%d.%d\n", int(new_major), int(new_minor), int(new_build));

    // Either boot loader of the image must be built for this platform.
    const unsigned platform_number = field_a(snap.part[0].ver);
    if (field_a(hdr.entry[0].ver) != platform_number && field_a(hdr.entry[5].ver) != platform_number)
        return refuse("platform dismatch !");

    const int64_t phy_word = engine::read_phy_id_word();
    unsigned char identity = 0;
    i2c_read(0x42, 0x43, 1, &identity);

    const bool oem_db = oem_db_present();
    if (new_major <= 7 && old_major <= 7 && oem_db) {
        if (new_minor != 0) return {};
        return special_oem_present() ? refuse("OEM special do not support update 7.0.x ") : status::Status();
    }
    if (new_major > 7 && old_major <= 7 && oem_db)
        return special_oem_present() ? status::Status() : refuse("OEM do not support update 7.x to 8.x ");
    if (new_major <= 7 && old_major > 7 && oem_db) return refuse("OEM do not support update 8.x to 7.x ");
    if (new_major > 8 && old_major <= 8 && oem_db)
        return special_oem_present() ? status::Status() : refuse("OEM do not support update 8.x to 9.x ");
    if (new_major <= 7 && new_build <= 9 && phy_word != 77) {
        return refuse("do not support update < 8.x.10 data 0x%x", unsigned(phy_word));
    }
    if (new_major <= 7 && new_build <= 9 && (identity == 0x44 || identity == 0xE3)) {
        return refuse("do not support update < 8.x.10 0x%x", unsigned(identity));
    }
    if (new_major <= 8 && old_major > 8) return refuse("do not support back to < 9.0.x from 9.0.x. ");
    if (check_is_4166() && new_major == 7 && old_major == 7 && new_build <= 8 && old_build > 8)
        return refuse("4166 do not support update 7.x.9+ to 7.x.8- ");
    if (engine::check_usart_power() && new_major == 9 && new_build <= 9)
        return refuse("4166 use USART control power do not support update to 9.x.10- ");
    if (engine::check_is_31xx_ir808ar() && new_major == 9 && new_build <= 14)
        return refuse("3100_ir808ar do not support update 9+.x.15+ to 9.x.15- ");
    if (new_major > 7 && old_major <= 7) {
        if (needs_marker)
            *needs_marker = true;
        else
            write_marker();
    }
    return {};
}

int version_check(const upfw::Image &image, bool *needs_marker) { return compatibility(image, needs_marker).code(); }

// A marker that cannot be made is said in a line and does not fail the
// run: the application then takes the move for one within the same major
// release, as on a recorder that never had the marker.
status::Status write_compatibility_marker() {
    write_marker();
    return {};
}

}  // namespace engine

// The check as the recorder's application asks it: an image that its
// admission refuses (its signature, the release floor) is refused before
// the rules run, so no marker is written for it.
extern "C" int UPFW_version_check(const char *image_path) {
    upfw::Image image;
    if (const status::Status refused = engine::open_and_admit(image_path, engine::Door{}, &image); !refused)
        return refused.code();
    return engine::version_check(image);
}
