// Server addresses as VNC users write them: HOST, HOST:DISPLAY, HOST::PORT, and [IPV6] with either
// suffix.
#ifndef VNCDRIVE_TOOL_ADDRESS_H
#define VNCDRIVE_TOOL_ADDRESS_H

#include <string>
#include <string_view>

namespace tool {

constexpr int VNC_BASE_PORT = 5900;

struct server_address {
    std::string host;  // without brackets, as getaddrinfo takes it
    int port = VNC_BASE_PORT;
    int display = -1;  // the DISPLAY of a HOST:DISPLAY address, else -1
};

// Fills out and returns true, or returns false with a message for the user in error.
bool parse_address(std::string_view text, server_address &out, std::string &error);

// The address in the HOST::PORT form, with brackets around an IPv6 literal.
std::string format_address(const server_address &address);

}  // namespace tool

#endif
