// The factory password test (the rule is described in tarnvale/password.h).
#include <string.h>

#include "internal.h"

namespace {

// The lower-case letter C stands for in a variant (C itself for other characters).
char variant_letter(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<char>(c - 'A' + 'a');
    switch (c) {
    case '0':
        return 'o';
    case '1':
    case '!':
    case '|':
    case 'i':
        return 'l';
    case '3':
        return 'e';
    case '4':
    case '@':
        return 'a';
    default:
        return c;
    }
}

// What may be added around the password: ASCII digits, punctuation and blanks.
bool is_affix(char c)
{
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c == '\t' || (c >= ' ' && c < 0x7f && !letter);
}

bool all_affix(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (!is_affix(text[i]))
            return false;
    return true;
}

} // namespace

extern "C" {

int is_factory_password(const char *text)
{
    if (text == nullptr)
        return 0;
    static const char factory[] = TARNVALE_FACTORY_PASSWORD;
    const size_t core = sizeof factory - 1;
    size_t length = strlen(text);
    for (size_t start = 0; start + core <= length; start++) {
        if (!all_affix(text, start))
            break;
        size_t i = 0;
        while (i < core && variant_letter(text[start + i]) == factory[i])
            i++;
        if (i == core && all_affix(text + start + core, length - start - core))
            return 1;
    }
    return 0;
}

} // extern "C"
