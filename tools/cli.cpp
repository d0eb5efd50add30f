#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tool {

std::optional<std::string> parsed_args::value(std::string_view name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

parsed_args parse_args(const std::vector<std::string> &args, const std::vector<option_spec> &specs,
                       std::string_view command) {
    const std::string see = " (see: vncdrive " + std::string(command) + " --help)";
    parsed_args out;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
            out.positional.push_back(arg);  // "-" and negative numbers are positional too
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto option = std::find_if(specs.begin(), specs.end(),
                                   [&](const option_spec &s) { return s.name == name; });
        if (option == specs.end()) throw usage_error("unknown option " + name + see);
        if (!option->takes_value) {
            if (inline_value) throw usage_error("option " + name + " takes no value" + see);
            out.options[name] = "";
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) throw usage_error("option " + name + " needs a value" + see);
            inline_value = args[++i];
        }
        out.options[name] = *inline_value;
    }
    return out;
}

void expect_positional(const parsed_args &args, size_t min, size_t max, std::string_view command) {
    const std::string see = " (see: vncdrive " + std::string(command) + " --help)";
    if (args.positional.size() < min) throw usage_error("missing arguments" + see);
    if (args.positional.size() > max)
        throw usage_error("unexpected argument '" + args.positional[max] + "'" + see);
}

int parse_int(std::string_view text, int min, int max, std::string_view what) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        throw usage_error("invalid " + std::string(what) + " '" + std::string(text) +
                          "' (expected a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ")");
    }
    return value;
}

double parse_seconds(std::string_view text, double min, double max, std::string_view what) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < min || value > max) {
        throw usage_error("invalid " + std::string(what) + " '" + std::string(text) +
                          "' (expected seconds from " + std::to_string(static_cast<int>(min)) +
                          " to " + std::to_string(static_cast<int>(max)) + ")");
    }
    return value;
}

}  // namespace tool
