// Hostile upgrade images: the header reader, the listing and the
// verification over whatever bytes a file holds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upfw/upfw.h"
#include "upfw/opened_image.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The file is made once per process; each input then rewrites it whole with "wb", so nothing
    // from a longer earlier input stays behind.
    char pattern[] = "/tmp/fuzzimage.XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) abort();
    close(fd);
    g_path = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The in-memory decode runs only when a whole header is present; re-encoding and naming every
    // slot exercise those paths on whatever values the bytes decoded to.
    if (size >= UPFW_HEADER_SIZE) {
        upfw_header hdr;
        upfw::decode_header(data, &hdr);
        unsigned char again[UPFW_HEADER_SIZE];
        upfw::encode_header(hdr, again);
        for (const upfw_entry &e : hdr.entry) (void)upfw::slot_name(e);
    }
    FILE *f = fopen(g_path.c_str(), "wb");
    // A file that cannot be opened skips the input rather than aborting; the file readers below
    // then see inputs of any length, shorter than a header included.
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    upfw_header hdr;
    upfw_read_header(g_path.c_str(), &hdr);
    UPFW_list_intfo(g_path.c_str());
    UPFW_verify(g_path.c_str(), nullptr);
    return 0;
}
