// Helpers shared by the store client's tests in and outside the box.
#pragma once

#include <errno.h>

#include <string>

#include "tarnvale.h"

// The text that makes a push of KEY exactly LENGTH body bytes long:
// "1" RS key RS type (one digit) RS text.
inline std::string text_for_body(const std::string &key, size_t length)
{
    return std::string(length - (1 + 1 + key.size() + 1 + 1 + 1), 't');
}

// Push 4096-byte bodies until one fails; the number pushed before it, or -1 when
// none failed. errno is the failure's.
inline int push_until_refused(tallyd_conn *conn, int limit)
{
    const std::string key = "config.flood";
    const std::string text = text_for_body(key, 4096);
    for (int i = 0; i < limit; i++)
        if (tallyd_push_multiple_text(conn, key.c_str(), 0, text.c_str()) < 0)
            return i;
    return -1;
}
