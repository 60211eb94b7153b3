// Streamed ZIP writer: writes strictly forward through a callback, so a pipe or a
// CGI's standard output can take the archive.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zipstream zipstream;

// Takes LENGTH bytes of the archive; returns the number taken (LENGTH), or -1.
typedef ssize_t (*zipstream_write_fn)(void *context, const void *data, size_t length);

// A new archive written through WRITE. NULL with errno.
zipstream *zipstream_new(zipstream_write_fn write, void *context);

// End the current member (if any) and start member NAME. ST (NULL = no file
// status: the current time, mode 0644) gives its time stamp and mode. 0, or -1.
int zipstream_entry(zipstream *zip, const char *name, const struct stat *st);

// Append LENGTH bytes to the current member. 0, or -1 with errno.
int zipstream_write(zipstream *zip, const void *data, size_t length);

// End the last member and the archive, and free ZIP (also on failure). 0, or -1.
int zipstream_close(zipstream *zip);

#ifdef __cplusplus
}
#endif
