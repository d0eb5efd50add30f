// Failure texts: each handle's own, and the process-wide text of vnc_last_error.
#include <cstdio>
#include <cstring>

#include "client/client.h"

namespace {

// Keeps failure texts at two levels, one buffer in each handle and one for the process, each
// behind its own lock. A report through set_error reaches both, while a server's refusal reason
// stays in the handle's. Readers copy a text out under its lock into thread-local storage, so the
// pointer they return does not point into shared memory.
char s_global_error[VNC_ERROR_SIZE];
std::mutex s_global_error_lock;

// Cuts longer text to 511 characters plus the terminator. The "%s" matters because a server's
// reason may hold percent signs.
void copy_text(char *dst, const char *text) {
    std::snprintf(dst, VNC_ERROR_SIZE, "%s", text);
}

}  // namespace

void set_error(vnc_client *client, const char *text) {
    if (text == nullptr) text = "";
    // Takes and releases the handle's lock before the global one is taken, so the two are not
    // nested.
    if (client != nullptr) set_client_error_only(client, text);
    std::lock_guard<std::mutex> guard(s_global_error_lock);
    copy_text(s_global_error, text);
}

void set_client_error_only(vnc_client *client, const char *text) {
    std::lock_guard<std::mutex> guard(client->errors.lock);
    copy_text(client->errors.text, text);
}

void clear_client_error(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->errors.lock);
    client->errors.text[0] = '\0';
}

bool client_error_empty(vnc_client *client) {
    std::lock_guard<std::mutex> guard(client->errors.lock);
    return client->errors.text[0] == '\0';
}

extern "C" {

const char *vnc_last_error(void) {
    // A per-thread snapshot: another thread's later report never rewrites text being read.
    thread_local char snapshot[VNC_ERROR_SIZE];
    std::lock_guard<std::mutex> guard(s_global_error_lock);
    std::memcpy(snapshot, s_global_error, sizeof snapshot);
    return snapshot;
}

const char *vnc_client_error(const vnc_client *client) {
    // One buffer per thread, not per handle: asking about a second client overwrites the text
    // returned for the first.
    thread_local char snapshot[VNC_ERROR_SIZE];
    snapshot[0] = '\0';
    if (client == nullptr) return snapshot;
    auto *c = const_cast<vnc_client *>(client);  // only the error lock is taken
    std::lock_guard<std::mutex> guard(c->errors.lock);
    std::memcpy(snapshot, c->errors.text, sizeof snapshot);
    return snapshot;
}

int32_t vnc_client_os_error(const vnc_client *client) {
    return client == nullptr ? 0 : client->errors.os_error.load();
}

int32_t vnc_get_server_info(const vnc_client *client, vnc_server_info *info) {
    if (client == nullptr || info == nullptr || info->size < 4) return -1;
    auto *c = const_cast<vnc_client *>(client);  // only the error lock is taken
    std::lock_guard<std::mutex> guard(c->errors.lock);
    // note_greeting makes the first character non-empty, so an empty one means no greeting was
    // recorded.
    if (c->errors.server_info.greeting[0] == '\0') return -1;
    const size_t n = static_cast<size_t>(info->size) < sizeof *info
                         ? static_cast<size_t>(info->size)
                         : sizeof *info;
    // The copy overwrites size with the library's own; a caller that passed 64 gets the first 64
    // bytes and still reads 64.
    const int32_t caller_size = info->size;
    std::memcpy(info, &c->errors.server_info, n);
    info->size = caller_size;
    return 0;
}

}  // extern "C"
