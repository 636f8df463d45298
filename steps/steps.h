// A run's changes as steps, and the executor that carries them out. Every
// change a run makes to the recorder (a save of the boot environment, a
// partition written and recorded, the compatibility marker, an unpacked
// file, the result log, a reboot) is a step, handed to one executor once the
// plan it belongs to has been checked whole. The dry run is the executor
// that says what each step would do and does none of them: the code that
// makes a change never asks whether the run is a dry one.
#pragma once

#include <functional>
#include <string>

#include "status/status.h"

namespace steps {

struct Step {
    // What the step does, as the end of a sentence: "store bootdelay=9",
    // "write ker2 (/dev/mtd4)".
    std::string what;
    std::function<status::Status()> act;
};

class Executor {
public:
    virtual ~Executor() = default;
    // The step done, or (the dry run) a line saying what it would do.
    virtual status::Status carry_out(const Step &step) const = 0;
    // Whether the steps change the recorder. Only the lines a run ends with
    // (a dry run's verdict, the C result's message) ask it.
    virtual bool changes() const = 0;
};

// The executor that does each step.
const Executor &acting();
// The dry run: "Dry run: would <what>" for each step, and nothing done.
const Executor &dry_run();

}  // namespace steps
