// A small MD5 (RFC 1321) for the body obfuscation of TACACS+ packets. Our own, so
// the client works whether or not the crypto library's providers allow MD5.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TAC_MD5_DIGEST_LEN 16

struct tac_md5 {
    uint32_t state[4];
    uint64_t length;  // bytes hashed so far
    unsigned char block[64];
};

void tac_md5_init(struct tac_md5 *ctx);
void tac_md5_update(struct tac_md5 *ctx, const void *data, size_t len);
void tac_md5_final(struct tac_md5 *ctx, unsigned char digest[TAC_MD5_DIGEST_LEN]);
