// The NAND writer on simulated NAND: a 64 MiB payload, against a reference
// loop on the same simulated device that does only the irreducible work
// (read the page from the image, program it, read it back, compare).
// Prints both throughputs and their ratio. Then a 64 MiB payload shaped
// like a UBI image (each erase block's data followed by empty pages): the
// pages the writer programs against the pages of the payload (what
// programming every page costs), and the flash time of both on the
// simulator's timing model.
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
    std::string dir, image, ubi_image;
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
        // Erase blocks as UBI leaves them: a third with only the erase
        // counter's page (free blocks), a third full, a third with headers
        // and some data; the rest of each block empty.
        s.ubi_image = s.dir + "/ubi.img";
        f = fopen(s.ubi_image.c_str(), "wb");
        std::vector<unsigned char> block(0x20000);
        for (uint32_t done = 0; done < kPayload + 0x20000; done += uint32_t(block.size())) {
            const uint32_t kind = (done / 0x20000) % 3;
            const size_t data = kind == 0 ? 2048 : kind == 1 ? block.size() : 2048 * (2 + gen() % 60);
            for (size_t i = 0; i < block.size(); ++i) block[i] = i < data ? (unsigned char)(gen() & 0x7F) : 0xFF;
            fwrite(block.data(), 1, block.size(), f);
        }
        fclose(f);
        s.board = std::make_unique<sim::SimOs>(s.dir);
        platform::set_os(s.board.get());
        env_init();
        return s;
    }();
    return b;
}

double run_writer(bool ubi = false) {
    write_job job{};
    snprintf(job.dev, sizeof job.dev, "/dev/mtd5");
    snprintf(job.name, sizeof job.name, "fs1");
    job.offset = ubi ? 0x20000 : 2048;
    job.size = kPayload;
    job.pad = 1;
    auto t0 = std::chrono::steady_clock::now();
    if (nand_flash_write_file(ubi ? bench().ubi_image.c_str() : bench().image.c_str(), &job) != 0) abort();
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

void BM_nand_writer_ubi_shaped_64MiB(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(run_writer(true));
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

void BM_reference_loop_64MiB(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(run_reference());
    state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
}

BENCHMARK(BM_nand_writer_64MiB)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nand_writer_ubi_shaped_64MiB)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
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
    // Pages programmed and read by one write of the UBI-shaped payload; a
    // writer that programs every page programs all kPayload / 2048 of them.
    const auto before = bench().board->flash_timing();
    run_writer(true);
    const auto after = bench().board->flash_timing();
    const double programmed = double(after.nand_pages_programmed - before.nand_pages_programmed);
    const double read = double(after.nand_pages_read - before.nand_pages_read);
    const double erased = double(after.nand_blocks_erased - before.nand_blocks_erased);
    const double every = kPayload / 2048.0;
    // The simulator's default timing: program 250 us, read 80 us, erase 2 ms.
    const double with_rule = (programmed * 250 + read * 80 + erased * 2000) / 1e6;
    const double every_page = (every * 250 + read * 80 + erased * 2000) / 1e6;
    fprintf(stderr,
            "UBI-shaped payload: %.0f pages programmed of %.0f (%.2f), flash time %.1f s against %.1f s when "
            "every page is programmed (%.2f)\n",
            programmed, every, programmed / every, with_rule, every_page, with_rule / every_page);
    std::string cleanup = "rm -rf " + bench().dir;
    return ::system(cleanup.c_str());
}
