// Store array texts: a parse either fails or gives non-empty items without the
// array's own punctuation.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarnvale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char **items = nullptr;
    size_t count = 0;
    if (tallyd_array_parse(text.c_str(), &items, &count) != 0)
        return 0;
    for (size_t i = 0; i < count; i++)
        if (items[i][0] == '\0' || strpbrk(items[i], ",[]") != nullptr || strlen(items[i]) > text.size())
            abort();
    if (items[count] != nullptr)
        abort();
    tallyd_array_free(items, count);
    return 0;
}
