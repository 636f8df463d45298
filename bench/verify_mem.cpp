// Verifies one image, for measuring the peak memory of the verification
// with /usr/bin/time (see scripts/measure-verify-memory): the CRC pass of an
// unsigned image, or with a minisign public key the signature check of a
// signed one (the same pass, feeding the signature hash as well).
#include <cstdio>
#include <string>

#include "trust/trust.h"
#include "trust/signature_check.h"
#include "upfw/upfw.h"

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: verify_mem IMAGE [PUBLIC_KEY]\n");
        return 2;
    }
    if (argc == 2) return UPFW_verify(argv[1], nullptr) == 0 ? 0 : 1;
    FILE *f = fopen(argv[2], "rb");
    char text[1024];
    size_t n = f ? fread(text, 1, sizeof text, f) : 0;
    if (f) fclose(f);
    trust::PublicKey key;
    std::string why;
    if (!trust::parse_public_key(text, n, &key, &why)) {
        fprintf(stderr, "%s: %s\n", argv[2], why.c_str());
        return 2;
    }
    trust::TrustedKeys trusted;
    trusted.keys.push_back(key);
    trusted.checking = true;
    trust::Verdict v = trust::check_image(argv[1], trusted);
    if (v.kind != trust::Verdict::Good) fprintf(stderr, "%s\n", v.reason.c_str());
    return v.kind == trust::Verdict::Good ? 0 : 1;
}
