// The VNC Authentication response: the server's 16-byte challenge encrypted with DES under a key
// made from the password's first 8 bytes.
#include <cstdint>

#include "auth/des.h"
#include "vnc_client.h"

namespace {

uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

}  // namespace

extern "C" void vnc_des_encrypt_challenge(const uint8_t *challenge, const char *password,
                                          uint8_t *response) {
    // VNC keys carry each password byte with its bit order reversed.
    uint8_t key[8] = {};
    if (password != nullptr) {
        for (int i = 0; i < 8 && password[i] != '\0'; ++i) {
            key[i] = reverse_bits(static_cast<uint8_t>(password[i]));
        }
    }
    uint64_t schedule[DES_ROUNDS];
    des_make_schedule(key, schedule);
    des_encrypt_block(challenge, schedule, response);
    des_encrypt_block(challenge + 8, schedule, response + 8);
}
