// The verification pass over a 64 MiB image with and without the signature
// hash: the CRC pass alone (as an unsigned image is verified), and the one
// pass that also feeds BLAKE2b-512 for the signature. Prints both
// throughputs and their ratio, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/os.h"
#include "upfw/upfw.h"
#include "upfw/opened_image.h"

namespace {

constexpr uint64_t kPayload = 64ull << 20;

struct Image {
    std::string dir, path;
    upfw_header hdr;
};

Image &image() {
    static Image im = [] {
        Image s;
        char pattern[] = "/tmp/sigbench.XXXXXX";
        s.dir = mkdtemp(pattern);
        const std::string payload = s.dir + "/rootfs";
        FILE *f = fopen(payload.c_str(), "wb");
        std::mt19937 gen(1);
        std::vector<unsigned char> chunk(1 << 20);
        // Sixty-four whole 1 MiB chunks; kPayload is an exact multiple, so no partial write is
        // needed.
        for (uint64_t done = 0; done < kPayload; done += chunk.size()) {
            for (auto &c : chunk) c = (unsigned char)gen();
            fwrite(chunk.data(), 1, chunk.size(), f);
        }
        fclose(f);
        // Only slot 2 is given a file; the other slots keep their default-constructed sources.
        upfw::SlotSource slots[UPFW_SLOTS];
        slots[2].path = payload;
        s.path = s.dir + "/image.bin";
        std::string error;
        // The header is read back from the built image because stream_pass needs it to walk the
        // slots; any failure here ends the program.
        if (upfw::build_image(slots, s.path.c_str(), &error) != 0 || upfw_read_header(s.path.c_str(), &s.hdr) != 0)
            abort();
        return s;
    }();
    return im;
}

// Adapts the ByteSink callback to libsodium: the context is the crypto_generichash_state set up in
// pass.
void feed_hash(void *context, const unsigned char *bytes, size_t count) {
    crypto_generichash_update(static_cast<crypto_generichash_state *>(context), bytes, count);
}

double pass(bool with_hash) {
    // The timed span covers open, fstat, the whole pass and the hash finish, for both variants
    // alike.
    auto t0 = std::chrono::steady_clock::now();
    platform::unique_fd fd(platform::os().open(image().path.c_str(), O_RDONLY));
    struct stat st;
    platform::os().fstat(fd.get(), &st);
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the 64-byte maximum output; it is initialised and finalised even in the
    // CRC-only pass, so the two passes differ only by the bytes actually fed to the hash.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    uint32_t crcs[UPFW_SLOTS];
    // Without the hash the sink stays default-constructed and stream_pass is given no feed
    // callback.
    upfw::ByteSink sink;
    if (with_hash) sink = upfw::ByteSink{feed_hash, &state};
    // The whole file size is passed as the image length; the per-slot CRCs go to crcs, and a
    // failed pass aborts.
    if (!upfw::stream_pass(fd.get(), image().hdr, uint64_t(st.st_size), sink, crcs)) abort();
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    benchmark::DoNotOptimize(hash);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_crc_pass_64MiB(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(pass(false));
    // Throughput counts only the 64 MiB payload, not the header and other slots of the image.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_crc_and_signature_hash_pass_64MiB(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(pass(true));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

BENCHMARK(BM_crc_pass_64MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc_and_signature_hash_pass_64MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // libsodium must be initialised before any of its calls; a negative result means it could not
    // be.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    // The image is built before any benchmark runs, so its creation is not timed in the first
    // iteration.
    image();
    benchmark::RunSpecifiedBenchmarks();
    double plain = 1e9, hashed = 1e9;
    for (int i = 0; i < 3; ++i) {
        plain = std::min(plain, pass(false));
        hashed = std::min(hashed, pass(true));
    }
    // With a 64 MiB payload, 64 / seconds is MiB/s. The ratio is the hashed throughput as a
    // fraction of the plain one: 0.1 s and 0.25 s give 640 and 256 MiB/s, ratio 0.40.
    fprintf(stderr,
            "verification pass of 64 MiB: CRCs alone %.1f MiB/s, CRCs and signature hash %.1f MiB/s, "
            "ratio %.2f\n",
            64 / plain, 64 / hashed, plain / hashed);
    // The temporary directory is removed, and the shell's exit status becomes the program's.
    std::string cleanup = "rm -rf " + image().dir;
    return ::system(cleanup.c_str());
}
