// DES encryption (FIPS 46-3), the cipher under the VNC Authentication response.
#ifndef VNCDRIVE_VNC_DES_H
#define VNCDRIVE_VNC_DES_H

#include <cstdint>

#define VNC_DES_API __attribute__((visibility("hidden")))

constexpr int DES_ROUNDS = 16;

// Sixteen 48-bit subkeys K1..K16 in encryption order, each in the low bits of its word, made from
// an 8-byte key whose first byte holds the standard's bits 1 to 8 (parity bits ignored).
VNC_DES_API void des_make_schedule(const uint8_t key[8], uint64_t schedule[DES_ROUNDS]);

// Encrypts one 8-byte block. in may equal out: the block is read whole before any byte is written.
VNC_DES_API void des_encrypt_block(const uint8_t in[8], const uint64_t schedule[DES_ROUNDS],
                                   uint8_t out[8]);

#endif
