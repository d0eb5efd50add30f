// The security types, credentials and TLS options of the next connect.
#include <cstring>

#include "auth/vencrypt.h"
#include "client/client.h"

namespace {

// Checks and stores what a handle's next connect will ask for. The setters test their arguments
// before taking the settings' lock, so a refused value leaves the earlier settings in place. What
// they store goes into security.choice, which a handshake copies whole under the same lock, so it
// never sees a half-written list or name.
bool valid_type(int32_t t) {
    return t == rfb::SECURITY_NONE || t == rfb::SECURITY_VNC_AUTH ||
           vencrypt::is_tls_subtype(static_cast<uint32_t>(t));
}

// Null fits because it stands for a text that is not given. The length leaves out the NUL, and
// exactly MAX_PLAIN_TEXT bytes still pass.
bool text_fits(const char *text) {
    return text == nullptr || std::strlen(text) <= vencrypt::MAX_PLAIN_TEXT;
}

}  // namespace

extern "C" {

// The caller's order is kept as the order of preference. A count of 0, for which types may be
// null, goes back to the default choice.
int32_t vnc_set_security_types(vnc_client *client, const int32_t *types, int count) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (count < 0 || count > VNC_MAX_SECURITY_TYPES || (count > 0 && types == nullptr)) {
        set_error(client, "Invalid security types");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        bool repeated = false;
        // Compares with the entries before this one only; a full list of 16 costs at most 120
        // comparisons.
        for (int j = 0; j < i; ++j) repeated |= types[j] == types[i];
        if (!valid_type(types[i]) || repeated) {
            set_error(client, "Invalid security types");
            return -1;
        }
    }
    std::lock_guard<std::mutex> guard(client->security.lock);
    // Entries past count keep their old values, so a reader must stop at count.
    client->security.choice.count = count;
    for (int i = 0; i < count; ++i) client->security.choice.types[i] = types[i];
    return 0;
}

// Returns how many types are stored, not how many were copied: with 5 stored and size 3, three are
// written and 5 is returned. Size 0 with null types just asks for the count.
int32_t vnc_get_security_types(const vnc_client *client, int32_t *types, int size) {
    if (client == nullptr || size < 0 || (size > 0 && types == nullptr)) {
        set_error(nullptr, "Invalid security types");
        return -1;
    }
    auto *c = const_cast<vnc_client *>(client);  // only the settings' lock is taken
    std::lock_guard<std::mutex> guard(c->security.lock);
    const int n = c->security.choice.count;
    for (int i = 0; i < n && i < size; ++i) types[i] = c->security.choice.types[i];
    return n;
}

int32_t vnc_set_credentials(vnc_client *client, const char *user, const char *password) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (!text_fits(user) || !text_fits(password)) {
        set_error(client, "Invalid credentials");
        return -1;
    }
    std::lock_guard<std::mutex> guard(client->security.lock);
    security_choice &c = client->security.choice;
    // When either copy fails both are wiped, so a new user name is never left paired with an older
    // password.
    if (!c.user.assign(user, user ? std::strlen(user) : 0) ||
        !c.password.assign(password, password ? std::strlen(password) : 0)) {
        c.user.wipe();
        c.password.wipe();
        set_error(client, "Out of memory");
        return -1;
    }
    return 0;
}

int32_t vnc_set_tls_options(vnc_client *client, const char *ca_file, const char *server_name,
                            int allow_anonymous) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    // The string assignments can throw, and an exception must not cross the C interface. The guard
    // lives inside the try, so the lock is free again before the error is set.
    try {
        std::lock_guard<std::mutex> guard(client->security.lock);
        security_choice &c = client->security.choice;
        c.ca_file = ca_file != nullptr ? ca_file : "";
        c.server_name = server_name != nullptr ? server_name : "";
        c.allow_anonymous = allow_anonymous != 0;
    } catch (const std::bad_alloc &) {
        set_error(client, "Out of memory");
        return -1;
    }
    return 0;
}

}  // extern "C"
