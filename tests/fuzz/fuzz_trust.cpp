// Hostile signature material: public key files, signature files, trailers
// and whole signed images, checked with no key and with a trusted key.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_board.h"
#include "trust/trust.h"
#include "trust/signature_check.h"

static std::string g_path;
static trust::TrustedKeys g_trusted;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/fuzztrust.XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) abort();
    close(fd);
    g_path = pattern;
    // The key of the committed seeds, so a signed seed reaches the hash.
    static const char kKey[] =
        "untrusted comment: minisign public key\n"
        "RWTRMLALAVUnfDAIjCqYh2pJu1ZFbnLVC9HCBLMOqhXAH47XSZCYJpTE\n";
    trust::PublicKey key;
    std::string why;
    if (trust::parse_public_key(kKey, strlen(kKey), &key, &why)) g_trusted.keys.push_back(key);
    g_trusted.checking = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    std::string why;
    trust::PublicKey key;
    trust::parse_public_key(text, size, &key, &why);
    trust::Signature sig;
    trust::parse_signature(text, size, &sig, &why);
    if (size >= trust::kFooterSize) {
        uint32_t length;
        trust::parse_footer(data + size - trust::kFooterSize, size, &length, &why);
    }
    if (!fuzz::write_input(g_path, data, size)) return 0;
    trust::check_image(g_path.c_str(), {});
    trust::check_image(g_path.c_str(), g_trusted);
    return 0;
}
