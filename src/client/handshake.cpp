// The handshake of vnc_connect: resolution, TCP connection and the RFB handshake, all within the
// connect's deadline and cancelled by a vnc_disconnect from another thread.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "auth/vencrypt.h"
#include "client/client.h"
#include "client/encodings.h"
#include "net/wait.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int NAME_DISCARD_PIECE = 64;
// Desktop names are a line of text; a longer one is a server's error or an attack.
constexpr uint32_t MAX_NAME_LENGTH = 65536;
constexpr int MAX_REASON = 511;
// How often a TCP connection being made looks at the deadline and at a cancel.
constexpr int CONNECT_SLICE_MS = 50;

constexpr const char *CANCELLED = "Connect cancelled by vnc_disconnect";
constexpr const char *TIMED_OUT = "Timed out connecting to VNC server";

bool cancelled(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->conn.sock_lock);
    return client->life.connect_cancelled;
}

bool past_deadline(const vnc_client *client) {
    return steady::now() >= client->life.connect_deadline;
}

// Ends a failed handshake: the socket is closed and the status says why it stopped. A cancel or
// the deadline is why any stage failed once it happened, so it names the failure.
int fail(vnc_client *client, const char *text) {
    if (cancelled(client)) {
        text = CANCELLED;
    } else if (past_deadline(client)) {
        text = TIMED_OUT;
        client->errors.os_error = ETIMEDOUT;
    }
    if (text != nullptr) set_error(client, text);
    client_close_socket(client);
    client->conn.status = VNC_STATUS_ERROR;
    return -1;
}

int ms_left(const vnc_client *client) {
    return ms_until(client->life.connect_deadline);
}

// Exactly n bytes through the connection's stream: each wait bounded by the stream's time-out (or
// timeout_ms), and none reaching past the connect's deadline.
int read_exact(vnc_client *client, void *buf, uint64_t n) {
    return in_read(&client->conn.in, buf, n);
}

// One whole message, bounded by the send time-out and the connect's deadline.
int write_exact(vnc_client *client, const void *buf, size_t n) {
    const iovec part{const_cast<void *>(buf), n};
    std::lock_guard<std::mutex> guard(client->conn.send_lock);
    return client_send_whole(client, &part, 1, client->settings.send_timeout_ms,
                             client->life.connect_deadline)
               ? 0
               : -1;
}

// A refusal: the server's reason goes into the client's own text only; an unreadable or
// implausible length leaves both texts alone.
int refuse_with_reason(vnc_client *client) {
    uint8_t len_bytes[4];
    if (read_exact(client, len_bytes, 4) != 0) return fail(client, nullptr);
    uint32_t len = rfb::be32(len_bytes);
    if (len == 0 || len > MAX_REASON) return fail(client, nullptr);
    char reason[MAX_REASON + 1] = {};
    read_exact(client, reason, len);
    reason[len] = '\0';
    set_client_error_only(client, reason);
    return fail(client, nullptr);
}

// Makes the TCP connection without blocking, so that it ends at the deadline or at a cancel; the
// socket is blocking again afterwards. 0, or -1 with errno set.
int connect_until(vnc_client *client, int s, const sockaddr *addr, socklen_t len) {
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    if (connect(s, addr, len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return -1;
        for (;;) {
            if (cancelled(client)) {
                errno = ECANCELED;
                return -1;
            }
            const int left = ms_left(client);
            if (left == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            pollfd p{s, POLLOUT, 0};
            int r = poll(&p, 1, std::min(left, CONNECT_SLICE_MS));
            if (r < 0 && errno != EINTR) return -1;
            if (r > 0) break;
        }
        int error = 0;
        socklen_t error_len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return fcntl(s, F_SETFL, flags);
}

// Publishes a connected socket unless a disconnect cancelled the connect meanwhile.
bool publish_socket(vnc_client *client, int s) {
    std::lock_guard<std::mutex> guard(client->conn.sock_lock);
    if (client->life.connect_cancelled) return false;
    client->conn.sock = s;
    return true;
}

// A lookup that may outlive the connect that asked for it: the resolver cannot be interrupted,
// so a connect that gives up (deadline or cancel) leaves the lookup to finish and free itself.
struct lookup {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int result = EAI_FAIL;
    addrinfo *list = nullptr;
    ~lookup() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

addrinfo stream_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The addresses to connect to: a numeric address's at once, a name's by a getaddrinfo bounded by
// the connect's deadline and by a cancel. Null when it failed or gave up.
std::shared_ptr<lookup> resolve(vnc_client *client, const char *host, const char *port_text) {
    auto job = std::make_shared<lookup>();
    // A numeric address is converted without asking any resolver, so it cannot block: no thread.
    const addrinfo numeric = stream_hints(AI_NUMERICHOST | AI_NUMERICSERV);
    if (getaddrinfo(host, port_text, &numeric, &job->list) == 0 && job->list != nullptr) {
        job->result = 0;
        job->done = true;
        return job;
    }
    job->list = nullptr;
    auto run = [job, name = std::string(host), service = std::string(port_text)] {
        const addrinfo hints = stream_hints(0);
        addrinfo *list = nullptr;
        int r = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
        std::lock_guard<std::mutex> guard(job->lock);
        job->result = r;
        job->list = list;
        job->done = true;
        job->finished.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error &) {
        run();  // no thread to be had: the lookup waits on this one, as it always could
    }
    std::unique_lock<std::mutex> guard(job->lock);
    while (!job->done) {
        if (cancelled(client)) return nullptr;
        if (ms_left(client) == 0) {
            client->errors.os_error = ETIMEDOUT;
            return nullptr;
        }
        job->finished.wait_for(guard, std::chrono::milliseconds(CONNECT_SLICE_MS));
    }
    if (job->result != 0 || job->list == nullptr) return nullptr;
    return job;
}

int open_connection(vnc_client *client, const char *host, int port) {
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    client->errors.os_error = 0;
    std::shared_ptr<lookup> found = resolve(client, host, port_text);
    if (found == nullptr) {
        const char *text = "Failed to resolve host";
        if (cancelled(client))
            text = CANCELLED;
        else if (client->errors.os_error == ETIMEDOUT)
            text = TIMED_OUT;
        set_error(client, text);
        client->conn.status = VNC_STATUS_ERROR;
        return -1;
    }
    int sock = -1;
    for (addrinfo *a = found->list; a != nullptr && sock < 0; a = a->ai_next) {
        // Close-on-exec: a caller that starts another program does not hand it the connection.
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect_until(client, s, a->ai_addr, a->ai_addrlen) == 0) {
            sock = s;
            break;
        }
        client->errors.os_error = errno;
        close(s);
        if (cancelled(client) || ms_left(client) == 0) break;
    }
    if (sock >= 0 && !publish_socket(client, sock)) {
        close(sock);
        sock = -1;
    }
    if (sock < 0) {
        const char *text = "Could not connect to VNC server";
        if (cancelled(client))
            text = CANCELLED;
        else if (ms_left(client) == 0)
            text = TIMED_OUT;
        set_error(client, text);
        client->conn.status = VNC_STATUS_ERROR;
        return -1;
    }
    return 0;
}

// What the handshake learns goes into server_info as it goes (vnc_get_server_info).
template <typename F>
void note_info(vnc_client *client, F &&write) {
    std::lock_guard<std::mutex> guard(client->errors.lock);
    write(client->errors.server_info);
}

void note_greeting(vnc_client *client, const uint8_t greeting[12], int version) {
    note_info(client, [&](vnc_server_info &info) {
        info = vnc_server_info{};
        info.size = sizeof info;
        for (int i = 0; i < 12; ++i) {
            char ch = static_cast<char>(greeting[i]);
            info.greeting[i] = ch >= 0x20 && ch < 0x7F ? ch : (i == 11 && ch == '\n' ? '\0' : '?');
        }
        if (info.greeting[0] == '\0') info.greeting[0] = '?';
        info.version_minor = version;
    });
}

void note_server_init(vnc_client *client, const uint8_t init[24]) {
    note_info(client, [&](vnc_server_info &info) {
        info.width = rfb::be16(init);
        info.height = rfb::be16(init + 2);
        info.bits_per_pixel = init[4];
        info.depth = init[5];
        info.big_endian = init[6] != 0;
        info.true_colour = init[7] != 0;
        info.red_max = rfb::be16(init + 8);
        info.green_max = rfb::be16(init + 10);
        info.blue_max = rfb::be16(init + 12);
        info.red_shift = init[14];
        info.green_shift = init[15];
        info.blue_shift = init[16];
    });
}

int choose_version(const uint8_t greeting[12]) {
    char text[13];
    std::memcpy(text, greeting, 12);
    text[12] = '\0';
    int major = 3, minor = 8;
    if (std::sscanf(text, "RFB %d.%d\n", &major, &minor) < 2) minor = 8;
    if (minor > 7) return 8;
    return minor == 7 ? 7 : 3;
}

enum class after_security { auth_then_result, result, client_init };

// A probe's end: the server's offer has been read.
constexpr int PROBED = 1;

// What a handshake works from: the connect's arguments and the security chosen for it.
struct handshake_args {
    const char *host;
    const char *password;
    const security_choice &security;
    bool probe;  // vnc_probe_security: stop once the offer is known
    bool has_password() const { return password != nullptr && password[0] != '\0'; }
    // The caller chose the security (or probes): without that the choice stays as it always was.
    bool chosen() const { return security.count > 0 || probe; }
};

// What the SecurityResult's failure says, and whether a 3.8 server's reason follows it (read only
// for VeNCrypt, so that the texts of the base types stay as they were).
struct result_texts {
    const char *failed = "VNC Authentication failed";
    bool read_reason = false;
};

bool listed(const security_choice &sec, int32_t type) {
    for (int i = 0; i < sec.count; ++i)
        if (sec.types[i] == type) return true;
    return false;
}

// The first of the caller's types that the server's list allows: a VeNCrypt sub-type counts when
// VeNCrypt is offered (which sub-types it has is learnt once it is chosen). 0 when none.
uint8_t choose_from_list(const security_choice &sec, const uint8_t *types, int count,
                         bool *anonymous_skipped) {
    auto offered = [&](int32_t t) {
        for (int i = 0; i < count; ++i)
            if (types[i] == t) return true;
        return false;
    };
    for (int i = 0; i < sec.count; ++i) {
        const int32_t t = sec.types[i];
        if (t == rfb::SECURITY_NONE || t == rfb::SECURITY_VNC_AUTH) {
            if (offered(t)) return static_cast<uint8_t>(t);
        } else if (offered(vencrypt::SECURITY_TYPE)) {
            if (!vencrypt::is_anonymous(static_cast<uint32_t>(t)) || sec.allow_anonymous)
                return vencrypt::SECURITY_TYPE;
            *anonymous_skipped = true;
        }
    }
    return 0;
}

// VeNCrypt once chosen: the offer, the sub-type, TLS under the stream and the writer for the TLS
// sub-types, and what the sub-type does after it.
int run_vencrypt(vnc_client *client, int version, const handshake_args &args, after_security *next,
                 result_texts *texts) {
    vnc_in_stream *in = &client->conn.in;
    const security_choice &sec = args.security;
    auto write = [client](const void *p, size_t n) { return write_exact(client, p, n); };
    std::string error;
    vencrypt::offer offer;
    const int read = vencrypt::read_offer(in, write, &offer, &error);
    note_info(client, [&](vnc_server_info &info) {
        info.vencrypt_version_major = offer.major;
        info.vencrypt_version_minor = offer.minor;
        info.vencrypt_subtype_count = offer.count;
        std::memcpy(info.vencrypt_subtypes, offer.subtypes, sizeof offer.subtypes);
    });
    if (read != 0) return fail(client, error.c_str());
    if (args.probe) return PROBED;
    const uint32_t sub = vencrypt::choose(offer, sec.types, sec.count, sec.allow_anonymous, &error);
    if (sub == 0) return fail(client, error.c_str());
    const vencrypt::inner then = vencrypt::inner_auth(sub);
    if (then == vencrypt::inner::vnc_auth && !args.has_password() &&
        client->settings.refuse_empty_password)
        return fail(client, "Server requires a password");
    if (then == vencrypt::inner::plain && !sec.user.is_set())
        return fail(
            client,
            (vencrypt::subtype_name(sub) + " needs a user name (vnc_set_credentials)").c_str());
    if (vencrypt::send_choice(in, write, sub, &error) != 0) return fail(client, error.c_str());
    note_info(client, [&](vnc_server_info &info) { info.vencrypt_subtype = sub; });
    if (vencrypt::is_tls_subtype(sub)) {
        // The server speaks TLS from here; bytes it sent before would be taken for TLS records.
        if (in_held(in) != 0) return fail(client, "Server sent bytes before the TLS handshake");
        tls_options options;
        options.anonymous = vencrypt::is_anonymous(sub);
        options.ca_file = sec.ca_file;
        options.server_name = sec.server_name.empty() ? args.host : sec.server_name;
        if (!client->conn.tls.open(
                client->conn.sock.load(), options, client->life.connect_deadline,
                [client] { return cancelled(client); }, &error))
            return fail(client, error.c_str());
        client->conn.tls.set_stall_ms(client->settings.read_timeout_ms);
        in_attach(in, &client->conn.tls);
        in->timeout_ms = client->settings.read_timeout_ms;
        in_set_deadline(in, client->life.connect_deadline);
        const std::string description = client->conn.tls.description();
        note_info(client, [&](vnc_server_info &info) {
            std::snprintf(info.tls_session, sizeof info.tls_session, "%s", description.c_str());
        });
    }
    texts->read_reason = version == 8;
    switch (then) {
        case vencrypt::inner::vnc_auth:
            *next = after_security::auth_then_result;
            break;
        case vencrypt::inner::plain: {
            secret password;
            if (sec.password.is_set())
                password = sec.password;
            else if (args.password != nullptr)
                password.assign(args.password, std::strlen(args.password));
            if (vencrypt::send_plain(write, sec.user, password) != 0)
                return fail(client, "Failed to send the user name and password");
            texts->failed = "Plain authentication failed";
            *next = after_security::result;
            break;
        }
        case vencrypt::inner::none:
            texts->failed = "Server refused the connection";
            *next = sub == rfb::SECURITY_NONE && version != 8 ? after_security::client_init
                                                              : after_security::result;
            break;
    }
    return 0;
}

// Security negotiation; returns -1 after a failure was reported, PROBED when a probe is done.
int negotiate_security(vnc_client *client, int version, const handshake_args &args,
                       after_security *next, result_texts *texts) {
    const bool has_password = args.has_password();
    const security_choice &sec = args.security;
    if (version == 3) {
        uint8_t type_bytes[4];
        if (read_exact(client, type_bytes, 4) != 0)
            return fail(client, "Failed to read RFB 3.3 security type");
        uint32_t type = rfb::be32(type_bytes);
        note_info(client, [&](vnc_server_info &info) {
            info.security_type_count = 1;
            info.security_types[0] = static_cast<uint8_t>(type);
            info.security_type = static_cast<int32_t>(type & 0xFF);
        });
        if (type == rfb::SECURITY_INVALID) return refuse_with_reason(client);
        if (args.chosen()) {
            if (type == vencrypt::SECURITY_TYPE)
                return run_vencrypt(client, version, args, next, texts);
            if (args.probe) return PROBED;
            if (!listed(sec, static_cast<int32_t>(type)))
                return fail(client, "No compatible RFB security type supported by server");
        }
        if ((type & 0xFF) == rfb::SECURITY_VNC_AUTH && !has_password &&
            client->settings.refuse_empty_password)
            return fail(client, "Server requires a password");
        *next = (type & 0xFF) == rfb::SECURITY_VNC_AUTH ? after_security::auth_then_result
                                                        : after_security::client_init;
        return 0;
    }
    uint8_t count = 0;
    if (read_exact(client, &count, 1) != 0)
        return fail(client, "Failed to read security types count");
    if (count == 0) return refuse_with_reason(client);
    uint8_t types[255];
    if (read_exact(client, types, count) != 0) return fail(client, nullptr);
    note_info(client, [&](vnc_server_info &info) {
        info.security_type_count = count;
        std::memcpy(info.security_types, types, count);
    });
    uint8_t chosen = 0;
    if (args.chosen()) {
        bool anonymous_skipped = false;
        if (args.probe)
            chosen = std::memchr(types, vencrypt::SECURITY_TYPE, count) != nullptr
                         ? vencrypt::SECURITY_TYPE
                         : 0;
        else
            chosen = choose_from_list(sec, types, count, &anonymous_skipped);
        if (args.probe && chosen == 0) return PROBED;
        if (chosen == 0 && anonymous_skipped) return fail(client, vencrypt::ANONYMOUS_NOT_ALLOWED);
    } else {
        bool none = false, vnc_auth = false;
        for (int i = 0; i < count; ++i) {
            none |= types[i] == rfb::SECURITY_NONE;
            vnc_auth |= types[i] == rfb::SECURITY_VNC_AUTH;
        }
        if (has_password)
            chosen = vnc_auth ? rfb::SECURITY_VNC_AUTH : (none ? rfb::SECURITY_NONE : 0);
        else
            chosen = none ? rfb::SECURITY_NONE : (vnc_auth ? rfb::SECURITY_VNC_AUTH : 0);
    }
    if (chosen == 0) return fail(client, "No compatible RFB security type supported by server");
    if (chosen == rfb::SECURITY_VNC_AUTH && !has_password && client->settings.refuse_empty_password)
        return fail(client, "Server requires a password");
    note_info(client, [&](vnc_server_info &info) { info.security_type = chosen; });
    if (write_exact(client, &chosen, 1) != 0)
        return fail(client, "Failed to send chosen security type");
    if (chosen == vencrypt::SECURITY_TYPE) return run_vencrypt(client, version, args, next, texts);
    if (chosen == rfb::SECURITY_VNC_AUTH)
        *next = after_security::auth_then_result;
    else
        *next = version == 8 ? after_security::result : after_security::client_init;
    return 0;
}

int authenticate(vnc_client *client, const char *password) {
    uint8_t challenge[rfb::CHALLENGE_LENGTH], response[rfb::CHALLENGE_LENGTH];
    if (read_exact(client, challenge, sizeof challenge) != 0)
        return fail(client, "Failed to read VNC auth challenge");
    vnc_des_encrypt_challenge(challenge, password, response);
    if (write_exact(client, response, sizeof response) != 0)
        return fail(client, "Failed to send VNC auth response");
    return 0;
}

int read_security_result(vnc_client *client, const result_texts &texts) {
    uint8_t result[4];
    if (read_exact(client, result, 4) != 0) return fail(client, "Failed to read SecurityResult");
    if (rfb::be32(result) == 0) return 0;
    uint8_t len_bytes[4];
    if (!texts.read_reason || read_exact(client, len_bytes, 4) != 0)
        return fail(client, texts.failed);
    const uint32_t len = rfb::be32(len_bytes);
    char reason[MAX_REASON + 1] = {};
    if (len == 0 || len > MAX_REASON || read_exact(client, reason, len) != 0)
        return fail(client, texts.failed);
    for (uint32_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(reason[i]) < 0x20) reason[i] = ' ';
    std::string text = std::string(texts.failed) + ": " + reason;
    return fail(client, text.c_str());
}

// The desktop name: up to 127 bytes kept, the rest read whole and dropped. False when the name
// cannot be read to its end (what follows it would be taken for messages) or is implausibly long.
bool read_desktop_name(vnc_client *client, uint32_t length) {
    if (length == 0) return true;
    uint32_t keep = length < VNC_NAME_SIZE - 1 ? length : VNC_NAME_SIZE - 1;
    char name[VNC_NAME_SIZE] = {};
    if (read_exact(client, name, keep) != 0) return false;
    name[keep] = '\0';
    std::memcpy(client->conn.desktop_name, name, sizeof name);
    if (length > MAX_NAME_LENGTH) return false;
    uint8_t scratch[NAME_DISCARD_PIECE];
    for (uint64_t rest = length - keep; rest > 0;) {
        uint64_t piece = rest < NAME_DISCARD_PIECE ? rest : NAME_DISCARD_PIECE;
        if (read_exact(client, scratch, piece) != 0) return false;
        rest -= piece;
    }
    return true;
}

void send_setup(vnc_client *client) {
    uint8_t format[rfb::SET_PIXEL_FORMAT_SIZE];
    rfb::make_set_pixel_format(format);
    write_exact(client, format, sizeof format);
    int32_t list[MAX_CLIENT_ENCODINGS];
    const size_t n =
        client_encodings(client->conn.features_announced, list, client->conn.tight_compress_level,
                         client->conn.tight_jpeg_quality);
    uint8_t encodings[4 + 4 * MAX_CLIENT_ENCODINGS];
    rfb::make_set_encodings(encodings, list, static_cast<uint16_t>(n));
    write_exact(client, encodings, 4 + 4 * n);
}

// The connection and the version exchange; the RFB version both speak, or -1 after a failure.
int open_and_greet(vnc_client *client, const char *host, int port) {
    client->life.connect_deadline =
        steady::now() + std::chrono::milliseconds(client->settings.connect_timeout_ms);
    client->conn.send_limit_ms = client->settings.send_timeout_ms;
    client->conn.send_timed_out = false;
    client->conn.features_announced = client->settings.features.load();
    client->conn.tight_compress_level = client->settings.tight_compress_level.load();
    client->conn.tight_jpeg_quality = client->settings.tight_jpeg_quality.load();
    client->conn.server_features = 0;
    layout_reset(client->layout);
    pointer_forget(client->pointer);
    clipboard_reset(client);
    if (open_connection(client, host, port) != 0) return -1;

    uint8_t greeting[rfb::VERSION_LENGTH];
    vnc_in_stream *in = &client->conn.in;
    client->conn.source.set_fd(client->conn.sock.load());
    in_attach(in, &client->conn.source);
    in->timeout_ms = client->settings.read_timeout_ms;
    in_set_deadline(in, client->life.connect_deadline);
    if (in_read_within(in, greeting, sizeof greeting, client->settings.greeting_timeout_ms) != 0)
        return fail(client, "Failed to read RFB protocol version from server");
    int version = choose_version(greeting);
    note_greeting(client, greeting, version);
    char reply[13];
    std::snprintf(reply, sizeof reply, "RFB 003.%03d\n", version);
    if (write_exact(client, reply, 12) != 0)
        return fail(client, "Failed to send RFB version reply");
    return version;
}

// The settings' copy for this connect; false (reported) when out of memory.
bool take_security(vnc_client *client, security_choice *out) {
    try {
        *out = client->security.snapshot();
        return true;
    } catch (const std::bad_alloc &) {
        set_error(client, "Out of memory");
        client->conn.status = VNC_STATUS_ERROR;
        return false;
    }
}

int probe_steps(vnc_client *client, const char *host, int port) {
    security_choice none;
    const handshake_args args{host, nullptr, none, true};
    const int version = open_and_greet(client, host, port);
    if (version < 0) return -1;
    after_security next = after_security::client_init;
    result_texts texts;
    const int r = negotiate_security(client, version, args, &next, &texts);
    if (r < 0) return -1;
    client_close_socket(client);
    client->conn.status = VNC_STATUS_DISCONNECTED;
    return PROBED;
}

int handshake_steps(vnc_client *client, const char *host, int port, const char *password) {
    security_choice security;
    if (!take_security(client, &security)) return -1;
    const handshake_args args{host, password, security, false};
    const int version = open_and_greet(client, host, port);
    if (version < 0) return -1;
    vnc_in_stream *in = &client->conn.in;
    after_security next = after_security::client_init;
    result_texts texts;
    if (negotiate_security(client, version, args, &next, &texts) != 0) return -1;
    if (next == after_security::auth_then_result && authenticate(client, password) != 0) return -1;
    if (next != after_security::client_init && read_security_result(client, texts) != 0) return -1;

    const uint8_t shared = 1;
    if (write_exact(client, &shared, 1) != 0) return fail(client, "Failed to send ClientInit");
    uint8_t init[rfb::SERVER_INIT_LENGTH];
    if (read_exact(client, init, sizeof init) != 0)
        return fail(client, "Failed to read ServerInit header");
    note_server_init(client, init);
    uint16_t w = rfb::be16(init), h = rfb::be16(init + 2);
    if (w == 0 || h == 0) return fail(client, "Server reported a zero-size framebuffer");
    if (!read_desktop_name(client, rfb::be32(init + 20)))
        return fail(client, "Failed to read desktop name");
    note_info(client, [&](vnc_server_info &info) {
        if (rfb::be32(init + 20) != 0)
            std::memcpy(info.desktop_name, client->conn.desktop_name, sizeof info.desktop_name);
    });
    char text[96];
    if (!desktop_size_allowed(w, h, client->settings.max_framebuffer_pixels.load(), text,
                              sizeof text))
        return fail(client, text);
    bool allocated;
    {
        std::lock_guard<std::mutex> guard(client->screen.lock);
        allocated = screen_resize(client->screen, w, h);
    }
    if (!allocated) return fail(client, "Out of memory allocating framebuffer");
    send_setup(client);
    if (cancelled(client) || past_deadline(client)) return fail(client, nullptr);

    in_clear_deadline(in);
    client->decoders.reset();
    client->conn.updates_done = 0;
    client->conn.last_update_end_of_start = 0;
    client->conn.owed_requests = 0;
    client->conn.worker_idle = false;
    return 0;
}

}  // namespace

// Out of memory anywhere in a handshake fails it like any other failure: no exception reaches
// the caller, and the socket is closed.
int run_probe(vnc_client *client, const char *host, int port) {
    try {
        return probe_steps(client, host, port);
    } catch (const std::bad_alloc &) {
        return fail(client, "Out of memory");
    }
}

int run_handshake(vnc_client *client, const char *host, int port, const char *password) {
    try {
        return handshake_steps(client, host, port, password);
    } catch (const std::bad_alloc &) {
        return fail(client, "Out of memory");
    }
}
