// What a command prints: lines for people, or with --json one line of JSON at the end; --quiet
// keeps only the data a command exists to produce (clipboard text, info).
#ifndef VNCDRIVE_TOOL_OUTPUT_H
#define VNCDRIVE_TOOL_OUTPUT_H

#include <string>
#include <string_view>

namespace tool {

// The members of one JSON object, built in order.
class json_object {
   public:
    json_object &add(std::string_view key, std::string_view text);
    json_object &add(std::string_view key, const char *text) {
        return add(key, std::string_view(text));
    }
    json_object &add(std::string_view key, long long number);
    json_object &add(std::string_view key, int number) {
        return add(key, static_cast<long long>(number));
    }
    json_object &add(std::string_view key, double number);
    json_object &add(std::string_view key, bool flag);
    json_object &add_raw(std::string_view key, std::string_view json);
    std::string str() const { return "{" + body_ + "}"; }
    bool empty() const { return body_.empty(); }

   private:
    void key(std::string_view k);
    std::string body_;
};

std::string json_string(std::string_view utf8);

struct output_options {
    bool json = false;
    bool quiet = false;
};

// The process's one reporter, set up by main from the command's options.
class reporter {
   public:
    output_options options;
    json_object result;  // what --json prints after "ok"

    // A line for people on standard output: not with --json or --quiet.
    void note(const std::string &line) const;
    // A command's product (clipboard text): printed as it is unless --json, where it goes into
    // the result under key.
    void data(std::string_view key, const std::string &text);
    // The final JSON line for success or failure (with --json only).
    void finish_ok(std::string_view command) const;
    void finish_failed(std::string_view command, int code, const std::string &message) const;
};

reporter &report();

}  // namespace tool

#endif
