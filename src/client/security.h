// The security a handle's next connect asks for (vnc_set_security_types, vnc_set_credentials,
// vnc_set_tls_options), and the snapshot a handshake works from.
#ifndef VNCDRIVE_CLIENT_SECURITY_H
#define VNCDRIVE_CLIENT_SECURITY_H

#include <cstdint>
#include <mutex>
#include <string>

#include "auth/secret.h"

constexpr int VNC_MAX_SECURITY_TYPES = 16;

struct security_choice {
    // In order of preference; none: the default choice of None or VNC Authentication.
    int32_t types[VNC_MAX_SECURITY_TYPES] = {};
    int count = 0;
    secret user;
    secret password;  // not set: vnc_connect's password
    std::string ca_file;
    std::string server_name;  // empty: vnc_connect's host
    bool allow_anonymous = false;
};

struct security_settings {
    std::mutex lock;  // a leaf lock
    security_choice choice;

    security_choice snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return choice;
    }
};

#endif
