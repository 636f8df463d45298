// Progress of an installation, for people and for the recorder's
// application: which phase the run is in, which partition it writes, and
// how many bytes of the phase and of the whole run are done. The update run
// and the flash writers report here; the callback set through the C API
// hears it. With no callback set nothing is computed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum upfw_phase {
    UPFW_PHASE_CHECKING = 0,   // verifying the payloads' CRC-32 against the image
    UPFW_PHASE_ERASING = 1,    // erasing the partition about to be written
    UPFW_PHASE_WRITING = 2,    // writing and reading back the payload
    UPFW_PHASE_SWITCHING = 3,  // storing the boot lines that name the new copies
    UPFW_PHASE_DONE = 4,       // the run succeeded
    UPFW_PHASE_FAILED = 5,     // the run ended with an error
} upfw_phase;

typedef struct upfw_progress {
    upfw_phase phase;
    const char *partition;  // the partition erased or written; "" in other phases
    uint64_t phase_done;    // bytes of this phase (of this partition) done ...
    uint64_t phase_total;   // ... and in all
    uint64_t run_done;      // bytes of all the payloads the run writes, done ...
    uint64_t run_total;     // ... and in all; 0 while checking (not known yet)
} upfw_progress;

// Called from the thread that runs the installation (the caller's own), at
// every change of phase and at each whole percent of a partition's writing
// (about 100 times a partition at most). It must return quickly and must not
// call back into this library. `report` is valid only during the call.
typedef void (*upfw_progress_fn)(const upfw_progress *report, void *context);

// Sets the callback (null: none) and the context handed to it.
void upfw_set_progress(upfw_progress_fn callback, void *context);

#ifdef __cplusplus
}
#endif
