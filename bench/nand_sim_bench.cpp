// The NAND writer on simulated NAND: a 64 MiB payload, against a reference
// loop on the same simulated device that does only the irreducible work
// (read the page from the image, program it, read it back, compare).
// Prints both throughputs and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <mtd/mtd-user.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "env/env.h"
#include "flash/flash.h"
#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"

using platform::os;

namespace {

constexpr uint32_t kPayload = 64u << 20;

struct Bench {
    std::string dir, image;
    std::unique_ptr<sim::SimOs> board;
};

Bench &bench() {
    static Bench b = [] {
        Bench s;
        char pattern[] = "/tmp/nandbench.XXXXXX";
        s.dir = mkdtemp(pattern);
        sim::InitOptions o;
        o.conf = {{"PARTITIONS", "uboot:0x80000,env:0x20000,logo:0x40000,ker1:0x100000,ker2:0x100000,"
                                 "fs1:0x4400000,fs2:0x40000,cfg:0x40000,oem:0x40000,rsd:0x40000"}};
        std::string error;
        if (!sim::init_board(s.dir, o, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            exit(1);
        }
        s.image = s.dir + "/payload.img";
        FILE *f = fopen(s.image.c_str(), "wb");
        std::mt19937 gen(1);
        std::vector<unsigned char> chunk(1 << 20);
        for (uint32_t done = 0; done < kPayload + 2048; done += uint32_t(chunk.size())) {
            for (auto &c : chunk) c = (unsigned char)gen();
            fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), kPayload + 2048 - done), f);
        }
        fclose(f);
        s.board = std::make_unique<sim::SimOs>(s.dir);
        platform::set_os(s.board.get());
        env_init();
        return s;
    }();
    return b;
}

double run_writer() {
    write_job job{};
    snprintf(job.dev, sizeof job.dev, "/dev/mtd5");
    snprintf(job.name, sizeof job.name, "fs1");
    job.offset = 2048;
    job.size = kPayload;
    job.pad = 1;
    auto t0 = std::chrono::steady_clock::now();
    if (nand_flash_write_file(bench().image.c_str(), &job) != 0) abort();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_reference() {
    auto t0 = std::chrono::steady_clock::now();
    int dev = os().open("/dev/mtd5", O_RDWR);
    int image = os().open(bench().image.c_str(), O_RDONLY);
    mtd_info_user info{};
    os().ioctl(dev, MEMGETINFO, &info);
    if (platform::run_shell("/usr/sbin/flash_erase /dev/mtd5 0 0") != 0) abort();
    std::vector<unsigned char> page(info.writesize), back(info.writesize);
    for (uint32_t pos = 0; pos < kPayload; pos += info.writesize) {
        os().pread(image, page.data(), page.size(), 2048 + pos);
        os().pwrite(dev, page.data(), page.size(), pos);
        os().pread(dev, back.data(), back.size(), pos);
        if (memcmp(page.data(), back.data(), page.size()) != 0) abort();
    }
    os().close(image);
    os().close(dev);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_nand_writer_64MiB(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(run_writer());
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void BM_reference_loop_64MiB(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(run_reference());
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

BENCHMARK(BM_nand_writer_64MiB)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_loop_64MiB)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

long max_rss_kib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench();
    benchmark::RunSpecifiedBenchmarks();
    double writer = 1e9, reference = 1e9;
    for (int i = 0; i < 3; ++i) {
        writer = std::min(writer, run_writer());
        reference = std::min(reference, run_reference());
    }
    fprintf(stderr, "NAND writer: %.1f MiB/s, reference loop: %.1f MiB/s, ratio: %.2f; peak RSS %ld KiB\n",
            64 / writer, 64 / reference, reference / writer, max_rss_kib());
    std::string cleanup = "rm -rf " + bench().dir;
    return ::system(cleanup.c_str());
}
