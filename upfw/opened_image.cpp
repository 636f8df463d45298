// The image opened once: its descriptor, identity and header.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "report/reporter.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

using platform::os;

namespace upfw {

// Closes the descriptor only when one was opened; fd_ stays -1 until open_image succeeds at the
// open.
Image::~Image() {
    if (fd_ >= 0) os().close(fd_);
}

// Called by the destructor and by open_image on reuse, so a previous image's copies, descriptors
// and private files never survive into the next one.
void TakenPayloads::clear() {
    known = false;
    for (int k = 0; k < UPFW_SLOTS; ++k) {
        digests[k] = checksum::Digest{};
        // Swapping with an empty vector gives the memory back; clear() would only set the size to
        // zero.
        std::vector<unsigned char>().swap(copies[k]);
        files[k].reset();
        // The named fallback file is removed before its name is forgotten; after that nothing
        // would know where it is.
        if (!named[k].empty()) platform::os().unlink(named[k].c_str());
        named[k].clear();
    }
}

void Image::print_failure() const {
    // errno is restored to the stored error so report::errno_line names this failure's cause, not
    // whatever errno holds now.
    errno = error_;
    switch (failure_) {
    case Failure::None: break;
    case Failure::NoPath: report::err("Please input datafile\n"); break;
    case Failure::Open: report::errno_line("open output imager"); break;
    case Failure::Examine: report::errno_line("fstat output imager"); break;
    case Failure::NotRegular: report::err("open output imager: %s is not a regular file\n", path_.c_str()); break;
    case Failure::TooShort: report::err("Bad size: \"%s\" is no valid image\n", path_.c_str()); break;
    case Failure::Read: report::errno_line("read output imager"); break;
    }
}

std::string Image::failure_text() const {
    switch (failure_) {
    case Failure::None: return "";
    case Failure::NoPath: return "no image named";
    case Failure::Open: return std::string("cannot open: ") + (error_ == ELOOP ? "it is a symbolic link" : strerror(error_));
    case Failure::Examine: return std::string("cannot examine: ") + strerror(error_);
    case Failure::NotRegular: return "not a regular file";
    case Failure::TooShort: return "shorter than an image header: no valid image";
    case Failure::Read: return std::string("cannot read the header: ") + strerror(error_);
    }
    // Each enumerator returns above, so this is reached only with a value outside the enum.
    return "";
}

status::Status Image::failure_status(int code) const {
    using status::Status;
    const char *path = path_.c_str();
    switch (failure_) {
    case Failure::None: return {};
    case Failure::NoPath: return Status::failure(code, 0, "no image named");
    case Failure::Open:
        if (error_ == ELOOP) return Status::failure(code, 0, "cannot open %s: it is a symbolic link", path);
        return Status::failure(code, error_, "cannot open %s", path);
    case Failure::Examine: return Status::failure(code, error_, "cannot examine %s", path);
    case Failure::NotRegular: return Status::failure(code, 0, "%s is not a regular file", path);
    case Failure::TooShort: return Status::failure(code, 0, "%s is shorter than an image header: no valid image", path);
    case Failure::Read: return Status::failure(code, error_, "cannot read the header of %s", path);
    }
    return Status::failure(code, error_, "cannot use %s", path);
}

// Every field is reset before the path is looked at, so a reused Image keeps nothing from an
// earlier open; a null path then returns -1 with Failure::NoPath.
int open_image(const char *path, Image *image, bool follow_link) {
    if (image->fd_ >= 0) os().close(image->fd_);
    image->fd_ = -1;
    image->failure_ = Image::Failure::NoPath;
    image->error_ = 0;
    image->path_.clear();
    image->header_ = upfw_header{};
    image->security_version_ = 0;
    image->size_ = 0;
    image->identity_ = {};
    image->through_link_ = false;
    image->trust_checked = image->keys_trusted = false;
    image->taken.clear();
    if (!path) return -1;
    image->path_ = path;
    // Records the cause and its errno and returns -1; fd_ stays open and is closed by the
    // destructor or the next open_image.
    auto fail = [&](Image::Failure failure, int error) {
        image->failure_ = failure;
        image->error_ = error;
        return -1;
    };
    // Never through a link first: the check wants to know whether the
    // name is one, and a link is followed only where that is allowed.
    // Without waiting: a FIFO with no writer, or a device, must not hold the
    // run (and the lock) at the open.
    int fd = os().open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only an ELOOP from the O_NOFOLLOW open is retried without it; through_link_ is set even if
    // this second open fails.
    if (fd < 0 && errno == ELOOP && follow_link) {
        image->through_link_ = true;
        fd = os().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        // errno is saved before report::err can overwrite it.
        const int error = errno;
        report::err("Cannot open the image %s: %s\n", path,
                error == ELOOP ? "it is a symbolic link" : strerror(error));
        return fail(Image::Failure::Open, error);
    }
    image->fd_ = fd;
    // The identity comes from the open descriptor, so it describes the file actually read,
    // whatever the path names later.
    if (os().fstat(fd, &image->identity_) != 0) return fail(Image::Failure::Examine, errno);
    if (!S_ISREG(image->identity_.st_mode)) {
        report::err("Cannot use the image %s: it is not a regular file\n", path);
        return fail(Image::Failure::NotRegular, EINVAL);
    }
    // The size is recorded before the length check, so a too-short image still reports its size.
    image->size_ = uint64_t(image->identity_.st_size);
    if (image->identity_.st_size < UPFW_HEADER_SIZE) return fail(Image::Failure::TooShort, ENODATA);
    unsigned char bytes[UPFW_HEADER_SIZE];
    ssize_t got = os().pread(fd, bytes, sizeof bytes, 0);
    // pread at offset 0 leaves the file position alone; a short read (0 to 2047 bytes) has no
    // errno and is recorded as ENODATA.
    if (got != UPFW_HEADER_SIZE) return fail(Image::Failure::Read, got >= 0 ? ENODATA : errno);
    decode_header(bytes, &image->header_);
    image->security_version_ = security_version_of(bytes);
    // The failure is cleared only here, so valid() is true only once the whole header was read and
    // decoded.
    image->failure_ = Image::Failure::None;
    return 0;
}

}  // namespace upfw
