// Reading the unit-config archive header.
#include "header.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

extern "C" {

void unitconfig_read_header(unitconfig_read_byte read_byte, void *context, struct unitconfig_header *header)
{
    // Zeroing everything leaves unread fields empty and puts a NUL behind each stored one, so the
    // loop never writes a terminator.
    memset(header, 0, sizeof *header);
    char *fields[] = {header->vendor, header->product, header->version};
    for (char *field : fields) {
        size_t length = 0;
        for (;;) {
            int c = read_byte(context);
            if (c < 0)
                return;
            if (c == 0)
                break;
            // Tested after the NUL check: exactly 30 characters still pass (indexes 0 to 29), a
            // 31st blanks the field.
            if (length == UNITCONFIG_FIELD_MAX) {
                // Too long: this field and the later ones stay empty.
                field[0] = '\0';
                return;
            }
            field[length++] = static_cast<char>(c);
        }
    }
}

int unitconfig_fd_byte(void *context)
{
    int fd = *static_cast<int *>(context);
    // Unsigned, so that byte 0xFF comes back as 255 and cannot be mistaken for the -1 of end of
    // input.
    unsigned char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

} // extern "C"
