// The unit-config archive header: three NUL-terminated text fields (vendor,
// product, version) in front of the archive body.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define UNITCONFIG_VENDOR "Tarnvale"
#define UNITCONFIG_PRODUCT "KX20xx"
#define UNITCONFIG_VERSION "5.5.1"
#define UNITCONFIG_ENCRYPTED "ENCRYPTED-1"

// Each field is read into a slot of this size, which must also hold its NUL
// and a terminating zero: fields of at most UNITCONFIG_FIELD_MAX characters.
#define UNITCONFIG_FIELD_SLOT 32
#define UNITCONFIG_FIELD_MAX (UNITCONFIG_FIELD_SLOT - 2)

struct unitconfig_header {
    char vendor[UNITCONFIG_FIELD_SLOT];
    char product[UNITCONFIG_FIELD_SLOT];
    char version[UNITCONFIG_FIELD_SLOT];
};

// One byte of input (0..255), or -1 at the end of input or on an error.
typedef int (*unitconfig_read_byte)(void *context);

// Read the three fields, each up to its NUL byte or the end of input. A field
// longer than UNITCONFIG_FIELD_MAX makes it and every later field empty, and
// reading stops there; fields not reached are empty. Never reads past the
// third field's NUL.
void unitconfig_read_header(unitconfig_read_byte read_byte, void *context, struct unitconfig_header *header);

// A reader for unitconfig_read_header: CONTEXT points to an int descriptor,
// read one byte at a time so that the descriptor's offset stays exactly
// behind what was consumed.
int unitconfig_fd_byte(void *context);

#ifdef __cplusplus
}
#endif
