// One run at a time: the process-wide lock that every run which may change
// flash or the result log holds from before it loads the boot environment
// until it ends. Report-only runs take no lock.
//
// The recorder's application takes the same lock around its own changes of
// the boot environment, so that a running update never saves over them and
// they never land in the middle of an update. The lock is a record lock on
// /run/update.lock (/var/run/update.lock where there is no /run, and
// /dev/update.lock where there is neither), in a directory only root can
// write; the system releases it when the process
// ends. It is held per process: a process holding it cannot run `update`
// as a child until it has called upfw_unlock. Call both from the thread
// that owns the library's other calls.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Takes the lock, waiting up to 10 seconds while another process holds it.
// 0 when this process holds it (also when it already did); -1 after a
// message naming the process that holds it, or why the lock file cannot be
// used.
int upfw_lock(void);
// Releases the lock; 0, or -1 when this process did not hold it.
int upfw_unlock(void);

#ifdef __cplusplus
}
#endif
