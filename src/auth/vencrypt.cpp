/*
 * Carries the client's side of a VeNCrypt negotiation up to the point where TLS or the inner
 * authentication takes over, and builds the Plain credentials message. read_offer comes first and
 * fills the offer; choose picks from it, and send_choice puts the result on the wire. No state is
 * kept here between calls, so the caller passes the stream, writer and offer along and keeps the
 * order.
 */
#include "auth/vencrypt.h"

#include <string.h>

#include <memory>
#include <new>

namespace vencrypt {

namespace {

constexpr uint8_t CLIENT_MAJOR = 0;
constexpr uint8_t CLIENT_MINOR = 2;

// Stores the most significant byte first, as the protocol's integers travel: 258 becomes 00 00 01
// 02.
void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool listed(const offer &o, uint32_t t) {
    for (int i = 0; i < o.count; ++i)
        if (o.subtypes[i] == t) return true;
    return false;
}

}  // namespace

// Values without a case, 256 and unknown ones among them, also give none, so this does not tell
// whether a sub-type is supported; choose does that.
inner inner_auth(uint32_t subtype) {
    switch (subtype) {
        case TLS_VNC:
        case X509_VNC:
        case 2:
            return inner::vnc_auth;
        case TLS_PLAIN:
        case X509_PLAIN:
            return inner::plain;
        default:
            return inner::none;
    }
}

std::string subtype_name(uint32_t subtype) {
    switch (subtype) {
        case 1:
            return "None";
        case 2:
            return "VNC Authentication";
        case PLAIN:
            return "Plain";
        case TLS_NONE:
            return "TLSNone";
        case TLS_VNC:
            return "TLSVnc";
        case TLS_PLAIN:
            return "TLSPlain";
        case X509_NONE:
            return "X509None";
        case X509_VNC:
            return "X509Vnc";
        case X509_PLAIN:
            return "X509Plain";
        case 263:
            return "TLSSASL";
        case 264:
            return "X509SASL";
        default:
            return "unknown (" + std::to_string(subtype) + ")";
    }
}

int read_offer(vnc_in_stream *in, const writer &write, offer *out, std::string *error) {
    uint8_t version[2];
    if (in_read(in, version, 2) != 0) {
        *error = "Failed to read the VeNCrypt version";
        return -1;
    }
    out->major = version[0];
    out->minor = version[1];
    // Turns away 0.0 and 0.1 only. A higher version passes and is still answered with 0.2.
    if (version[0] == 0 && version[1] < CLIENT_MINOR) {
        *error = "Server speaks VeNCrypt 0." + std::to_string(version[1]) + " only (0.2 needed)";
        return -1;
    }
    const uint8_t reply[2] = {CLIENT_MAJOR, CLIENT_MINOR};
    if (write(reply, 2) != 0) {
        *error = "Failed to send the VeNCrypt version";
        return -1;
    }
    uint8_t ack = 0;
    if (in_u8(in, &ack) != 0) {
        *error = "Failed to read the VeNCrypt version acceptance";
        return -1;
    }
    // Zero means accepted here, the reverse of the sub-type answer in send_choice.
    if (ack != 0) {
        *error = "Server refused VeNCrypt 0.2";
        return -1;
    }
    uint8_t count = 0;
    if (in_u8(in, &count) != 0) {
        *error = "Failed to read the VeNCrypt sub-types";
        return -1;
    }
    if (count == 0) {
        *error = "Server offers no VeNCrypt sub-types";
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (in_u32(in, &out->subtypes[i]) != 0) {
            *error = "Failed to read the VeNCrypt sub-types";
            return -1;
        }
        // Raised only after an entry has been read, so a list cut short leaves count covering just
        // the filled entries. The one-byte count is at most 255, the size of the array.
        out->count = i + 1;
    }
    return 0;
}

uint32_t choose(const offer &o, const int32_t *preferences, int count, bool allow_anonymous,
                std::string *error) {
    bool anonymous_only = false;
    for (int i = 0; i < count; ++i) {
        const auto t = static_cast<uint32_t>(preferences[i]);
        // The caller's order decides, not the server's. With preferences 258, 261, both listed and
        // anonymous not allowed, 258 is passed over and 261 returned.
        if (!listed(o, t) || !(t == 1 || t == 2 || is_tls_subtype(t))) continue;
        if (is_anonymous(t) && !allow_anonymous) {
            // Remembered only to pick the error text; a later acceptable preference still wins.
            anonymous_only = true;
            continue;
        }
        return t;
    }
    *error = anonymous_only ? ANONYMOUS_NOT_ALLOWED
                            : "No compatible VeNCrypt sub-type offered by server";
    return 0;
}

int send_choice(vnc_in_stream *in, const writer &write, uint32_t subtype, std::string *error) {
    uint8_t msg[4];
    put32(msg, subtype);
    if (write(msg, 4) != 0) {
        *error = "Failed to send the VeNCrypt sub-type";
        return -1;
    }
    // Types 1 and 2 get no acceptance byte, so reading one here would take a byte of the
    // authentication that follows.
    if (!is_tls_subtype(subtype)) return 0;
    uint8_t ack = 0;
    if (in_u8(in, &ack) != 0) {
        *error = "Failed to read the VeNCrypt sub-type acceptance";
        return -1;
    }
    if (ack != 1) {
        *error = "Server refused VeNCrypt sub-type " + subtype_name(subtype);
        return -1;
    }
    return 0;
}

int send_plain(const writer &write, const secret &user, const secret &password) {
    // Two 4-byte lengths precede the texts: a 3-byte name and a 6-byte password make 17 bytes,
    // with no terminators sent.
    const size_t n = 8 + user.size() + password.size();
    std::unique_ptr<uint8_t[]> msg(new (std::nothrow) uint8_t[n]);
    if (!msg) return -1;
    put32(msg.get(), static_cast<uint32_t>(user.size()));
    put32(msg.get() + 4, static_cast<uint32_t>(password.size()));
    std::memcpy(msg.get() + 8, user.data(), user.size());
    std::memcpy(msg.get() + 8 + user.size(), password.data(), password.size());
    const int r = write(msg.get(), n);
    // Runs whether or not the write succeeded. A plain memset just before the release could be
    // optimised away, leaving the password in freed memory.
    explicit_bzero(msg.get(), n);
    return r;
}

}  // namespace vencrypt
