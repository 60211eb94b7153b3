// The unit-config archive header reader over arbitrary input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "header.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at;
};

int next_byte(void *context)
{
    Input *in = static_cast<Input *>(context);
    return in->at < in->size ? in->data[in->at++] : -1;
}

void check_field(const char *field)
{
    // Every field ends inside its slot and is at most the longest field.
    size_t length = strnlen(field, UNITCONFIG_FIELD_SLOT);
    if (length > UNITCONFIG_FIELD_MAX)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size, 0};
    unitconfig_header header;
    unitconfig_read_header(next_byte, &in, &header);
    check_field(header.vendor);
    check_field(header.product);
    check_field(header.version);
    // At most three fields of 30 characters and their NULs are consumed.
    if (in.at > 3 * (UNITCONFIG_FIELD_MAX + 1))
        abort();
    return 0;
}
