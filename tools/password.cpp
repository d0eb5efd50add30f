#include "password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli.h"

namespace tool {
namespace {

void strip_line_end(std::string &line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

std::string read_password_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw failure(EXIT_FAILED,
                      "cannot read password file " + path + ": " + std::strerror(errno));
    }
    std::string line;
    std::getline(in, line);
    strip_line_end(line);
    return line;
}

std::optional<std::string> password_from_file_or_env(const std::optional<std::string> &path) {
    if (path) return read_password_file(*path);
    if (const char *env = std::getenv("VNC_PASSWORD")) return std::string(env);
    return std::nullopt;
}

std::optional<std::string> ask_password(const std::string &prompt) {
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    termios saved{};
    bool restore = tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    while (read(tty, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (restore) tcsetattr(tty, TCSAFLUSH, &saved);
    close(tty);
    strip_line_end(line);
    return line;
}

}  // namespace tool
