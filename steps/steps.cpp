/*
 * Holds two stateless executors, each a single function-local static handed out by reference. The
 * acting one runs a step's act and counts a step without one as a success. The dry run prints what
 * the step would do and reports success.
 */
#include "steps/steps.h"

#include "report/reporter.h"

namespace steps {

namespace {

class Acting final : public Executor {
public:
    status::Status carry_out(const Step &step) const override { return step.act ? step.act() : status::Status(); }
    bool changes() const override { return true; }
};

class DryRun final : public Executor {
public:
    status::Status carry_out(const Step &step) const override {
        report::out("Dry run: would %s\n", step.what.c_str());
        return {};
    }
    bool changes() const override { return false; }
};

}  // namespace

const Executor &acting() {
    static const Acting executor;
    return executor;
}

const Executor &dry_run() {
    static const DryRun executor;
    return executor;
}

}  // namespace steps
