// What every subcommand shares: exit codes, failures, option parsing and number arguments.
#ifndef VNCDRIVE_TOOL_CLI_H
#define VNCDRIVE_TOOL_CLI_H

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// One option a subcommand accepts; options without a value are flags.
struct option_spec {
    std::string_view name;  // with its dashes, "--timeout"
    bool takes_value;
};

struct parsed_args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;
    bool help = false;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    std::optional<std::string> value(std::string_view name) const;
};

// Accepts "--name value", "--name=value", flags, "-h"/"--help" and "--" before positional
// arguments that start with a dash. Throws a usage failure for anything else.
parsed_args parse_args(const std::vector<std::string> &args, const std::vector<option_spec> &specs,
                       std::string_view command);

// Throws a usage failure unless the number of positional arguments is within [min, max].
void expect_positional(const parsed_args &args, size_t min, size_t max, std::string_view command);

// Decimal integers and seconds (such as "2" or "0.5"), checked against a range; what names the
// argument in the message.
int parse_int(std::string_view text, int min, int max, std::string_view what);
double parse_seconds(std::string_view text, double min, double max, std::string_view what);

}  // namespace tool

#endif
