// Fuzzes what a store peer controls: the byte stream through the bounded frame
// reader, and every complete body through the request and reply parsers.
#include "store/proto.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the chunk size the stream arrives in.
    size_t chunk = 1 + data[0] % 64;
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;

    struct tallyd_reader *r = tallyd_reader_create(TALLYD_MAX_BODY);
    if (r == nullptr)
        return 0;
    while (left > 0) {
        size_t n = left < chunk ? left : chunk;
        const char *q = p;
        size_t m = n;
        int rc;
        while ((rc = tallyd_reader_feed(r, &q, &m)) == 1) {
            if (r->body_len > TALLYD_MAX_BODY || r->body[r->body_len] != '\0')
                abort();
            struct tallyd_request req;
            enum tallyd_parse_status st = tallyd_parse_request(r->body, r->body_len, &req);
            const char *end = r->body + r->body_len;
            if (st == TALLYD_REQ_OK) {
                // Every field lies inside the body.
                const char *fields[] = {req.arg, req.key, req.text, req.name, req.pattern};
                size_t lens[] = {req.arg_len, req.key_len, req.text_len, req.name_len, req.pattern_len};
                for (int i = 0; i < 5; i++) {
                    if (fields[i] != nullptr && (fields[i] < r->body || fields[i] + lens[i] > end))
                        abort();
                }
                // A parsed push encodes back to a request that parses the same.
                if (req.type == TALLYD_MSG_PUSH && memchr(req.key, TALLYD_SEP, req.key_len) == nullptr) {
                    std::string key(req.key, req.key_len), text(req.text, req.text_len);
                    char buf[TALLYD_HEADER_LEN + TALLYD_MAX_BODY + 32];
                    ssize_t len = tallyd_encode_push(buf, sizeof buf, key.c_str(), req.entry_type, text.c_str());
                    if (len > 0 && static_cast<size_t>(len) <= sizeof buf) {
                        struct tallyd_request back;
                        if (tallyd_parse_request(buf + 4, static_cast<size_t>(len) - 4, &back) != TALLYD_REQ_OK ||
                            back.key_len != key.size() || memcmp(back.key, key.data(), key.size()) != 0 ||
                            back.entry_type != req.entry_type || back.text_len != text.size() ||
                            memcmp(back.text, text.data(), text.size()) != 0)
                            abort();
                    }
                }
            }
            int type;
            struct tallyd_entry e;
            tallyd_parse_reply(r->body, r->body_len, &type, &e);
        }
        if (rc < 0)
            break;
        p += n;
        left -= n;
    }
    tallyd_reader_destroy(r);
    return 0;
}
