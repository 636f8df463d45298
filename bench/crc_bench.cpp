// CRC-32 throughput of the product against zlib's, on the same 64 MiB
// buffer in the same run. Prints both and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "checksum/checksum.h"

// zlib's crc32_z is declared here by hand, taking a size_t length, so the benchmark can call it
// next to the product's crc32 on the same buffer.
extern "C" unsigned long crc32_z(unsigned long crc, const unsigned char *buf, size_t len);

namespace {

const std::vector<unsigned char> &buffer() {
    // Built once, on the first call: 64 MiB (67,108,864 bytes) from a generator seeded with 1, so
    // every run and both implementations checksum the same bytes.
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(64u << 20);
        std::mt19937 gen(1);
        for (auto &b : v) b = (unsigned char)gen();
        return v;
    }();
    return data;
}

void BM_product_crc32(benchmark::State &state) {
    const auto &data = buffer();
    // The product's crc32 takes an unsigned length; 64 MiB fits in 32 bits, so the cast loses
    // nothing.
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), unsigned(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_zlib_crc32_z(benchmark::State &state) {
    const auto &data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Each benchmark runs for at least one second, whatever the iteration count comes to.
BENCHMARK(BM_product_crc32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_zlib_crc32_z)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Best of several interleaved rounds of each, so both see the same machine.
double best_gbps(bool product) {
    const auto &data = buffer();
    double best = 0;
    // Seven timed rounds, keeping the fastest: interference from the machine only ever slows a
    // round.
    for (int round = 0; round < 7; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        unsigned long c = product ? crc32(0, data.data(), unsigned(data.size())) : crc32_z(0, data.data(), data.size());
        benchmark::DoNotOptimize(c);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Decimal GB/s: 67,108,864 bytes in 0.02 s gives about 3.36 GB/s.
        best = std::max(best, data.size() / s / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    double zlib = 0, product = 0;
    // Three alternations of zlib then product, each the best of seven rounds, so any drift in
    // machine speed falls on both alike.
    for (int i = 0; i < 3; ++i) {
        zlib = std::max(zlib, best_gbps(false));
        product = std::max(product, best_gbps(true));
    }
    printf("crc32 product: %.2f GB/s, zlib crc32_z: %.2f GB/s, ratio: %.2fx\n", product, zlib, product / zlib);
    return 0;
}
