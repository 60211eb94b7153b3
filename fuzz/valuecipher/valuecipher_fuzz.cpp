// A value either does not decrypt or gives a text without control characters
// that encrypts again to a value giving the same text.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blowfish.h"
#include "tarnvale.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned char key[] = TARNVALE_BLOWFISH_DEFAULT_KEY;
    std::string text(reinterpret_cast<const char *>(data), size);
    (void)is_factory_password(text.c_str());
    char *plain = blowfish_decrypt_with_key(text.c_str(), key, sizeof key - 1);
    if (plain == nullptr)
        return 0;
    for (const char *p = plain; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            abort();
    char *again = blowfish_encrypt_with_key(plain, key, sizeof key - 1);
    char *back = again ? blowfish_decrypt_with_key(again, key, sizeof key - 1) : nullptr;
    if (back == nullptr || strcmp(back, plain) != 0)
        abort();
    free(back);
    free(again);
    free(plain);
    return 0;
}
