// Where a password comes from. Never the command line, where ps would show it: a file (a plain
// first line, or the 8 obfuscated bytes that vncpasswd -f writes), the environment variable
// VNC_PASSWORD, or a prompt on the terminal.
#ifndef VNCDRIVE_TOOL_PASSWORD_H
#define VNCDRIVE_TOOL_PASSWORD_H

#include <optional>
#include <string>
#include <string_view>

namespace tool {

// The password in a file's bytes: an obfuscated file (8 or 16 bytes, not a line of text) is
// decoded; anything else is a plain password on the first line.
std::string password_from_file_bytes(std::string_view bytes);

// The obfuscated form of a password (its first 8 bytes, NUL-padded), as vncpasswd -f writes it.
std::string obfuscate_password(std::string_view password);

// The password of the file at path. Throws a failure when it cannot be read.
std::string read_password_file(const std::string &path);

// From the file when one is given, else from VNC_PASSWORD when it is set, else nothing.
std::optional<std::string> password_from_file_or_env(const std::optional<std::string> &path);

// Asks on the terminal without echo when standard input is a terminal; nothing otherwise.
std::optional<std::string> ask_password(const std::string &prompt);

// VNC Authentication keys DES with the first 8 bytes only: says so on standard error.
void warn_if_truncated(const std::string &password);

}  // namespace tool

#endif
