// Whether anybody but root could change a signed image after its check or
// put another file at its path.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "status/status.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/opened_image.h"

using platform::os;

namespace trust {

namespace {

// The path as the kernel resolves it, component by component, from the
// root: links are followed by splicing their targets in, ".." goes to the
// parent of the directory actually reached.
class PathWalk {
public:
    // Holds a reference to the image, so the image must outlive the walk; why_ starts empty and
    // only a refusal sets it.
    explicit PathWalk(const upfw::Image &image) : image_(image) {}
    // Why not, after only_root_can_change() said false.
    const std::string &why() const { return why_; }

    // The opened file is checked first, from the stat record the image holds, and only then its
    // path. A relative path is made absolute with the working directory, so "img" in /srv is
    // walked as "/srv/img".
    bool only_root_can_change() {
        const struct stat &st = image_.identity();
        if (!S_ISREG(st.st_mode)) why_ = "the image is not a regular file";
        else if (st.st_uid != 0) why_ = "the image is not owned by root";
        else if (st.st_mode & (S_IWGRP | S_IWOTH)) why_ = "others than root may write the image";
        else if (st.st_nlink != 1) why_ = "the image has more than one link";
        // why_ serves as the result of the four file checks above: any failing check sets it and
        // the walk is skipped.
        if (!why_.empty()) return false;
        std::string path = image_.path();
        if (path.empty()) return refuse("the image has no path");
        if (path[0] != '/') {
            std::string cwd;
            if (os().getcwd(&cwd) != 0) return refuse("cannot tell the working directory: " + std::string(strerror(errno)));
            path = cwd + "/" + path;
        }
        return walk(path);
    }

private:
    bool refuse(const std::string &why) {
        why_ = why;
        return false;
    }

    // Splits on '/' and drops empty pieces, so "/a//b/" yields "a" and "b" and "/" yields nothing.
    // The loop runs to size() inclusive so that a last piece without a trailing slash is still
    // kept.
    static std::vector<std::string> components(const std::string &path) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= path.size()) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            if (slash > start) parts.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        return parts;
    }

    // The empty string stands for the root. lstat examines the entry itself; every path given here
    // was reached through resolved links, so a link never arrives at this check.
    bool directory_is_roots(const std::string &dir) {
        const std::string shown = dir.empty() ? "/" : dir;
        struct stat st;
        if (os().lstat(shown.c_str(), &st) != 0)
            return refuse("cannot examine the directory " + shown + ": " + strerror(errno));
        if (!S_ISDIR(st.st_mode)) return refuse(shown + " is no directory");
        if (st.st_uid != 0) return refuse("the directory " + shown + " is not owned by root");
        // A directory writable by group or others passes only with the sticky bit: then only an
        // entry's owner or the directory's owner, root here, can remove or rename it.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return refuse("others than root may replace the image in " + shown);
        return true;
    }

    bool walk(const std::string &path) {
        // pending is a stack of components still to resolve. A link's target is pushed onto it, so
        // the path is walked the way the kernel resolves it rather than as written.
        std::vector<std::string> pending = components(path);
        std::reverse(pending.begin(), pending.end());  // the next component last
        std::string at;                                 // resolved so far; "" is the root
        if (!directory_is_roots(at)) return false;
        int links = 0;
        while (!pending.empty()) {
            const std::string name = pending.back();
            pending.pop_back();
            if (name == ".") continue;
            if (name == "..") {  // its parent was checked on the way here
                // ".." drops the last component of at: "/usr/lib" becomes "/usr", "/usr" becomes
                // "" (the root), and the root stays the root.
                at = at.substr(0, at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
                continue;
            }
            const std::string next = at + "/" + name;
            struct stat st;
            if (os().lstat(next.c_str(), &st) != 0)
                return refuse("cannot examine " + next + ": " + strerror(errno));
            if (S_ISLNK(st.st_mode)) {
                // A link as the final component is accepted only when the image was opened through
                // a link; otherwise the name now leads somewhere other than the opened file.
                if (pending.empty() && !image_.through_link())
                    return refuse("the image at " + image_.path() + " is no longer the file that was opened");
                if (st.st_uid != 0) return refuse("the link " + next + " is not owned by root");
                std::string target;
                // More than 40 links in one walk are refused, which also ends a walk caught in a
                // loop of links.
                if (++links > 40 || os().readlink(next.c_str(), &target) != 0)
                    return refuse("cannot follow the link " + next);
                std::vector<std::string> more = components(target);
                // The target's components are pushed in reverse, so its first component is
                // resolved next. A relative target resolves from at, the link's own directory,
                // because at was not advanced to the link.
                pending.insert(pending.end(), more.rbegin(), more.rend());
                if (!target.empty() && target[0] == '/') {
                    at.clear();
                    if (!directory_is_roots(at)) return false;
                }
                continue;
            }
            // The final component must be the very file held by the descriptor (same device and
            // inode), so a file put at the path after opening is refused.
            if (pending.empty()) {
                const struct stat &opened = image_.identity();
                if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino)
                    return refuse("the image at " + image_.path() + " is no longer the file that was opened");
                return true;
            }
            at = next;
            if (!directory_is_roots(at)) return false;
        }
        // Reached when the path ends without naming a file, as "/" or "/a/.." do.
        return refuse("the image's path names no file");
    }

    const upfw::Image &image_;
    std::string why_;
};

}  // namespace

// Turns the walk's answer into a Status: empty on success, otherwise UPFW_NOT_TRUSTED carrying the
// walk's reason.
status::Status only_root_can_change(const upfw::Image &image) {
    PathWalk walk(image);
    if (walk.only_root_can_change()) return {};
    return status::Status::failure(UPFW_NOT_TRUSTED, 0, "%s", walk.why().c_str());
}

}  // namespace trust
