// VeNCrypt (security type 19): its version exchange, the server's list of sub-types, the client's
// choice, and the Plain credentials. The TLS session under the sub-types is the net layer's.
#ifndef VNCDRIVE_AUTH_VENCRYPT_H
#define VNCDRIVE_AUTH_VENCRYPT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "auth/secret.h"
#include "net/in_stream.h"

#define VNC_AUTH_API __attribute__((visibility("hidden")))

namespace vencrypt {

constexpr uint8_t SECURITY_TYPE = 19;
constexpr uint32_t PLAIN = 256;
constexpr uint32_t TLS_NONE = 257;
constexpr uint32_t TLS_VNC = 258;
constexpr uint32_t TLS_PLAIN = 259;
constexpr uint32_t X509_NONE = 260;
constexpr uint32_t X509_VNC = 261;
constexpr uint32_t X509_PLAIN = 262;
// What a connect says when the only sub-types left are anonymous ones the caller did not allow.
constexpr const char *ANONYMOUS_NOT_ALLOWED =
    "Only anonymous TLS sub-types are left, and anonymous TLS is not allowed "
    "(vnc_set_tls_options)";
// Longest user name or password sent in Plain.
constexpr size_t MAX_PLAIN_TEXT = 1024;

// The sub-types this client speaks over TLS (TLSNone to X509Plain).
inline bool is_tls_subtype(uint32_t t) {
    return t >= TLS_NONE && t <= X509_PLAIN;
}
// TLS without the server's identity (anonymous Diffie-Hellman).
inline bool is_anonymous(uint32_t t) {
    return t >= TLS_NONE && t <= TLS_PLAIN;
}
enum class inner { none, vnc_auth, plain };
// What follows the TLS handshake for a sub-type; base types (1, 2) follow without TLS.
VNC_AUTH_API inner inner_auth(uint32_t subtype);
// "X509Vnc", "TLSPlain", ..., "None", "VNC Authentication", or "unknown (N)".
VNC_AUTH_API std::string subtype_name(uint32_t subtype);

struct offer {
    uint8_t major = 0, minor = 0;  // the server's highest version
    int count = 0;
    uint32_t subtypes[255] = {};
};

// Writes one whole message: 0, or -1 when it could not.
using writer = std::function<int(const void *, size_t)>;

// The version exchange (the client speaks 0.2) and the server's sub-type list into *out. 0, or
// -1 with the reason in *error. out keeps what was read so far either way.
VNC_AUTH_API int read_offer(vnc_in_stream *in, const writer &write, offer *out, std::string *error);

// The first of the caller's preferences (security types 1 and 2, sub-types 257 to 262) that the
// server lists; anonymous sub-types only when allowed. 0 with the reason in *error when none.
VNC_AUTH_API uint32_t choose(const offer &o, const int32_t *preferences, int count,
                             bool allow_anonymous, std::string *error);

// Sends the choice, and for a TLS sub-type reads the server's acceptance. 0, or -1 with *error.
VNC_AUTH_API int send_choice(vnc_in_stream *in, const writer &write, uint32_t subtype,
                             std::string *error);

// The Plain message: both lengths, the user name, the password; its buffer is wiped after.
VNC_AUTH_API int send_plain(const writer &write, const secret &user, const secret &password);

}  // namespace vencrypt

#endif
