// The copy's block cipher: chosen by the environment (KX_CRYPT_NAME,
// KX_CRYPT_KEY, KX_CRYPT_ENC) once per run, applied in place to every block
// the copy reads, before the block is written.
#pragma once

#include <cstdint>

struct cipher_ctx;
struct stop_flag;

// The run's cipher. Without a cipher, blocks pass unchanged.
struct dd_crypt {
    cipher_ctx* cipher;  // none when KX_CRYPT_NAME is not set
    int32_t enc;         // non-zero enciphers, 0 deciphers
    // A stream cipher's state before the block last enciphered by
    // dd_crypt_block_at, and that block's offset: a block read again at the
    // same offset is enciphered from the same state.
    uint8_t* mark;
    uint64_t mark_at;
    uint8_t mark_set;
};

// Key buffer: the key text and its terminator; bytes past the text are zero.
inline constexpr uint32_t DD_CRYPT_KEY_SIZE = 4096;

// Sets up the cipher from the environment; 0. Prints "KX_CRYPT_NAME=%s",
// "KX_CRYPT_KEY=***" (only for a key the user gave; its text is never shown)
// and "KX_CRYPT_ENC=%d" on standard error. Without KX_CRYPT_KEY the key is a random text of letters
// and digits from the operating system's random source, never shown. An
// unknown cipher name, a key text that does not fit the key buffer, a
// failing random source or a failing key set-up ends the process (crit log,
// status 1).
int32_t dd_crypt_init(dd_crypt* c);

// Enciphers or deciphers length bytes of buf in place; 0 (also without a
// cipher), -1 when the cipher refuses.
int32_t dd_crypt_block(dd_crypt* c, void* buf, uint64_t length);

// The same for the block read at `offset` of the input. A stream cipher's
// state goes on from block to block; a block read again at the offset of the
// block before it (the step a failed write makes the copy read again) is
// enciphered from the state that block started from, so that it gives the
// same bytes as the first time.
int32_t dd_crypt_block_at(dd_crypt* c, void* buf, uint64_t length, uint64_t offset);

// Leaves the cipher as `blocks` calls of dd_crypt_block over `length` bytes
// each would, without data, so that a copy that goes on after blocks an
// earlier run enciphered gives the bytes of one run: RC4 moves on, AES has
// nothing to move. 0 (also without a cipher), 1 when the stop request came
// first, -1 when the cipher refuses.
int32_t dd_crypt_skip(dd_crypt* c, uint64_t blocks, uint64_t length, const stop_flag* stop);

// Frees the cipher; the record is left without one.
void dd_crypt_free(dd_crypt* c);
