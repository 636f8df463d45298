#include "simulated_board.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"
#include "upfw/upfw.h"

namespace {

std::string g_dir;
std::unique_ptr<sim::SimOs> g_os;
std::string g_image;

// `size` bytes derived from `seed`, as a payload file.
bool write_payload(const std::string &path, size_t size, unsigned seed) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    for (size_t i = 0; i < size; ++i) fputc(int((i * 131u + seed * 7u + (i >> 8)) & 0xFF), f);
    return fclose(f) == 0;
}

}  // namespace

extern "C" const char *consumer_simulated_board(void) {
    char pattern[] = "/tmp/c_consumer.XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return nullptr;
    }
    g_dir = pattern;
    std::string error;
    if (!sim::init_board(g_dir, sim::InitOptions{}, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    g_os = std::make_unique<sim::SimOs>(g_dir);
    platform::set_os(g_os.get());
    return g_dir.c_str();
}

extern "C" const char *consumer_make_image(const char *name, unsigned bld_ver) {
    // Versions of the simulated recorder's platform; the file system a 9.x
    // like the one it was made with.
    struct {
        int slot;
        size_t size;
        uint32_t ver;
    } const payloads[] = {{0, 4096, bld_ver}, {1, 10240, 0x4709001Eu}, {2, 20480, 0x47090014u}};
    upfw::SlotSource slots[UPFW_SLOTS];
    for (const auto &p : payloads) {
        const std::string path = g_dir + "/" + name + "." + img_name[p.slot];
        if (!write_payload(path, p.size, unsigned(p.slot) + 1)) {
            perror(path.c_str());
            return nullptr;
        }
        slots[p.slot].path = path;
        slots[p.slot].ver = p.ver;
        slots[p.slot].date = 0x07E90203u;
        slots[p.slot].flag = load_flag[p.slot];
    }
    g_image = g_dir + "/" + name + ".img";
    std::string error;
    if (upfw::build_image(slots, g_image.c_str(), &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    return g_image.c_str();
}

extern "C" int consumer_set_conf(const char *key, const char *value) {
    sim::BoardConfig conf = sim::BoardConfig::load(g_dir);
    conf.set(key, value);
    conf.save(g_dir);
    platform::set_os(nullptr);
    g_os = std::make_unique<sim::SimOs>(g_dir);
    platform::set_os(g_os.get());
    return 0;
}

extern "C" void consumer_remove_board(void) {
    platform::set_os(nullptr);
    g_os.reset();
    if (!g_dir.empty() && ::system(("rm -rf '" + g_dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    g_dir.clear();
}
