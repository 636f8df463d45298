/*
 * Parses minisign public keys and signatures and the image's signature trailer, loads the trusted
 * keys from kKeyDirectory, and checks one opened image against them. trusted_keys builds the
 * TrustedKeys once per run. check_image uses it to decide whether the opened image can be used and
 * whether the file is safe. It then reads the footer and the signature text that follow the signed
 * bytes, and hashes those bytes with BLAKE2b-512 in the same pass that takes the payloads. Finally
 * it verifies the Ed25519 signature over that hash and the global signature over the signature
 * plus its trusted comment. check_before_use turns the verdict into a Status and marks the image,
 * and UPFW_verify_signature exposes this to C.
 */
#include "trust/trust.h"
#include "trust/signature_check.h"
#include "report/reporter.h"

#include <fcntl.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "upfw/opened_image.h"

using platform::os;

namespace trust {

namespace {

// 2 + 8 + 32 bytes: the algorithm "Ed", the 8-byte key id at offset 2, the key at offset 10.
constexpr size_t kPublicKeyBytes = 42;  // "Ed", key id, Ed25519 key
// 2 + 8 + 64 bytes: "ED" or "Ed", the key id at offset 2, the signature at offset 10.
constexpr size_t kSignatureBytes = 74;  // algorithm, key id, Ed25519 signature

// Little-endian: the bytes 10 00 00 00 give 16.
uint32_t get32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The text's lines, without their line ends.
std::vector<std::string> lines_of(const char *text, size_t length) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            // A "\r\n" line end loses its '\r'. Empty lines in the middle are kept as empty
            // strings so that line indexes stay fixed, and a last line without '\n' is still kept.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += text[i];
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// If text is shorter than prefix, the compared slice is shorter too and cannot be equal, so the
// result is false.
bool starts_with(const std::string &text, const char *prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Base64 of exactly `size` bytes, nothing before or after.
bool decode_exact(const std::string &b64, unsigned char *out, size_t size) {
    size_t got = 0;
    const char *end = nullptr;
    // No characters are ignored (the ignore set is null), so whitespace fails decoding. Decoding
    // into a buffer of `size` bytes also fails on longer data.
    if (sodium_base642bin(out, size, b64.data(), b64.size(), nullptr, &got, &end, sodium_base64_VARIANT_ORIGINAL) !=
        0)
        return false;
    // Fewer bytes than asked, or base64 that stops before the string's end, also fails.
    return got == size && end == b64.data() + b64.size();
}

bool sodium_ready() {
    // sodium_init runs once for the process; a failed start is remembered and every later parse
    // and check fails.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Adapter that lets the payload pass feed the bytes it reads into the BLAKE2b state given as
// context.
void feed_hash(void *context, const unsigned char *bytes, size_t count) {
    crypto_generichash_update(static_cast<crypto_generichash_state *>(context), bytes, count);
}

}  // namespace

bool parse_public_key(const char *text, size_t length, PublicKey *key, std::string *why) {
    std::vector<std::string> lines = lines_of(text, length);
    unsigned char raw[kPublicKeyBytes];
    // Only the first two lines matter; anything after the key line is ignored.
    if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:")) {
        *why = "not a minisign public key (two lines: a comment and the key)";
        return false;
    }
    if (!sodium_ready() || !decode_exact(lines[1], raw, sizeof raw) || memcmp(raw, "Ed", 2) != 0) {
        *why = "the key line is not an Ed25519 minisign key";
        return false;
    }
    memcpy(key->id, raw + 2, sizeof key->id);
    memcpy(key->key, raw + 10, sizeof key->key);
    return true;
}

bool parse_signature(const char *text, size_t length, Signature *signature, std::string *why) {
    std::vector<std::string> lines = lines_of(text, length);
    unsigned char raw[kSignatureBytes];
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
        !starts_with(lines[2], "trusted comment: ")) {
        *why = "the signature is not a minisign signature (four lines)";
        return false;
    }
    // "ED" is a signature over the BLAKE2b-512 hash and "Ed" one over the raw file; both parse,
    // and check_image refuses "Ed".
    if (!sodium_ready() || !decode_exact(lines[1], raw, sizeof raw) ||
        (memcmp(raw, "ED", 2) != 0 && memcmp(raw, "Ed", 2) != 0)) {
        *why = "the signature line is not an Ed25519 minisign signature";
        return false;
    }
    if (!decode_exact(lines[3], signature->global_signature, sizeof signature->global_signature)) {
        *why = "the global signature line is malformed";
        return false;
    }
    // raw[1] tells the two apart: 'D' for "ED", 'd' for "Ed".
    signature->prehashed = raw[1] == 'D';
    memcpy(signature->id, raw + 2, sizeof signature->id);
    memcpy(signature->signature, raw + 10, sizeof signature->signature);
    // The comment is kept without its prefix, and the global signature is checked over the
    // signature followed by exactly these bytes.
    signature->trusted_comment = lines[2].substr(strlen("trusted comment: "));
    return true;
}

int parse_footer(const unsigned char footer[kFooterSize], uint64_t file_size, uint32_t *text_length,
                 std::string *why) {
    // The magic sits in bytes 8 to 15. Without it the image is unsigned (0), not malformed.
    if (memcmp(footer + 8, kTrailerMagic, 8) != 0) return 0;
    const uint32_t length = get32(footer), version = get32(footer + 4);
    if (version != kTrailerVersion) {
        *why = "the signature trailer has version " + std::to_string(version) + ", not " +
               std::to_string(kTrailerVersion);
        return -1;
    }
    // The text, the footer and a whole header must fit in the file, so the signed part always
    // keeps at least the header. For example, a length of 300 in a 200-byte file gives -1.
    if (length == 0 || length > kMaxSignatureText || uint64_t(length) + kFooterSize + UPFW_HEADER_SIZE > file_size) {
        *why = "the signature trailer's length " + std::to_string(length) + " does not fit the image";
        return -1;
    }
    *text_length = length;
    return 1;
}

// Builds the exact inverse of parse_footer: length, then version, both little-endian, then the
// magic.
std::string footer_bytes(uint32_t text_length) {
    std::string footer(kFooterSize, '\0');
    for (int i = 0; i < 4; ++i) {
        footer[size_t(i)] = char(text_length >> (8 * i));
        footer[size_t(4 + i)] = char(kTrailerVersion >> (8 * i));
    }
    memcpy(&footer[8], kTrailerMagic, 8);
    return footer;
}

std::string key_id_text(const uint8_t id[8]) {
    uint64_t number = 0;
    // id[7] is the most significant byte, and %llX drops leading zeros, so an id of 01 followed by
    // seven zero bytes is shown as "1".
    for (int i = 7; i >= 0; --i) number = number << 8 | id[i];
    char text[17];
    snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(number));  // as minisign shows it
    return text;
}

namespace {

// One key file, read only when it is a regular file (a FIFO or a device
// there must not hold the run); the failure says why it cannot be used.
status::Status read_key_file(const std::string &path, PublicKey *key) {
    using status::Status;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer.
    platform::unique_fd fd(os().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return errno == ELOOP ? Status::failure(UPFW_NOT_TRUSTED, 0, "it is a symbolic link")
                              : Status::failure(UPFW_NOT_TRUSTED, 0, "%s", strerror(errno));
    struct stat st;
    if (os().fstat(fd.get(), &st) != 0) return Status::from_errno(UPFW_NOT_TRUSTED, "cannot examine it");
    if (!S_ISREG(st.st_mode)) return Status::failure(UPFW_NOT_TRUSTED, 0, "it is not a regular file");
    char text[1024];
    size_t got = 0;
    for (;;) {
        const ssize_t n = os().read(fd.get(), text + got, sizeof text - got);
        if (n < 0) return Status::failure(UPFW_NOT_TRUSTED, 0, "%s", strerror(errno));
        if (n == 0) break;
        got += size_t(n);
        // Filling the buffer counts as too long, so a file of 1024 bytes or more is refused even
        // when its first part would parse.
        if (got == sizeof text) return Status::failure(UPFW_NOT_TRUSTED, 0, "it is longer than a minisign public key");
    }
    std::string why;
    if (!parse_public_key(text, got, key, &why)) return Status::failure(UPFW_NOT_TRUSTED, 0, "%s", why.c_str());
    return {};
}

}  // namespace

TrustedKeys trusted_keys() {
    TrustedKeys trusted;
    std::vector<std::string> names;
    if (os().list_directory(kKeyDirectory, &names) != 0) {
        // Only a directory that is not there means that no key is trusted.
        if (errno == ENOENT) return trusted;
        trusted.checking = true;
        trusted.broken = std::string("cannot list ") + kKeyDirectory + ": " + strerror(errno);
        return trusted;
    }
    for (const std::string &name : names) {
        // Only names ending in ".pub" with at least one character before it count; a file named
        // just ".pub" is skipped.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pub") != 0) continue;
        trusted.checking = true;
        const std::string path = std::string(kKeyDirectory) + "/" + name;
        PublicKey key;
        if (const status::Status read = read_key_file(path, &key); !read) {
            // Only the first unusable key's reason is kept, and the loop goes on, so checking
            // stays set.
            if (trusted.broken.empty()) trusted.broken = "the key file " + path + " cannot be used: " + read.cause();
            continue;
        }
        trusted.keys.push_back(key);
    }
    // One unusable key drops all keys, so no image is accepted on the remaining keys.
    if (!trusted.broken.empty()) trusted.keys.clear();
    return trusted;
}

namespace {

// The one pass over the first `length` bytes: the hash (when given), the
// CRCs and what `take` asks for, kept in the image for the steps after it.
bool take_payloads(upfw::Image &image, uint64_t length, const upfw::ByteSink &sink, const upfw::Take &take,
                   upfw_header *hashed) {
    unsigned char header_bytes[UPFW_HEADER_SIZE];
    // The header is read from offset 0 through the same descriptor the pass reads.
    if (os().pread(image.fd(), header_bytes, sizeof header_bytes, 0) != ssize_t(sizeof header_bytes)) return false;
    upfw::decode_header(header_bytes, hashed);
    if (!upfw::take_pass(image.fd(), *hashed, length, sink, take, &image.taken)) return false;
    // The pass read the header it hashed; the run goes by the header it
    // read when it opened the image, so the two must be the same bytes.
    unsigned char opened_header[UPFW_HEADER_SIZE];
    upfw::encode_header(image.header(), opened_header);
    unsigned char hashed_header[UPFW_HEADER_SIZE];
    upfw::encode_header(*hashed, hashed_header);
    // Both headers are re-encoded before the comparison, so the check compares the bytes the run
    // acts on with the bytes that were hashed. On a mismatch the taken payloads are dropped.
    if (memcmp(opened_header, hashed_header, sizeof opened_header) != 0 ||
        upfw::security_version_of(header_bytes) != image.security_version()) {
        image.taken.clear();
        return false;
    }
    return true;
}

}  // namespace

Verdict check_image(upfw::Image &image, const TrustedKeys &trusted, const upfw::Take &take) {
    const std::vector<PublicKey> &keys = trusted.keys;
    Verdict v;
    // Payloads from an earlier check are dropped first, so a failure here never leaves old
    // payloads to be used.
    image.taken.clear();
    if (!sodium_ready()) {
        v.reason = "the cryptography library cannot start";
        return v;
    }
    using Failure = upfw::Image::Failure;
    // A broken key set refuses every image before the image is even looked at.
    if (trusted.checking && !trusted.broken.empty()) {
        v.kind = Verdict::Refused;
        v.reason = trusted.broken;
        return v;
    }
    // On a checking recorder, an image opened through a link, or one whose open failed with ELOOP,
    // is Refused. Otherwise such a failure ends as Unreadable below.
    if (trusted.checking && (image.through_link() || (image.failure() == Failure::Open && image.error() == ELOOP))) {
        v.reason = "the image is a symbolic link";
        v.kind = Verdict::Refused;
        return v;
    }
    // kind keeps its default, Unreadable, for these failures.
    if (image.failure() == Failure::NoPath || image.failure() == Failure::Open || image.failure() == Failure::Examine) {
        v.reason = image.failure() == Failure::Open && image.error() == ELOOP
                       ? "the image is a symbolic link"
                       : std::string("cannot open the image: ") + strerror(image.error());
        return v;
    }
    if (image.failure() == Failure::NotRegular) {
        v.reason = "the image is not a regular file";
        return v;
    }
    if (trusted.checking && trusted.file_safety) {
        if (const status::Status safe = only_root_can_change(image); !safe) {
            v.kind = Verdict::Refused;
            v.reason = safe.cause();
            return v;
        }
    }
    v.reason.clear();
    const int fd = image.fd();
    const uint64_t size = image.size();
    unsigned char footer[kFooterSize];
    uint32_t text_length = 0;
    int trailer = 0;
    // An image shorter than the footer has no trailer and counts as unsigned.
    if (size >= kFooterSize) {
        if (os().pread(fd, footer, kFooterSize, off_t(size - kFooterSize)) != ssize_t(kFooterSize)) {
            v.reason = "cannot read the end of the image";
            return v;
        }
        trailer = parse_footer(footer, size, &text_length, &v.reason);
    }
    // With a trailer, the signed bytes end where the text starts: for a 10000-byte file with a
    // 300-byte text, 10000 - 16 - 300 = 9684.
    const uint64_t signed_length = trailer > 0 ? size - kFooterSize - text_length : size;
    upfw_header hdr;
    // The pass here uses an empty sink, so nothing is hashed. A signed image then goes on, so the
    // verdict still reports its key id and comment.
    if (!trusted.checking) {
        // Nothing to verify, but the payloads are still taken in one pass,
        // so that what is written or unpacked is what the CRCs were checked
        // on.
        if (image.valid()) take_payloads(image, signed_length, upfw::ByteSink{}, take, &hdr);
        if (trailer <= 0) {
            // For -1, parse_footer already set the reason.
            v.kind = trailer == 0 ? Verdict::Unsigned : Verdict::Refused;
            if (trailer == 0) v.reason = "the image carries no signature";
            return v;
        }
    } else if (trailer <= 0) {
        v.kind = trailer == 0 ? Verdict::Unsigned : Verdict::Refused;
        if (trailer == 0) v.reason = "the image carries no signature";
        return v;
    }
    std::string text(text_length, '\0');
    if (os().pread(fd, &text[0], text_length, off_t(signed_length)) != ssize_t(text_length)) {
        v.reason = "cannot read the signature";
        return v;
    }
    Signature sig;
    if (!parse_signature(text.data(), text.size(), &sig, &v.reason)) {
        v.kind = Verdict::Refused;
        return v;
    }
    v.key_id = key_id_text(sig.id);
    v.comment = sig.trusted_comment;
    // From here every early return is a refusal.
    v.kind = Verdict::Refused;
    // A legacy "Ed" signature is refused even on a recorder that trusts no key, before the
    // NotChecked case.
    if (!sig.prehashed) {
        v.reason = "a legacy signature of the raw file; sign with prehashing (the default of minisign 0.11)";
        return v;
    }
    if (!trusted.checking) {
        v.kind = Verdict::NotChecked;
        v.reason = "not checked: this recorder trusts no key";
        return v;
    }
    if (keys.empty()) {
        v.reason = std::string("no key file in ") + kKeyDirectory + " can be read";
        return v;
    }
    const PublicKey *key = nullptr;
    // With duplicate ids the last matching key is used.
    for (const PublicKey &k : keys)
        if (memcmp(k.id, sig.id, sizeof k.id) == 0) key = &k;
    if (!key) {
        v.reason = "signed by key " + v.key_id + ", which this recorder does not trust";
        return v;
    }
    crypto_generichash_state state;
    // An unkeyed 64-byte BLAKE2b, the hash an "ED" signature covers.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (!take_payloads(image, signed_length, upfw::ByteSink{feed_hash, &state}, take, &hdr)) {
        v.reason = "the signed bytes cannot be read whole, or the image changed while it was checked";
        return v;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    // The Ed25519 signature is checked over the 64-byte hash, not over the file.
    if (crypto_sign_verify_detached(sig.signature, hash, sizeof hash, key->key) != 0) {
        v.reason = "bad signature: the image is not what key " + v.key_id + " signed";
        image.taken.clear();
        return v;
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds the comment to the signature.
    std::string global(reinterpret_cast<const char *>(sig.signature), sizeof sig.signature);
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature, reinterpret_cast<const unsigned char *>(global.data()),
                                    global.size(), key->key) != 0) {
        v.reason = "bad global signature: the trusted comment is not what key " + v.key_id + " signed";
        image.taken.clear();
        return v;
    }
    v.kind = Verdict::Good;
    v.reason.clear();
    return v;
}

Verdict check_image(const char *path, const TrustedKeys &trusted) {
    upfw::Image image;
    // The image is opened as open_for_use would open it.
    upfw::open_image(path, &image, !trusted.checking);
    return check_image(image, trusted);
}

status::Status check_before_use(upfw::Image &image, const TrustedKeys &trusted, const upfw::Take &take,
                                Verdict *verdict) {
    const Verdict v = check_image(image, trusted, take);
    if (verdict) *verdict = v;
    // A recorder that trusts no key always succeeds, whatever the verdict.
    if (trusted.checking && v.kind != Verdict::Good) {
        const status::Status refused =
            status::Status::failure(UPFW_NOT_TRUSTED, 0, "Signature of %s: %s",
                                    image.path().empty() ? "(null)" : image.path().c_str(), v.reason.c_str());
        report::flush();
        report::err("%s\n", refused.cause().c_str());
        image.taken.clear();
        return refused;
    }
    image.trust_checked = true;
    image.keys_trusted = trusted.checking;
    return {};
}

int open_for_use(const char *path, const TrustedKeys &trusted, upfw::Image *image) {
    return upfw::open_image(path, image, !trusted.checking);
}

}  // namespace trust

extern "C" int UPFW_verify_signature(const char *path) {
    if (!path) return -1;
    const trust::TrustedKeys trusted = trust::trusted_keys();
    // 1 means no key is trusted, so nothing was verified; a null path gave -1 above.
    if (!trusted.checking) return 1;
    upfw::Image image;
    // The open's result is not needed here: a failed open is recorded in the image, and
    // check_image refuses or reports it.
    trust::open_for_use(path, trusted, &image);
    return trust::check_before_use(image, trusted, upfw::Take{}).code();
}
