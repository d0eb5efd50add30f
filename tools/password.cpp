#include "password.h"

#include <fcntl.h>
#include <nettle/des.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cli.h"
#include "output.h"

namespace tool {
namespace {

constexpr size_t VNC_PASSWORD_BYTES = 8;

// The fixed DES key under which VNC stores passwords. In the VNC Authentication bit order (the
// lowest bit of each byte first) it reads 23, 82, 107, 6, 35, 78, 88, 7; these are the same bytes
// with their bits reversed, as an ordinary DES takes its key.
constexpr uint8_t STORED_PASSWORD_KEY[DES_KEY_SIZE] = {0xE8, 0x4A, 0xD6, 0x60,
                                                       0xC4, 0x72, 0x1A, 0xE0};

void strip_line_end(std::string &line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Printable ASCII, as the passwords that vncpasswd stores are, followed by NUL padding only.
bool is_padded_password(const uint8_t *bytes, size_t n) {
    size_t i = 0;
    while (i < n && bytes[i] >= 0x20 && bytes[i] < 0x7F) ++i;
    if (i == 0) return false;
    for (; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Valid UTF-8 without control characters: what a plain password line could be.
bool is_text(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        size_t n = b < 0x80             ? 1
                   : (b & 0xE0) == 0xC0 ? 2
                   : (b & 0xF0) == 0xE0 ? 3
                   : (b & 0xF8) == 0xF0 ? 4
                                        : 0;
        if (n == 0 || i + n > bytes.size() ||
            (n == 1 && (b < 0x20 || b == 0x7F) && b != '\t' && b != '\r' && b != '\n'))
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string obfuscate_password(std::string_view password) {
    uint8_t plain[VNC_PASSWORD_BYTES] = {};
    std::memcpy(plain, password.data(), std::min(password.size(), VNC_PASSWORD_BYTES));
    des_ctx ctx;
    des_set_key(&ctx, STORED_PASSWORD_KEY);
    uint8_t out[VNC_PASSWORD_BYTES];
    des_encrypt(&ctx, VNC_PASSWORD_BYTES, out, plain);
    return std::string(reinterpret_cast<const char *>(out), VNC_PASSWORD_BYTES);
}

std::string password_from_file_bytes(std::string_view bytes) {
    // vncpasswd -f writes 8 bytes (16 with a view-only password after them) and no line end. Such
    // a file is taken as obfuscated unless it reads as text whose decoding is no password.
    if (bytes.size() == VNC_PASSWORD_BYTES || bytes.size() == 2 * VNC_PASSWORD_BYTES) {
        des_ctx ctx;
        des_set_key(&ctx, STORED_PASSWORD_KEY);
        uint8_t plain[VNC_PASSWORD_BYTES];
        des_decrypt(&ctx, VNC_PASSWORD_BYTES, plain,
                    reinterpret_cast<const uint8_t *>(bytes.data()));
        if (!is_text(bytes) || is_padded_password(plain, VNC_PASSWORD_BYTES)) {
            std::string password(reinterpret_cast<const char *>(plain), VNC_PASSWORD_BYTES);
            return password.substr(0, password.find('\0'));
        }
    }
    std::string line(bytes.substr(0, bytes.find('\n')));
    strip_line_end(line);
    return line;
}

std::string read_password_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw failure(EXIT_FAILED,
                      "cannot read password file " + path + ": " + std::strerror(errno));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return password_from_file_bytes(bytes);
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

void warn_if_truncated(const std::string &password) {
    if (password.size() <= VNC_PASSWORD_BYTES || report().options.quiet) return;
    std::fprintf(stderr,
                 "vncdrive: warning: the password has %zu bytes; VNC Authentication uses only "
                 "the first 8\n",
                 password.size());
}

}  // namespace tool
