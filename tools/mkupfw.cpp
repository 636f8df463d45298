// mkupfw: builds an upgrade image from payload files, for the people who
// build firmware. The payload files are read, never changed. The image is
// written beside the output under a temporary name and renamed over it only
// once it is complete and on disk, so a failure leaves the previous file as
// it was. With SOURCE_DATE_EPOCH set, two builds of the same inputs are the
// same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bootfmt/payload.h"
#include "status/status.h"
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

namespace {

const char kUsage[] =
    "Usage: mkupfw [--security-version N] OUTPUT SLOT=FILE[,ver=V][,date=Y/M/D][,flag=N][,addr=N] ...\n"
    "       mkupfw --verify IMAGE KEY.pub... | --verify IMAGE --unsigned\n"
    "       mkupfw --attach IMAGE SIGFILE | --signature IMAGE | --strip IMAGE\n"
    "\n"
    "Builds an upgrade image at OUTPUT from the payload files named per slot.\n"
    "SLOT is one of: bld (boot loader), ker (kernel), fs (root file system),\n"
    "cmd (the update program), jpg (boot logo), bld2 (second boot loader),\n"
    "tool. Slots not named stay empty. Each payload is filled up with 0xFF to\n"
    "a multiple of 2048 bytes inside the image; the files are not changed.\n"
    "OUTPUT may not be one of the payload files.\n"
    "\n"
    "  --security-version N\n"
    "            the release's security version, a whole number 0-255 (default\n"
    "            0), in the signed header: a recorder that trusts signing keys\n"
    "            refuses an image below its floor, which rises to the version\n"
    "            of a release once it has started and been confirmed. Raise it\n"
    "            when a release mends a fault older releases must not bring back\n"
    "\n"
    "  ver=V     version a.b.c.d (each 0-255) or a number such as 0x47090013\n"
    "  date=D    year/month/day; default the day of SOURCE_DATE_EPOCH (UTC) when\n"
    "            it is set, else the day of the build\n"
    "  flag=N    flag word\n"
    "  addr=N    load address\n"
    "\n";

const char kPicking[] =
    "\n"
    "The defaults rarely suit a recorder: give each slot the version of the\n"
    "firmware you build. A recorder (update --version shows what it has)\n"
    "accepts an image when\n"
    "  - the first field of bld's or bld2's version (the platform) equals the\n"
    "    first field of its uboot version, else \"platform dismatch !\";\n"
    "  - fs's second field (the major version) does not go back from 9 or\n"
    "    more to 8 or less, else \"do not support back to < 9.0.x from 9.0.x. \";\n"
    "  - fs is not at 7.x with a fourth field of 9 or less, which most boards\n"
    "    refuse (\"do not support update < 8.x.10 ...\");\n"
    "  - the rules of some models and of OEM recorders hold (update(8),\n"
    "    COMPATIBILITY).\n"
    "It then writes bld (and bld2) only when its first field is the recorder's\n"
    "platform, its third equals the installed boot loader's and its fourth is\n"
    "higher (one of another platform never, even with the check skipped), and\n"
    "jpg only when its third field equals the installed logo's and the version\n"
    "differs; ker and fs always.\n"
    "A fresh simulated recorder (boardsim init) has uboot 71.9.1.4, so\n"
    "bld=...,ver=71.9.1.5 is written and fs=...,ver=71.9.0.20 accepted.\n"
    "\n"
    "Example:\n"
    "  mkupfw update.bin bld=u-boot.bin,ver=71.9.1.5 ker=uImage,ver=71.9.0.20 \\\n"
    "         fs=rootfs.ubifs,ver=71.9.0.20 cmd=update jpg=logo.jpg,ver=71.9.0.3\n"
    "\n"
    "Signatures (made with minisign; recorders with keys in /etc/update/keys.d\n"
    "install only images signed by one of them):\n"
    "  mkupfw --attach IMAGE SIGFILE   append SIGFILE (IMAGE.minisig, made by\n"
    "                                  minisign -S -s KEY -m IMAGE) as the image's\n"
    "                                  signature trailer, replacing one already there\n"
    "  mkupfw --signature IMAGE        print the signature the image carries\n"
    "  mkupfw --strip IMAGE            remove the signature trailer\n"
    "  mkupfw --verify IMAGE KEY.pub...\n"
    "                                  check the signature against the given public\n"
    "                                  keys and every payload's CRC-32, as a recorder\n"
    "                                  trusting those keys does, and what the kernel\n"
    "                                  and root file-system payloads are: a kernel\n"
    "                                  image with its CRCs, UBI with its erase-block\n"
    "                                  size, offsets and volumes; exit status 0 only\n"
    "                                  when one of them signed it, every CRC holds and\n"
    "                                  both payloads are what a recorder starts; it\n"
    "                                  prints the image's security version\n"
    "The signed bytes are the image without its trailer: sign the image before\n"
    "attaching, or after stripping.\n"
    "\n"
    "Reproducible images: with SOURCE_DATE_EPOCH set (seconds since 1970), the\n"
    "header's build time and the default date come from it (UTC), and two builds\n"
    "of the same payloads and arguments are the same bytes.\n"
    "\n"
    "The image is written to a temporary file beside OUTPUT and renamed over it\n"
    "once complete and synced: a failed build leaves OUTPUT as it was.\n"
    "\n"
    "Exit status: 0 done; 1 refused or failed (a line says why); 2 bad arguments:\n"
    "an unknown option or slot, a slot, field or option given twice, an empty\n"
    "payload or one that is not a regular file, an impossible date, a security\n"
    "version that is not 0-255, a bad SOURCE_DATE_EPOCH (also a key file for\n"
    "--verify that cannot be read).\n";

void print_help(FILE *to) {
    fputs(kUsage, to);
    fputs("Defaults of each slot (the slot table):\n", to);
    fputs("  slot  version     flag  addr\n", to);
    for (int s = 0; s < UPFW_SLOTS; ++s)
        fprintf(to, "  %-4s  %-10s  %-4u  0x%08X\n", img_name[s], upfw::version_text(ver_hex[s]).c_str(), load_flag[s],
                load_addr[s]);
    fputs(kPicking, to);
}

bool parse_number(const std::string &text, uint32_t *out) {
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

bool parse_version(const std::string &text, uint32_t *out) {
    unsigned a, b, c, d;
    char tail;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) {
        if (a > 255 || b > 255 || c > 255 || d > 255) return false;
        *out = a << 24 | b << 16 | c << 8 | d;
        return true;
    }
    return parse_number(text, out);
}

// The release's security version: decimal digits only, 0-255 (a recorder
// compares it as one byte; a sign, a fraction or a larger number is a
// mistake, not something to wrap or round).
bool parse_security_version(const std::string &text, uint8_t *out) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v > 255) return false;
    *out = uint8_t(v);
    return true;
}

unsigned days_in_month(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A calendar day: a recorder shows it as the payload's date, and a date no
// calendar has is a typing mistake.
bool parse_date(const std::string &text, uint32_t *out) {
    unsigned y, m, d;
    char tail;
    if (sscanf(text.c_str(), "%u/%u/%u%c", &y, &m, &d, &tail) != 3 || y < 1 || y > 0xFFFF || m < 1 || m > 12 ||
        d < 1 || d > days_in_month(y, m))
        return false;
    *out = y << 16 | m << 8 | d;
    return true;
}

uint32_t date_word(const struct tm &day) {
    return uint32_t(day.tm_year + 1900) << 16 | uint32_t(day.tm_mon + 1) << 8 | uint32_t(day.tm_mday);
}

// The build's moment: SOURCE_DATE_EPOCH (read as UTC, so every builder
// gets the same text) or the local time now. False when the variable is set
// but is no number of seconds.
bool build_moment(struct tm *moment, std::string *why) {
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    if (!epoch) {
        const time_t now = time(nullptr);
        localtime_r(&now, moment);
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const long long seconds = strtoll(epoch, &end, 10);
    const time_t t = time_t(seconds);
    if (!*epoch || *end || errno || seconds < 0 || (long long)t != seconds || !gmtime_r(&t, moment) ||
        moment->tm_year + 1900 > 9999) {
        *why = std::string("SOURCE_DATE_EPOCH is not a number of seconds since 1970: ") + epoch;
        return false;
    }
    return true;
}

int fail(const std::string &message) {
    fprintf(stderr, "mkupfw: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string &message) {
    fail(message);
    return 2;
}

bool read_file(const char *path, std::string *bytes) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes->append(buffer, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

long long no_length(const std::string &message) {
    fail(message);
    return -1;
}

// The image's size without its signature trailer, and the trailer's text;
// -1 after a message when the trailer is malformed.
long long signed_length(const char *image, std::string *text) {
    FILE *f = fopen(image, "rb");
    if (!f) return no_length(std::string(image) + ": " + strerror(errno));
    fseeko(f, 0, SEEK_END);
    const long long size = ftello(f);
    unsigned char footer[trust::kFooterSize];
    long long length = size;
    uint32_t text_length = 0;
    std::string why;
    int trailer = 0;
    if (size >= static_cast<long long>(trust::kFooterSize) && fseeko(f, size - static_cast<long long>(trust::kFooterSize), SEEK_SET) == 0 &&
        fread(footer, 1, sizeof footer, f) == sizeof footer)
        trailer = trust::parse_footer(footer, uint64_t(size), &text_length, &why);
    if (trailer < 0) {
        fclose(f);
        return no_length(std::string(image) + ": " + why);
    }
    if (trailer > 0) {
        length = size - static_cast<long long>(trust::kFooterSize) - text_length;
        text->assign(text_length, '\0');
        if (fseeko(f, length, SEEK_SET) != 0 || fread(&(*text)[0], 1, text_length, f) != text_length) {
            fclose(f);
            return no_length(std::string(image) + ": cannot read the signature");
        }
    }
    fclose(f);
    return length;
}

int signature_command(const char *command, int argc, char **argv) {
    const std::string what = command;
    if ((what == "--attach" && argc != 4) || (what != "--attach" && argc != 3))
        return usage_error("usage: mkupfw --attach IMAGE SIGFILE | --signature IMAGE | --strip IMAGE");
    const char *image = argv[2];
    std::string text;
    const long long length = signed_length(image, &text);
    if (length < 0) return 1;
    if (what == "--signature") {
        if (text.empty()) return fail(std::string(image) + " carries no signature");
        fputs(text.c_str(), stdout);
        return 0;
    }
    std::string signature;
    if (what == "--attach") {
        if (!read_file(argv[3], &signature)) return fail(std::string(argv[3]) + ": " + strerror(errno));
        trust::Signature parsed;
        std::string why;
        if (!trust::parse_signature(signature.data(), signature.size(), &parsed, &why))
            return fail(std::string(argv[3]) + ": " + why);
        if (!parsed.prehashed)
            return fail(std::string(argv[3]) + ": a legacy signature of the raw file; sign with prehashing "
                                               "(the default of minisign 0.11)");
        if (signature.size() > trust::kMaxSignatureText) return fail(std::string(argv[3]) + ": too long");
    }
    if (truncate(image, length) != 0) return fail(std::string(image) + ": " + strerror(errno));
    if (signature.empty()) return 0;
    FILE *f = fopen(image, "ab");
    if (!f) return fail(std::string(image) + ": " + strerror(errno));
    const std::string footer = trust::footer_bytes(uint32_t(signature.size()));
    bool ok = fwrite(signature.data(), 1, signature.size(), f) == signature.size() &&
              fwrite(footer.data(), 1, footer.size(), f) == footer.size();
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : fail(std::string(image) + ": cannot append the signature");
}

std::string list_pages(const std::vector<uint32_t> &pages) {
    std::string text;
    for (size_t i = 0; i < pages.size(); ++i)
        text += (i == 0 ? "" : i + 1 == pages.size() ? " or " : ", ") + std::to_string(pages[i]);
    return text;
}

// What the kernel and root file-system payloads are, by the rules a
// recorder holds them to before its first erase (bootfmt/payload.h); what
// only a recorder knows (its flash's sizes, the boot lines) is printed for
// the builder to compare. Returns how many of them a recorder refuses.
int report_payload_contents(const upfw::Image &image) {
    constexpr int kKernelSlot = 1, kRootfsSlot = 2;
    const upfw_header &hdr = image.header();
    int bad = 0;
    const upfw_entry &ker = hdr.entry[kKernelSlot];
    if (upfw::slot_present(ker)) {
        bootfmt::PayloadBytes bytes(image.fd(), ker.offset, ker.size);
        bootfmt::KernelImage k;
        const status::Status judged = bootfmt::judge_kernel(bytes, &k);
        if (!judged.ok()) {
            printf("ker: not a kernel image the boot loader starts: %s\n", judged.cause().c_str());
            ++bad;
        } else if (k.fit) {
            printf("ker: flattened image tree of %" PRIu64 " bytes\n", k.image_size);
        } else {
            printf("ker: kernel image \"%s\" for ARM Linux, %" PRIu64 " bytes, header and data CRCs good\n",
                   k.header.name, k.image_size);
        }
    }
    const upfw_entry &fs = hdr.entry[kRootfsSlot];
    if (upfw::slot_present(fs)) {
        bootfmt::PayloadBytes bytes(image.fd(), fs.offset, fs.size);
        bootfmt::UbiImage u;
        const status::Status judged = bootfmt::judge_ubi(bytes, bootfmt::UbiFlash(), &u);
        if (!judged.ok()) {
            printf("fs: not a UBI image: %s\n", judged.cause().c_str());
            ++bad;
        } else {
            printf("fs: UBI image of %u erase blocks of %u bytes (%u erased), VID headers at %u, data at %u "
                   "(pages of %s bytes), image sequence number 0x%08X\n",
                   u.blocks, u.peb_size, u.erased_blocks, u.vid_hdr_offset, u.data_offset,
                   list_pages(u.page_sizes).c_str(), u.image_seq);
            for (const auto &v : u.volumes)
                printf("fs: volume %u \"%s\": %u blocks reserved, %u in the image%s\n", v.id, v.name.c_str(),
                       v.reserved_pebs, v.blocks, v.autoresize ? ", grows to fill the partition" : "");
            printf("fs: a recorder attaches it when its flash takes VID headers at %u (its sub-page size, or the "
                   "offset in ubi.mtd=) and the partition has %u good erase blocks of %u bytes or more\n",
                   u.vid_hdr_offset, u.blocks_needed > u.blocks ? u.blocks_needed : u.blocks, u.peb_size);
        }
    }
    return bad;
}

// Prints each present slot's CRC-32 against its header's; how many differ.
int report_crcs(const upfw_header &hdr, const uint32_t (&crcs)[UPFW_SLOTS]) {
    int bad = 0;
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        const upfw_entry &e = hdr.entry[s];
        if (!upfw::slot_present(e)) continue;
        std::string name = upfw::slot_name(e);
        if (name.empty()) name = "slot " + std::to_string(s) + " (no name)";
        if (crcs[s] == e.crc) {
            printf("%s: CRC-32 0x%08X good\n", name.c_str(), e.crc);
        } else {
            printf("%s: CRC-32 0x%08X in the header, the payload has 0x%08X\n", name.c_str(), e.crc, crcs[s]);
            ++bad;
        }
    }
    return bad;
}

// The keys a recorder would trust, from the files given; the exit status
// of a key file that cannot be read or is no public key, else 0.
int read_keys(char **key_files, int count, trust::TrustedKeys *trusted) {
    trusted->checking = true;
    // The recorder's rule about who owns the file is left out: on the build
    // host the builder owns it.
    trusted->file_safety = false;
    for (int i = 0; i < count; ++i) {
        std::string text;
        if (!read_file(key_files[i], &text)) return usage_error(std::string(key_files[i]) + ": " + strerror(errno));
        trust::PublicKey key;
        std::string why;
        if (!trust::parse_public_key(text.data(), text.size(), &key, &why))
            return usage_error(std::string(key_files[i]) + ": " + why);
        trusted->keys.push_back(key);
    }
    return 0;
}

// The signature as a recorder trusting exactly `trusted` checks it, its
// pass over the signed bytes taking every payload's CRC-32. 0, or 1 after
// a line when the image is refused.
int check_signature(const char *image, const trust::TrustedKeys &trusted, upfw::Image &opened,
                    uint32_t (&crcs)[UPFW_SLOTS]) {
    const trust::Verdict v = trust::check_image(opened, trusted);
    if (v.kind != trust::Verdict::Good) return fail(std::string(image) + ": " + v.reason);
    printf("%s: signature: good, key %s, trusted comment: %s\n", image, v.key_id.c_str(), v.comment.c_str());
    if (!opened.taken.known) return fail(std::string(image) + ": the signature pass took no CRCs");
    memcpy(crcs, opened.taken.crcs, sizeof crcs);
    return 0;
}

// For a builder who does not sign: one pass over the image's bytes (those
// before a signature trailer when one is there) takes the CRCs, and the
// output says no signature was checked, so the report of an unsigned image
// never reads as that of a verified one. 0, or 1 after a line.
int skip_signature(const char *image, upfw::Image &opened, uint32_t (&crcs)[UPFW_SLOTS]) {
    uint64_t length = opened.size();
    uint32_t text_length = 0;
    int trailer = 0;
    unsigned char footer[trust::kFooterSize];
    std::string why;
    if (length >= trust::kFooterSize) {
        if (pread(opened.fd(), footer, sizeof footer, off_t(length - trust::kFooterSize)) != ssize_t(sizeof footer))
            return fail(std::string(image) + ": cannot read the end of the image");
        trailer = trust::parse_footer(footer, length, &text_length, &why);
    }
    // mkupfw --attach never writes a malformed trailer, and a recorder that
    // checks signatures refuses one.
    if (trailer < 0) return fail(std::string(image) + ": " + why);
    if (trailer > 0) {
        length -= trust::kFooterSize + text_length;
        printf("%s: signature: not checked (--unsigned), the image carries one\n", image);
    } else {
        printf("%s: signature: none, the image is not signed\n", image);
    }
    const std::string problem = upfw::slot_problem(opened);
    if (!problem.empty()) return fail(std::string(image) + ": " + problem);
    if (!upfw::stream_pass(opened.fd(), opened.header(), length, upfw::ByteSink{}, crcs)) return 1;
    return 0;
}

// Checks the image as a recorder would before writing it: the signature
// against the given keys (or, asked with --unsigned, no signature at all),
// every payload's CRC-32, and what its kernel and root file system are.
// Without keys and without --unsigned it refuses, so a release script with
// an empty key list cannot pass an unsigned image.
int verify_command(int argc, char **argv) {
    const char *kUsageLine = "usage: mkupfw --verify IMAGE KEY.pub... | mkupfw --verify IMAGE --unsigned";
    if (argc < 4) return usage_error(kUsageLine);
    // --unsigned stands in place of the key files, before or after IMAGE.
    if (argc == 4 && strcmp(argv[2], "--unsigned") == 0) std::swap(argv[2], argv[3]);
    const char *image = argv[2];
    bool unsigned_asked = false;
    for (int i = 2; i < argc; ++i)
        if (strcmp(argv[i], "--unsigned") == 0) unsigned_asked = true;
    if (unsigned_asked && (argc != 4 || strcmp(argv[3], "--unsigned") != 0)) return usage_error(kUsageLine);
    trust::TrustedKeys trusted;
    if (!unsigned_asked)
        if (const int bad_key = read_keys(argv + 3, argc - 3, &trusted)) return bad_key;
    // One opened image: the signature pass and the CRCs read the same bytes.
    upfw::Image opened;
    if (upfw::open_image(image, &opened) != 0) return 1;
    uint32_t crcs[UPFW_SLOTS] = {};
    const int refused =
        unsigned_asked ? skip_signature(image, opened, crcs) : check_signature(image, trusted, opened, crcs);
    if (refused) return refused;
    printf("%s: security version: %u\n", image, unsigned(opened.security_version()));
    const int bad = report_crcs(opened.header(), crcs);
    if (bad) return fail(std::string(image) + ": " + std::to_string(bad) + " payload(s) do not match their CRC-32");
    if (report_payload_contents(opened) != 0)
        return fail(std::string(image) + ": a recorder refuses its kernel or root file system");
    return 0;
}

// The image may not be written over one of its own payloads: the payload
// would be emptied before it is copied, and copying a file into itself
// never ends.
bool output_is_an_input(const char *output, const upfw::SlotSource (&slots)[UPFW_SLOTS]) {
    struct stat out_st;
    const bool out_exists = stat(output, &out_st) == 0;
    for (int s = 0; s < UPFW_SLOTS; ++s) {
        const std::string &path = slots[s].path;
        if (path.empty()) continue;
        struct stat in_st;
        const bool same_file = out_exists && stat(path.c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
                               in_st.st_ino == out_st.st_ino;
        if (same_file || path == output) {
            fail(std::string(output) + " is also the payload of slot " + img_name[s] +
                 "; write the image to another file");
            return true;
        }
    }
    return false;
}

// The temporary file of the build in progress, removed when a signal
// ends mkupfw: an interrupted build leaves nothing behind.
char g_temporary[PATH_MAX];

void remove_temporary_and_die(int signal) {
    if (g_temporary[0]) unlink(g_temporary);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Where the image goes: the file a symbolic link names (as writing through
// the link would), else the path itself.
std::string final_path(const char *output) {
    char resolved[PATH_MAX];
    struct stat st;
    if (lstat(output, &st) == 0 && S_ISLNK(st.st_mode) && realpath(output, resolved)) return resolved;
    return output;
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Builds the image into a temporary file beside `output`, syncs it and
// renames it over `output`; on any failure the temporary file is removed and
// `output` is left as it was.
int write_image(const upfw::SlotSource (&slots)[UPFW_SLOTS], const char *output, const char *build_time,
                uint8_t security_version) {
    const std::string target = final_path(output);
    const std::string dir = directory_of(target);
    const std::string pattern = target + ".XXXXXX";
    if (pattern.size() >= sizeof g_temporary) return fail(std::string(output) + ": " + strerror(ENAMETOOLONG));
    char temporary[PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s", pattern.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, remove_temporary_and_die);
    const int fd = mkstemp(temporary);
    if (fd < 0) return fail(dir + ": cannot create a file beside " + output + ": " + strerror(errno));
    memcpy(g_temporary, temporary, sizeof g_temporary);
    close(fd);
    auto give_up = [&](const std::string &message) {
        const int error = errno;
        unlink(temporary);
        g_temporary[0] = '\0';
        errno = error;
        return fail(message);
    };
    std::string error;
    if (upfw::build_image(slots, temporary, &error, build_time) != 0) return give_up(std::string(output) + ": " + error);
    // The mode a new file gets (mkstemp's is private to its owner).
    const mode_t mask = umask(0);
    umask(mask);
    const int synced = open(temporary, O_RDWR | O_CLOEXEC);
    if (synced < 0) return give_up(std::string(output) + ": " + strerror(errno));
    // The security version goes into the header's zero area, which the
    // builder leaves zero. mkupfw never signs: the builder signs the finished
    // image (minisign, then --attach), so the byte is among the signed bytes.
    if (security_version != 0 && pwrite(synced, &security_version, 1, off_t(upfw::kSecurityVersionOffset)) != 1) {
        const int error = errno;
        close(synced);
        errno = error;
        return give_up(std::string(output) + ": cannot write the security version: " + strerror(errno));
    }
    const bool ok = fchmod(synced, 0666 & ~mask) == 0 && fsync(synced) == 0;
    const int saved = errno;
    if (close(synced) != 0 || !ok) {
        if (ok) return give_up(std::string(output) + ": close: " + strerror(errno));
        errno = saved;
        return give_up(std::string(output) + ": sync: " + strerror(errno));
    }
    if (rename(temporary, target.c_str()) != 0) return give_up(std::string(output) + ": rename: " + strerror(errno));
    g_temporary[0] = '\0';
    // The rename itself reaches the disk with the directory.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return 0;
}

// A payload the image can carry: a regular file (it is read twice, for its
// CRC and for the copy) that is not empty (an empty slot is no slot at all,
// and a recorder would meet a kernel or file system of no bytes). A file
// that cannot be looked at is left to the build, which names its error.
bool payload_refused(const char *slot, const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        usage_error("the payload of slot " + std::string(slot) + ", " + path +
                    ", is not a regular file (it is read twice: copy it to a file first)");
        return true;
    }
    if (st.st_size == 0) {
        usage_error("the payload of slot " + std::string(slot) + ", " + path + ", is empty");
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help(stdout);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("mkupfw %s (images of builder version 9.0.19-r2)\n", UPDATE_VERSION);
        return 0;
    }
    if (argc >= 2 && (strcmp(argv[1], "--attach") == 0 || strcmp(argv[1], "--signature") == 0 ||
                      strcmp(argv[1], "--strip") == 0))
        return signature_command(argv[1], argc, argv);
    if (argc >= 2 && strcmp(argv[1], "--verify") == 0) return verify_command(argc, argv);
    // The build's options stand anywhere among its arguments (a SLOT=FILE
    // never starts with '-'); what is left is OUTPUT and the slots.
    const std::string kSecurityOption = "--security-version";
    bool security_given = false;
    uint8_t security_version = 0;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == kSecurityOption || arg.rfind(kSecurityOption + "=", 0) == 0) {
            std::string value;
            if (arg == kSecurityOption) {
                if (i + 1 == argc) return usage_error(kSecurityOption + " needs a number from 0 to 255");
                value = argv[++i];
            } else {
                value = arg.substr(kSecurityOption.size() + 1);
            }
            if (security_given) return usage_error(kSecurityOption + " is given twice");
            security_given = true;
            if (!parse_security_version(value, &security_version))
                return usage_error(kSecurityOption + " takes a whole number from 0 to 255, not \"" + value + "\"");
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return usage_error("unknown option " + arg + " (see mkupfw --help)");
        rest.push_back(argv[i]);
    }
    argc = int(rest.size());
    rest.push_back(nullptr);
    argv = rest.data();
    if (argc < 3) {
        print_help(stderr);
        return 2;
    }
    struct tm moment;
    std::string why;
    if (!build_moment(&moment, &why)) return usage_error(why);
    char build_time[32];
    strftime(build_time, sizeof build_time, "%Y-%m-%d %H:%M:%S", &moment);
    upfw::SlotSource slots[UPFW_SLOTS];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) return usage_error("expected SLOT=FILE, got " + arg);
        std::string slot_name = arg.substr(0, eq);
        int slot = -1;
        for (int s = 0; s < UPFW_SLOTS; ++s)
            if (slot_name == img_name[s]) slot = s;
        if (slot < 0) return usage_error("unknown slot " + slot_name);
        upfw::SlotSource &src = slots[slot];
        if (!src.path.empty()) return usage_error("slot " + slot_name + " is given twice");
        src.ver = ver_hex[slot];
        src.date = date_word(moment);
        src.flag = load_flag[slot];
        src.load_addr = load_addr[slot];
        std::string rest = arg.substr(eq + 1);
        size_t comma = rest.find(',');
        src.path = rest.substr(0, comma);
        if (src.path.empty()) return usage_error("no file for slot " + slot_name);
        std::string seen;  // the fields given so far, as ",key,"
        while (comma != std::string::npos) {
            size_t next = rest.find(',', comma + 1);
            std::string option = rest.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
            comma = next;
            size_t oeq = option.find('=');
            std::string key = option.substr(0, oeq), value = oeq == std::string::npos ? "" : option.substr(oeq + 1);
            if (seen.find("," + key + ",") != std::string::npos)
                return usage_error(key + "= is given twice for slot " + slot_name);
            seen += "," + key + ",";
            bool ok = key == "ver"    ? parse_version(value, &src.ver)
                      : key == "date" ? parse_date(value, &src.date)
                      : key == "flag" ? parse_number(value, &src.flag)
                      : key == "addr" ? parse_number(value, &src.load_addr)
                                      : false;
            if (!ok && key == "date") return usage_error("no such day " + value + " (year/month/day) for slot " + slot_name);
            if (!ok) return usage_error("bad option " + option + " for slot " + slot_name);
        }
        if (payload_refused(slot_name.c_str(), src.path)) return 2;
    }
    if (output_is_an_input(argv[1], slots)) return 1;
    return write_image(slots, argv[1], build_time, security_version);
}
