// Stops asked for while a run changes the recorder. A run is made of steps
// (one writer call with the record it stores, one save of the boot
// environment); a step is never torn, and the work asks here between steps
// whether it should stop. Whoever runs the work (the update program) says
// how a stop is asked for and hears when the first flash change comes; the
// library alone installs nothing, so its callers are never stopped here and
// keep their own signal handling.
#pragma once

// The result of an installation that stopped on request between two steps:
// the boot lines still name the copies in use.
#define UPFW_STOPPED (-16)

namespace stop {

struct Watcher {
    // Called right before the first flash change of an installation.
    void (*changes_begin)();
    // Whether a stop has been asked for.
    bool (*pending)();
};

// Installs `watcher` (not owned; null: nobody watches).
void set_watcher(const Watcher *watcher);
void changes_begin();
// True when the run should stop before its next step.
bool requested();

}  // namespace stop
