// Where a password comes from. Never the command line, where ps would show it: a file, the
// environment variable VNC_PASSWORD, or a prompt on the terminal.
#ifndef VNCDRIVE_TOOL_PASSWORD_H
#define VNCDRIVE_TOOL_PASSWORD_H

#include <optional>
#include <string>

namespace tool {

// The first line of the file, without its line end. Throws a failure when it cannot be read.
std::string read_password_file(const std::string &path);

// From the file when one is given, else from VNC_PASSWORD when it is set, else nothing.
std::optional<std::string> password_from_file_or_env(const std::optional<std::string> &path);

// Asks on the terminal without echo when standard input is a terminal; nothing otherwise.
std::optional<std::string> ask_password(const std::string &prompt);

}  // namespace tool

#endif
