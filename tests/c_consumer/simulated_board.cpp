#include "simulated_board.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/os.h"
#include "sim/board.h"
#include "sim/sim_os.h"

namespace {

std::string g_dir;
std::unique_ptr<sim::SimOs> g_os;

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

extern "C" void consumer_remove_board(void) {
    platform::set_os(nullptr);
    g_os.reset();
    if (!g_dir.empty() && ::system(("rm -rf '" + g_dir + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    g_dir.clear();
}
