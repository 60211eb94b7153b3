// String helpers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A copy of TEXT with every occurrence of FROM (non-empty) replaced by TO, scanning
// left to right and never inside an inserted TO. Allocated; the caller frees it.
// NULL with errno EINVAL or ENOMEM.
char *strrepl(const char *text, const char *from, const char *to);

// Append SEPARATOR (NULL = none) and VALUE to ACCUMULATED (allocated, or NULL for
// a new string, in which case no separator is put first). Returns the new
// allocated string and takes ACCUMULATED over (it is freed or reused); on failure
// NULL with errno, and ACCUMULATED is left as it was, still the caller's.
char *strappend(char *accumulated, const char *value, const char *separator);

// Lower-case TEXT in place (ASCII); returns TEXT.
char *strtolower(char *text);

#ifdef __cplusplus
}
#endif
