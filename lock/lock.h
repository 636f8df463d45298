// One run at a time: the process-wide lock that every run which may change
// flash or the result log holds from before it loads the boot environment
// until it ends. Report-only runs take it only when it is free, without
// waiting, and change the boot environment only when they got it.
//
// The recorder's application takes the same lock around its own changes of
// the boot environment, so that a running update never saves over them and
// they never land in the middle of an update. The lock file is
// /run/update.lock (/var/run/update.lock where there is no /run, and
// /dev/update.lock where there is neither), in a directory only root can
// write. Two locks are taken on it, both over the whole file and both
// released by the system when the process ends: a record lock
// (fcntl F_SETLK, which tells who holds it) and a flock(2) lock, so that a
// fleet script's `flock /run/update.lock CMD` waits for a running update
// and keeps the next one out while CMD runs. The record lock is taken
// first. The file is root's alone (a regular file of root's, mode 0600):
// one that is not, and that another user's process holds (or whose holders
// cannot be told, from /proc/locks), is replaced by a fresh one, locked and
// renamed over it; one nobody else holds gets its mode back in place. A
// sound file is never truncated or replaced. It is held per process: a process holding it cannot run `update`
// as a child until it has called upfw_unlock (nor can CMD under flock).
// Call both from the thread that owns the library's other calls.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Takes the lock, waiting up to 10 seconds (real time) for each of its two
// locks while another process holds it, and taking it as soon as that
// process releases it. 0 when this process holds it (also when it already
// did); -1 after a message naming the process that holds it (or that a
// flock holds the file), or why the lock file cannot be used.
int upfw_lock(void);
// Takes the lock only when no other process holds it, without waiting and
// without a message: 0 when this process holds it, -1 when it does not.
// Reports use it: they never wait, and they change the boot environment
// only while they hold the lock.
int upfw_try_lock(void);
// 1 when this process holds the lock, 0 when it does not.
int upfw_lock_held(void);
// Releases the lock; 0, or -1 when this process did not hold it.
int upfw_unlock(void);
// The process id of another process that holds the lock, 0 when none does
// (or when that cannot be told): the record lock's holder, else the process
// that took a flock on the file (from /proc/locks; it may have ended while
// a child holds the flock on). Takes nothing and waits for nothing.
long upfw_lock_holder(void);

#ifdef __cplusplus
}
#endif
