// Starting programs.
//
// Every child starts with an empty signal mask, every signal at its default
// action, umask 022 and only descriptors 0, 1 and 2 open (plus those a spec asks
// to keep). No shell is involved: PATH and ARGV go to exec as they are.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flags of the no-wait forms.
enum {
    TARNVALE_PROC_NULL_STDIN = 1 << 0,  // standard input from /dev/null
    TARNVALE_PROC_SETSID = 1 << 1,      // the child leads a new session (and group)
    TARNVALE_PROC_NULL_STDIO = 1 << 2,  // standard input, output and error on /dev/null
};

// Run PATH with ARGV (ARGV[0] is the program name the child sees; NULL-terminated)
// and wait for that child only (SIGCHLD is held back meanwhile, so a caller's own
// reaper cannot take it). Returns its exit status 0..255; a child ended by signal
// S gives 128 + S; -1 with errno when it could not be run (ENOENT, EACCES ... for
// a program that cannot be executed), or ECHILD when the caller ignores SIGCHLD
// (the kernel then keeps no status to wait for).
int tarnvale_proc_exec(const char *path, char *const argv[]);

// Start PATH and return at once. The pid, or -1 with errno (also when exec fails).
pid_t tarnvale_proc_exec_nowait(const char *path, char *const argv[], int flags);

// As above; ENVP ("NAME=value" entries, NULL-terminated; NULL = none) is added to
// the inherited environment, an entry replacing an inherited variable of its name.
pid_t tarnvale_proc_exec_env_nowait(const char *path, char *const argv[], char *const envp[], int flags);

// Start FILE, searched for in PATH when it holds no '/', as the leader of its own
// process group (its pid is the group id). Its standard output and standard error
// are pipes whose read ends (close-on-exec, non-blocking) go to *OUT_FD and
// *ERR_FD; either may be NULL to leave that stream inherited. The environment is
// inherited. The pid, or -1 with errno.
pid_t tarnvale_proc_execp_nowait_fds(const char *file, char *const argv[], int flags, int *out_fd, int *err_fd);

// Point descriptors 0, 1 and 2 of this process at /dev/null. 0, or -1 with errno.
int tarnvale_proc_redir_std_null(void);

// The general form behind the functions above.
struct tarnvale_proc_spec {
    const char *path;          // program; searched in PATH when search_path and no '/'
    char *const *argv;         // NULL-terminated
    char *const *envp;         // added to the inherited environment; NULL = none
    int flags;                 // TARNVALE_PROC_*
    int search_path;
    int new_group;             // the child leads its own process group
    int *out_fd;               // not NULL: standard output to a pipe, read end here
    int *err_fd;               // not NULL: standard error to a pipe, read end here
    const int *keep_fds;       // further descriptors the child keeps (same numbers)
    int keep_count;
};
pid_t tarnvale_proc_spawn(const struct tarnvale_proc_spec *spec);

#ifdef __cplusplus
}
#endif
