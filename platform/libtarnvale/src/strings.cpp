// String helpers and small XML element helpers.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal.h"

extern "C" {

// Replaces and joins C strings on the heap and reads or adds small XML values. The scan resumes
// after the match, so inserted text is not searched again: replacing "aa" by "b" in "aaa" gives
// "ba". An empty search text is refused, as it would match without moving on. The caller frees the
// result.
char *strrepl(const char *text, const char *from, const char *to)
{
    if (text == nullptr || from == nullptr || *from == '\0' || to == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string out;
    size_t from_len = strlen(from);
    for (const char *p = text;;) {
        const char *hit = strstr(p, from);
        if (hit == nullptr) {
            out += p;
            break;
        }
        out.append(p, hit - p);
        out += to;
        p = hit + from_len;
    }
    char *copy = strdup(out.c_str());
    if (copy == nullptr)
        errno = ENOMEM;
    return copy;
}

// On success the old pointer is replaced by the returned one; on failure the caller still owns it.
char *strappend(char *accumulated, const char *value, const char *separator)
{
    if (value == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t have = accumulated ? strlen(accumulated) : 0;
    // The separator goes in only after an existing string: "a" plus "b" with "," needs 1 + 1 + 1 +
    // 1 = 4 bytes.
    size_t sep = accumulated && separator ? strlen(separator) : 0;
    size_t add = strlen(value);
    char *grown = static_cast<char *>(realloc(accumulated, have + sep + add + 1));
    if (grown == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (sep)
        memcpy(grown + have, separator, sep);
    memcpy(grown + have + sep, value, add + 1);
    return grown;
}

char *strtolower(char *text)
{
    if (text != nullptr)
        for (char *p = text; *p; p++)
            *p = (char)tolower((unsigned char)*p);
    return text;
}

xml_element *xml_element_add_int(xml_element *parent, const char *name, long value)
{
    // A 64-bit long takes at most 20 characters with its sign, plus the terminator.
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    return xml_element_add_pair(parent, name, text);
}

xml_element *xml_element_add_pair(xml_element *parent, const char *name, const char *value)
{
    if (parent == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return value ? xml_element_add_text(parent, name, value) : xml_element_add(parent, name);
}

// An attribute wins over a child element of the same name. A child without text gives "", so null
// means neither was found.
const char *xml_get_string(const xml_element *element, const char *name)
{
    if (element == nullptr || name == nullptr)
        return nullptr;
    if (const char *attribute = xml_element_attribute(element, name))
        return attribute;
    const xml_element *child = xml_element_by_name(element, name);
    if (child == nullptr)
        return nullptr;
    const char *text = xml_element_contents(child);
    return text ? text : "";
}

} // extern "C"
