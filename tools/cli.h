// What every subcommand shares: exit codes, failures and the checks of number arguments.
#ifndef VNCDRIVE_TOOL_CLI_H
#define VNCDRIVE_TOOL_CLI_H

#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

enum exit_code : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,   // the server refused, the connection failed, a file could not be written
    EXIT_USAGE = 2,    // bad arguments or a malformed address
    EXIT_TIMEOUT = 3,  // a wait ran out of time
};

// Thrown by the commands and printed by main as "vncdrive: <message>".
struct failure : std::runtime_error {
    failure(exit_code code, const std::string &message) : std::runtime_error(message), code(code) {}
    exit_code code;
};

inline failure usage_error(const std::string &message) {
    return failure(EXIT_USAGE, message);
}

// Decimal integers and seconds (such as "2" or "0.5"), checked against a range; what names the
// argument in the message.
int parse_int(std::string_view text, int min, int max, std::string_view what);
double parse_seconds(std::string_view text, double min, double max, std::string_view what);

struct region {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// "X,Y,W,H" with W and H at least 1.
region parse_region(const std::string &text);
std::string region_text(const region &r);

// "1.5 s"
std::string seconds_text(double s);

}  // namespace tool

#endif
