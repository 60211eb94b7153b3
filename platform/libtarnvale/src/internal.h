// Pieces of the support library shared between its sources and its tests.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include "tarnvale.h"

// A function of a family not built on this platform yet: fail, never pretend.
#define TARNVALE_ENOSYS(value) \
    do {                       \
        errno = ENOSYS;        \
        return value;          \
    } while (0)

// Pid and lock files under DIR (the public functions pass the real directories).
int tarnvale_pidfile_create_in(const char *dir, const char *name);
int tarnvale_pidfile_clear_in(const char *dir, const char *name);
int tarnvale_pidfile_valid_in(const char *dir, const char *name);
int tarnvale_lockfile_valid_in(const char *dir, const char *name);

// Serial port nodes counted in DIR ("/dev").
unsigned tarnvale_serial_count_in(const char *dir);

// A store connection to the socket at PATH whose calls are bounded by TIMEOUT_MS.
tallyd_conn *tallyd_conn_open(const char *path, int timeout_ms);
