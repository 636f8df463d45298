// The signature check as the installation, the reports and the tools use it:
// the minisign texts, the trailer's footer, the trusted keys, the check of
// one opened image and the rules on who may change it. The exported C
// function is in trust/trust.h.
#pragma once

#include "status/status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trust/trust.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

namespace trust {

constexpr char kKeyDirectory[] = "/etc/update/keys.d";

struct PublicKey {
    uint8_t id[8];
    uint8_t key[32];
};

struct Signature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 hash; "Ed": over the raw file
    uint8_t id[8];
    uint8_t signature[64];
    std::string trusted_comment;
    uint8_t global_signature[64];
};

// The footer at the very end of a signed image: the signature text's
// length, the trailer's version and the magic, little-endian.
constexpr size_t kFooterSize = 16;
constexpr uint32_t kTrailerVersion = 1;
constexpr char kTrailerMagic[9] = "UPFWSIG\x01";
constexpr size_t kMaxSignatureText = 4096;

// Parsers of the minisign texts; false with the reason in *why.
bool parse_public_key(const char *text, size_t length, PublicKey *key, std::string *why);
bool parse_signature(const char *text, size_t length, Signature *signature, std::string *why);
// The footer of an image of `file_size` bytes whose last kFooterSize bytes
// are `footer`: 1 with the signature text's length when it is a trailer, 0
// when the image has none, -1 (with *why) when it is malformed.
int parse_footer(const unsigned char footer[kFooterSize], uint64_t file_size, uint32_t *text_length,
                 std::string *why);
std::string footer_bytes(uint32_t text_length);
// "E7620F1842B4E81F", as minisign names its keys (hexadecimal of the id
// read little-endian, without leading zeros).
std::string key_id_text(const uint8_t id[8]);

// What this recorder trusts: the keys in kKeyDirectory, read once for a
// run and used for every check of that run. It trusts no key only when the
// directory does not exist or holds no "*.pub" file; any other failure (the
// directory cannot be listed, a key file that is not a regular file or
// cannot be read or parsed) leaves it checking with `broken` saying why,
// and every image is refused: a damaged or unreadable key must never turn
// the check off or leave a key out.
struct TrustedKeys {
    std::vector<PublicKey> keys;
    bool checking = false;
    std::string broken;
    // The recorder's rule that only root may be able to change the image;
    // a check on the build host (mkupfw --verify) leaves it out.
    bool file_safety = true;
};
TrustedKeys trusted_keys();

// What the check found.
struct Verdict {
    // NotChecked: signed, but this recorder trusts no key to check it with.
    enum Kind { Good, NotChecked, Unsigned, Refused, Unreadable } kind = Unreadable;
    std::string reason;           // why not Good
    std::string key_id, comment;  // of the signature, when one was read
};

// The whole check of one opened image: the trailer, the file's safety (no
// one but root can change it or put another file at its path), the
// signature of a trusted key over the signed bytes, read through the
// image's descriptor in one pass that also takes the payloads' CRCs (kept
// in the image for the steps after it). On a recorder that does not check,
// the trailer is read but nothing is verified (NotChecked, Unsigned, or
// Refused for a malformed trailer).
// `take` says what the pass also takes of the payloads (upfw::Take); the
// pass runs also on a recorder that does not check, over the bytes before
// any trailer, so the payloads are taken and digested in every case.
Verdict check_image(upfw::Image &image, const TrustedKeys &trusted, const upfw::Take &take = upfw::Take{});
// The same for the image at `path`, opened for this check alone (tools).
Verdict check_image(const char *path, const TrustedKeys &trusted);

// Nobody but root can change the image or put another file in its place:
// root owns the file, no group or other write bit, one link; and along the
// whole path as the kernel resolves it, every directory is root's and not
// writable by others (or only with the sticky bit, as /dev/shm), and every
// symbolic link is root's. The walk ends at the file that was opened, so
// the path checked leads to the descriptor every later step reads. The
// refusal (UPFW_NOT_TRUSTED) says why.
status::Status only_root_can_change(const upfw::Image &image);

// Opens the image a run will use: on a recorder that checks signatures, a
// link in the last component of the path is not followed. -1 after a line
// naming the path and why, as upfw::open_image.
int open_for_use(const char *path, const TrustedKeys &trusted, upfw::Image *image);

// What a run does before it checks compatibility, unpacks or writes an
// image: the one pass over it (taking what `take` asks for), and with a
// trusted key its signature. Success (the image marked checked) when this
// recorder trusts no key or a trusted key signed it; UPFW_NOT_TRUSTED with
// the reason as its cause after the line "Signature of PATH: reason".
// `verdict` (may be null) receives what the check found.
status::Status check_before_use(upfw::Image &image, const TrustedKeys &trusted, const upfw::Take &take,
                                Verdict *verdict = nullptr);

}  // namespace trust
