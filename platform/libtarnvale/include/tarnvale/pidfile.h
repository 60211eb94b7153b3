// Pid files (/var/run/NAME.pid) and lock files (/var/lock/LCK..NAME.lck).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TARNVALE_PIDFILE_DIR "/var/run"
#define TARNVALE_LOCKFILE_DIR "/var/lock"

// Write this process's pid ("%d\n") to /var/run/NAME.pid, replacing the file
// whole (a temporary file renamed over it). 0, or -1 with errno.
int tarnvale_pidfile_create(const char *name);

// Remove /var/run/NAME.pid. 0 (also when it was not there), or -1 with errno.
int tarnvale_pidfile_clear(const char *name);

// 0 while the process named in /var/run/NAME.pid is alive and is the program NAME
// (its /proc/PID/comm or the base name of /proc/PID/exe), so a pid reused by
// another program does not count. -1 otherwise, with errno ENOENT (no file),
// EINVAL (no pid in it) or ESRCH (no such live program).
int tarnvale_pidfile_valid(const char *name);

// Send SIG to the process of a valid pid file (tarnvale_pidfile_valid). 0, or -1
// with errno.
int tarnvale_pidfile_kill(const char *name, int sig);

// 0 while /var/lock/LCK..NAME.lck exists and holds the pid (decimal text) of a live
// process; -1 otherwise, with errno ENOENT, EINVAL or ESRCH as above.
int tarnvale_lockfile_valid(const char *name);

#ifdef __cplusplus
}
#endif
