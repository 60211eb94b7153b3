// A TACACS+ authorization reply as a server could send it: the 12-byte header,
// then the body, obfuscated with the key "fuzzkey" (or flagged unencrypted).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < TAC_HEADER_LEN)
        return 0;
    struct tac_header h;
    tac_header_decode(data, &h);
    size_t body_len = size - TAC_HEADER_LEN;
    // The length is the header's claim; the client reads exactly that many bytes.
    if (h.length != body_len)
        h.length = uint32_t(body_len);
    for (int keyed = 0; keyed < 2; keyed++) {
        const char *why = nullptr;
        if (tac_reply_header_check(&h, h.session_id, keyed, &why) < 0)
            continue;
        unsigned char *body = static_cast<unsigned char *>(malloc(body_len ? body_len : 1));
        if (body_len)
            memcpy(body, data + TAC_HEADER_LEN, body_len);
        if (keyed && !(h.flags & TAC_PLUS_UNENCRYPTED_FLAG))
            tac_crypt(body, body_len, h.session_id, "fuzzkey", 7, h.version, h.seq);
        struct tac_author_reply reply;
        int status = tac_author_reply_parse(body, body_len, &reply);
        if (status >= 0) {
            for (struct tac_attrib *a = reply.attrs; a; a = a->next)
                if (strlen(a->attr) > a->len)
                    abort();
            tac_author_reply_free(&reply);
        }
        free(body);
    }
    return 0;
}
