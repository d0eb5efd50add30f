/*
 * Builds JSON text and decides what a command prints. Commands report through the one object that
 * report() returns: note and data either print at once or, with JSON output, stay silent or
 * collect into result. At the end finish_ok or finish_failed joins the status with the collected
 * members into a single line. The options therefore have to be set before the first note or data
 * call.
 */
#include "output.h"

#include <cmath>
#include <cstdio>

namespace tool {

std::string json_string(std::string_view utf8) {
    std::string out = "\"";
    for (char ch : utf8) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            // Bytes from 0x80 up pass unchanged, so the input has to be valid UTF-8 already.
            out += ch;
        }
    }
    return out + "\"";
}

void json_object::key(std::string_view k) {
    // An empty body marks the first member, which takes no comma. Keys are not compared: adding
    // one twice writes it twice.
    if (!body_.empty()) body_ += ',';
    body_ += json_string(k);
    body_ += ':';
}

json_object &json_object::add(std::string_view k, std::string_view text) {
    key(k);
    body_ += json_string(text);
    return *this;
}

json_object &json_object::add(std::string_view k, long long number) {
    key(k);
    body_ += std::to_string(number);
    return *this;
}

json_object &json_object::add(std::string_view k, double number) {
    key(k);
    char buf[32];
    // JSON has no notation for infinity or NaN, so these become 0.000; 1.23456 becomes 1.235.
    std::snprintf(buf, sizeof buf, "%.3f", std::isfinite(number) ? number : 0.0);
    body_ += buf;
    return *this;
}

json_object &json_object::add(std::string_view k, bool flag) {
    key(k);
    body_ += flag ? "true" : "false";
    return *this;
}

json_object &json_object::add_raw(std::string_view k, std::string_view json) {
    key(k);
    // Inserted unquoted and unchecked: the caller has to pass one complete JSON value.
    body_ += json;
    return *this;
}

void reporter::note(const std::string &line) const {
    if (options.json || options.quiet) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void reporter::data(std::string_view key, const std::string &text) {
    if (options.json) {
        result.add(key, text);
        return;
    }
    // Written by length and without an added line end, so NUL bytes survive; quiet does not
    // suppress it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void reporter::finish_ok(std::string_view command) const {
    if (!options.json) return;
    json_object o;
    o.add("ok", true).add("command", command);
    std::string line = o.str();
    // Joins two objects by dropping the inner braces: {"ok":true} and {"x":5} become
    // {"ok":true,"x":5}.
    if (!result.empty()) line = line.substr(0, line.size() - 1) + "," + result.str().substr(1);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void reporter::finish_failed(std::string_view command, int code, const std::string &message) const {
    if (!options.json) return;
    json_object o;
    o.add("ok", false).add("command", command).add("exit", code).add("error", message);
    std::string line = o.str();
    // Whatever was collected before the failure is still printed after the error.
    if (!result.empty()) line = line.substr(0, line.size() - 1) + "," + result.str().substr(1);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

reporter &report() {
    static reporter r;
    return r;
}

}  // namespace tool
