#include "libdd/dd_crypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcrypt/libcrypt.h"
#include "liblog/log2.h"
#include "libpal/basic/stop_flag.h"
#include "libpal/env/pl_env.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/memory/random.h"

namespace {

constexpr const char* TAG = "dd_a";
constexpr size_t k_name_size = 256;

// Clears the key text when the set-up returns, whichever way.
struct key_buffer {
    char text[DD_CRYPT_KEY_SIZE] = {};
    ~key_buffer() { explicit_bzero(text, sizeof text); }
};

}  // namespace

int32_t dd_crypt_init(dd_crypt* c) {
    c->cipher = nullptr;
    c->enc = 1;
    c->mark = nullptr;
    c->mark_set = 0;
    const char* env_name = os_getenv("KX_CRYPT_NAME");
    if (!env_name) return 0;

    // A crit message ends the process; should a logger hook keep it alive,
    // the run goes on without a cipher and the caller sees -1.
    // No row's name comes near the buffer: a longer one is simply unknown.
    char name[k_name_size] = {};
    size_t name_len = strlen(env_name);
    if (name_len >= sizeof name) {
        LOG2(LOG2_CRIT, TAG, "cipher_block_init2 [%s] error", env_name);
        return -1;
    }
    std::memcpy(name, env_name, name_len);
    fprintf(stderr, "KX_CRYPT_NAME=%s\n", name);

    key_buffer key;
    if (const char* env_key = os_getenv("KX_CRYPT_KEY")) {
        // Cutting or emptying a key that does not fit would encipher with a
        // key the user never gave.
        size_t len = strlen(env_key);
        if (len >= sizeof key.text) {
            LOG2(LOG2_CRIT, TAG, "KX_CRYPT_KEY length=%zu error: at most %u characters", len, DD_CRYPT_KEY_SIZE - 1);
            return -1;
        }
        std::memcpy(key.text, env_key, len);
        // The key is a secret: the line says it was given, as a log line
        // shows a password.
        fprintf(stderr, "KX_CRYPT_KEY=%s\n", "***");
    } else if (memory_random_alnum_strong(key.text, sizeof key.text) != 0) {
        LOG2(LOG2_CRIT, TAG, "random key error");
        return -1;
    }

    if (const char* env_enc = os_getenv("KX_CRYPT_ENC")) {
        c->enc = static_cast<int32_t>(strtol(env_enc, nullptr, 10));
        fprintf(stderr, "KX_CRYPT_ENC=%d\n", c->enc);
    }

    cipher_ctx* cipher = cipher_block_init2(name);
    if (!cipher) {
        LOG2(LOG2_CRIT, TAG, "cipher_block_init2 [%s] error", name);
        return -1;
    }
    const auto* k = reinterpret_cast<const uint8_t*>(key.text);
    const char* failed = cipher_setkey_enc(cipher, k) < 0   ? "cipher_setkey_enc failed"
                         : cipher_setkey_dec(cipher, k) < 0 ? "cipher_setkey_dec failed"
                                                            : nullptr;
    if (failed) {
        LOG2(LOG2_CRIT, TAG, "%s", failed);
        cipher_free(cipher);
        return -1;
    }
    // A stream cipher keeps its state before each block, for a block read again.
    if (cipher_block_size(cipher->id) == 0) {
        c->mark = static_cast<uint8_t*>(pl_malloc(cipher->type->ctx_size));
        if (!c->mark) {
            LOG2(LOG2_CRIT, TAG, "malloc [%u] fail", cipher->type->ctx_size);
            cipher_free(cipher);
            return -1;
        }
    }
    c->cipher = cipher;
    return 0;
}

int32_t dd_crypt_block(dd_crypt* c, void* buf, uint64_t length) {
    if (!c || !c->cipher) return 0;
    int32_t r = c->enc ? cipher_encrypt(c->cipher, buf, buf, length) : cipher_decrypt(c->cipher, buf, buf, length);
    return r < 0 ? -1 : 0;
}

int32_t dd_crypt_block_at(dd_crypt* c, void* buf, uint64_t length, uint64_t offset) {
    if (!c || !c->cipher) return 0;
    if (c->mark) {
        const size_t size = c->cipher->type->ctx_size;
        if (c->mark_set && c->mark_at == offset) {
            memcpy(c->cipher->ks, c->mark, size);
        } else {
            memcpy(c->mark, c->cipher->ks, size);
            c->mark_at = offset;
            c->mark_set = 1;
        }
    }
    return dd_crypt_block(c, buf, length);
}

int32_t dd_crypt_skip(dd_crypt* c, uint64_t blocks, uint64_t length, const stop_flag* stop) {
    if (!c || !c->cipher || cipher_block_size(c->cipher->id) != 0) return 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        if (stop && stop_flag_set(stop)) return 1;
        if (cipher_skip(c->cipher, length) != 0) return -1;
    }
    c->mark_set = 0;
    return 0;
}

void dd_crypt_free(dd_crypt* c) {
    if (!c) return;
    if (c->mark) {
        explicit_bzero(c->mark, c->cipher ? c->cipher->type->ctx_size : 0);
        pl_free(c->mark);
    }
    c->mark = nullptr;
    c->mark_set = 0;
    cipher_free(c->cipher);
    c->cipher = nullptr;
}
