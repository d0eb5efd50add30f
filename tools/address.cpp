/*
 * Splits an address into host and suffix, then turns the suffix into a port. The first character
 * picks the bracketed or the plain branch in parse_address; both end with a suffix that is empty
 * or starts with ':', which parse_suffix relies on when it drops that character. out.host is
 * written last, on success only, while port and display may already have changed when false is
 * returned. format_address writes back a form that parses to the same host and port, but loses the
 * display.
 */
#include "address.h"

#include <arpa/inet.h>

#include <charconv>

#include "text.h"

namespace tool {
namespace {

constexpr int MAX_PORT = 65535;

// At most 5 digits means at most 99999, so the int cannot overflow. The digit check is needed
// because from_chars accepts a minus sign. value may be written even when it exceeds max.
bool parse_decimal(std::string_view digits, int max, int &value) {
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && value <= max;
}

// suffix is what follows the host: "", ":DISPLAY" or "::PORT".
bool parse_suffix(std::string_view suffix, int &port, int &display_out, std::string &error) {
    if (suffix.empty()) {
        port = VNC_BASE_PORT;
        return true;
    }
    if (suffix.substr(0, 2) == "::") {
        std::string_view digits = suffix.substr(2);
        if (!parse_decimal(digits, MAX_PORT, port) || port == 0) {
            error = "invalid port '" + std::string(digits) + "' (expected 1 to 65535)";
            return false;
        }
        return true;
    }
    std::string_view digits = suffix.substr(1);
    int display = 0;
    // The highest display is 65535 - 5900 = 59635, which keeps the sum below a valid port; ":1"
    // gives 5901.
    if (!parse_decimal(digits, MAX_PORT - VNC_BASE_PORT, display)) {
        error = "invalid display number '" + std::string(digits) + "' (expected 0 to " +
                std::to_string(MAX_PORT - VNC_BASE_PORT) + "; use HOST::PORT for a port)";
        return false;
    }
    port = VNC_BASE_PORT + display;
    display_out = display;
    return true;
}

}  // namespace

bool parse_address(std::string_view text, server_address &out, std::string &error) {
    const std::string in_quotes = quoted(text);
    if (text.empty()) {
        error = "empty server address";
        return false;
    }
    std::string_view host;
    std::string_view suffix;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
            error = "missing ']' in address " + in_quotes;
            return false;
        }
        host = text.substr(1, close - 1);
        suffix = text.substr(close + 1);
        // A zone such as %eth0 after a link-local address is for getaddrinfo, not inet_pton.
        std::string literal(host.substr(0, host.find('%')));
        in6_addr ignored{};
        if (inet_pton(AF_INET6, literal.c_str(), &ignored) != 1) {
            error = quoted(host) + " in brackets is not an IPv6 address";
            return false;
        }
        if (!suffix.empty() && suffix.front() != ':') {
            error = "unexpected text after ']' in address " + in_quotes;
            return false;
        }
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        suffix = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        // A colon after the display or port can only come from an IPv6 literal without brackets.
        size_t rest = suffix.substr(0, 2) == "::" ? 2 : 1;
        // For "fe80::1:2" the suffix is "::1:2", and the search from 2 finds the third colon.
        if (!suffix.empty() && suffix.find(':', rest) != std::string_view::npos) {
            error = "address " + in_quotes +
                    " has too many ':'; write IPv6 addresses in brackets, " +
                    "such as [::1] or [::1]::5900";
            return false;
        }
        // "::1" without brackets ends here: its suffix passes the colon check, but nothing stands
        // before it.
        if (host.empty()) {
            error = "missing host name in address " + in_quotes +
                    " (an IPv6 address goes in brackets: [::1])";
            return false;
        }
    }
    // parse_suffix sets the display only for ":DISPLAY", so a value left from an earlier use of
    // out must go first.
    out.display = -1;
    if (!parse_suffix(suffix, out.port, out.display, error)) return false;
    out.host = std::string(host);
    return true;
}

std::string format_address(const server_address &address) {
    bool ipv6 = address.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + address.host + "]" : address.host;
    return host + "::" + std::to_string(address.port);
}

}  // namespace tool
