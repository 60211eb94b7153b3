// The TACACS+ wire format: header, pseudo-pad obfuscation, the authorization
// request and reply bodies. Pure functions, shared by the client and its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tacplus.h"

#define TAC_HEADER_LEN 12
#define TAC_PLUS_MAJOR 0xC
#define TAC_PLUS_VERSION 0xC0  // major 0xC, minor 0
#define TAC_PLUS_AUTHOR 2
#define TAC_PLUS_UNENCRYPTED_FLAG 0x01

struct tac_header {
    uint8_t version;
    uint8_t type;
    uint8_t seq;
    uint8_t flags;
    uint32_t session_id;
    uint32_t length;
};

void tac_header_encode(const struct tac_header *h, unsigned char out[TAC_HEADER_LEN]);
void tac_header_decode(const unsigned char in[TAC_HEADER_LEN], struct tac_header *h);

// The first LEN bytes of the pseudo-pad MD5_1 MD5_2 ...: MD5_1 = MD5(session id,
// key, version, seq), MD5_n = MD5(session id, key, version, seq, MD5_n-1).
void tac_pseudo_pad(uint32_t session_id, const char *key, size_t key_len, uint8_t version, uint8_t seq,
                    unsigned char *pad, size_t len);
// XOR BODY with the pad (its own inverse). Does nothing when KEY_LEN is 0.
void tac_crypt(unsigned char *body, size_t len, uint32_t session_id, const char *key, size_t key_len,
               uint8_t version, uint8_t seq);

// The whole request packet (header and obfuscated body) in a malloc'ed buffer.
// 0, or -1 with errno EINVAL (a field too long, too many attributes) or ENOMEM.
int tac_author_request_build(uint32_t session_id, const char *key, const char *user, const char *port,
                             const char *rem_addr, const struct tac_attrib *attrs, unsigned char **packet,
                             size_t *len);

// Check a reply header against the request. 0, or -1 with errno EPROTO or
// EMSGSIZE and *WHY a short reason for the log.
int tac_reply_header_check(const struct tac_header *h, uint32_t session_id, int keyed, const char **why);

// Parse a clear reply body. The status with *REPLY filled, or -1 with errno
// EBADMSG (fields that do not add up to LEN) or ENOMEM.
int tac_author_reply_parse(const unsigned char *body, size_t len, struct tac_author_reply *reply);

// Overwrite LEN bytes at P in a way the compiler keeps (for secrets and pads).
void tac_wipe(void *p, size_t len);
