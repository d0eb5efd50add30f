// DES against published known-answer triples, and the VNC Authentication response built on it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "vnc_client.h"
#include "auth/des.h"

namespace {

using Block = std::array<uint8_t, 8>;
using Challenge = std::array<uint8_t, 16>;

Block block_of(uint64_t v) {
    Block b{};
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
}

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

// The password whose VNC key is exactly `key`: each byte bit-reversed, trailing zero key bytes
// left out (a short password leaves them zero).
std::string password_for_key(const Block &key) {
    std::string pw;
    for (uint8_t k : key) pw.push_back(static_cast<char>(reversed(k)));
    while (!pw.empty() && pw.back() == '\0') pw.pop_back();
    return pw;
}

Challenge response_to(const Challenge &challenge, const char *password) {
    Challenge out{};
    vnc_des_encrypt_challenge(challenge.data(), password, out.data());
    return out;
}

struct KnownAnswer {
    uint64_t key, plain, cipher;
};

// Published DES known answers: the worked example of the standard's literature, the NBS
// variable-plaintext and variable-key tables, and commonly used validation triples.
constexpr KnownAnswer KNOWN_ANSWERS[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x0000000000000000, 0x0000000000000000, 0x8CA64DE9C1B123A7},
    {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x7359B2163E4EDC58},
    {0x3000000000000000, 0x1000000000000001, 0x958E6E627A05557B},
    {0x1111111111111111, 0x1111111111111111, 0xF40379AB9E0EC533},
    {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0xED39D950FA74BCC4},
};

TEST(DesBlock, KnownAnswers) {
    for (const KnownAnswer &ka : KNOWN_ANSWERS) {
        SCOPED_TRACE(testing::Message() << std::hex << "key " << ka.key << " plain " << ka.plain);
        uint64_t schedule[DES_ROUNDS];
        const Block key = block_of(ka.key);
        des_make_schedule(key.data(), schedule);
        const Block plain = block_of(ka.plain);
        Block out{};
        des_encrypt_block(plain.data(), schedule, out.data());
        EXPECT_EQ(out, block_of(ka.cipher));
        // The block may be encrypted in place.
        Block inplace = plain;
        des_encrypt_block(inplace.data(), schedule, inplace.data());
        EXPECT_EQ(inplace, block_of(ka.cipher));
    }
}

TEST(VncAuthResponse, KnownAnswersThroughBitReversedPassword) {
    for (const KnownAnswer &ka : KNOWN_ANSWERS) {
        SCOPED_TRACE(testing::Message() << std::hex << "key " << ka.key << " plain " << ka.plain);
        const std::string pw = password_for_key(block_of(ka.key));
        const Block plain = block_of(ka.plain), cipher = block_of(ka.cipher);
        Challenge challenge{};
        std::memcpy(challenge.data(), plain.data(), 8);
        std::memcpy(challenge.data() + 8, plain.data(), 8);
        const Challenge resp = response_to(challenge, pw.c_str());
        EXPECT_EQ(0, std::memcmp(resp.data(), cipher.data(), 8));
        EXPECT_EQ(0, std::memcmp(resp.data() + 8, cipher.data(), 8));
    }
}

// Two different halves under one key: the ECB example "Now is the time " of the standard's
// companion publication on modes of operation.
TEST(VncAuthResponse, HalvesAreIndependentBlocksUnderOneKey) {
    const Challenge challenge = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't',
                                 'h', 'e', ' ', 't', 'i', 'm', 'e', ' '};
    const std::string pw = password_for_key(block_of(0x0123456789ABCDEF));
    const Challenge expected = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15,
                                0x6A, 0x27, 0x17, 0x87, 0xAB, 0x88, 0x83, 0xF9};
    EXPECT_EQ(response_to(challenge, pw.c_str()), expected);

    // The same response computed in the challenge's own buffer.
    Challenge inplace = challenge;
    vnc_des_encrypt_challenge(inplace.data(), pw.c_str(), inplace.data());
    EXPECT_EQ(inplace, expected);
}

TEST(VncAuthResponse, KeyBytesAreBitReversedPasswordBytes) {
    // Password bytes 0x01, 0x61, 0xFF make the key 80 86 FF 00 00 00 00 00.
    const Challenge challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint64_t schedule[DES_ROUNDS];
    const Block key = {0x80, 0x86, 0xFF, 0, 0, 0, 0, 0};
    des_make_schedule(key.data(), schedule);
    Challenge expected{};
    des_encrypt_block(challenge.data(), schedule, expected.data());
    des_encrypt_block(challenge.data() + 8, schedule, expected.data() + 8);
    EXPECT_EQ(response_to(challenge, "\x01\x61\xFF"), expected);
}

TEST(VncAuthResponse, PasswordEquivalences) {
    const Challenge challenge = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33,
                                 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
    // No password is DES under eight zero bytes, the same as an empty one.
    EXPECT_EQ(response_to(challenge, nullptr), response_to(challenge, ""));
    Challenge zero_key_answer{};
    Challenge zero{};
    vnc_des_encrypt_challenge(zero.data(), nullptr, zero_key_answer.data());
    const Block zero_cipher = block_of(0x8CA64DE9C1B123A7);
    EXPECT_EQ(0, std::memcmp(zero_key_answer.data(), zero_cipher.data(), 8));

    // Only the first eight bytes count.
    EXPECT_EQ(response_to(challenge, "password-and-more"), response_to(challenge, "password"));
    // The top bit of each byte becomes a parity bit, which the key schedule drops.
    EXPECT_EQ(response_to(challenge, "p\xE1s\xF3word"), response_to(challenge, "password"));
    EXPECT_EQ(response_to(challenge, "\xF0\xE1\xF3\xF3\xF7\xEF\xF2\xE4"),
              response_to(challenge, "password"));
    // The low bit of the first or the last byte, or a shorter password, changes the response.
    EXPECT_NE(response_to(challenge, "passwore"), response_to(challenge, "password"));
    EXPECT_NE(response_to(challenge, "qassword"), response_to(challenge, "password"));
    EXPECT_NE(response_to(challenge, "pass"), response_to(challenge, "password"));
}

}  // namespace
