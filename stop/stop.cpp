/*
 * Keeps one unowned watcher pointer. With no watcher or a missing hook, changes_begin does nothing
 * and requested is false.
 */
#include "stop/stop.h"

namespace stop {

namespace {
const Watcher *g_watcher = nullptr;
}

void set_watcher(const Watcher *watcher) { g_watcher = watcher; }

void changes_begin() {
    if (g_watcher && g_watcher->changes_begin) g_watcher->changes_begin();
}

bool requested() { return g_watcher && g_watcher->pending && g_watcher->pending(); }

}  // namespace stop
