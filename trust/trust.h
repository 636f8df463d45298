// Signed images: the public keys this recorder trusts (minisign public key
// files "*.pub" in /etc/update/keys.d), the signature trailer appended to an
// image (a minisign signature file, then a fixed footer at the very end),
// and the check that an image was signed by a trusted key. The signed bytes
// are everything before the trailer; the hash is fed by the one streaming
// pass that also takes every payload's CRC-32. The cryptography is
// libsodium's. The image format's header and payloads are unchanged: a
// reader that knows nothing of signatures reads a signed image as before.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The result code of an image refused for its signature.
#define UPFW_NOT_TRUSTED (-15)

// Checks the image's signature against the trusted keys, for the
// recorder's application before it starts an update: 0 when a trusted key
// signed it; 1 when this recorder trusts no key (nothing checked);
// UPFW_NOT_TRUSTED after a line saying why it is refused.
int UPFW_verify_signature(const char *path);

#ifdef __cplusplus
}
#endif
