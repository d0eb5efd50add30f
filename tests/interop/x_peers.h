// Real VNC servers on a private X display, started on loopback for one test and ended by PID:
// Xvnc (its own X server) or x11vnc serving an Xvfb display. Also the X clients that put known
// pixels on that display and read them back.
#ifndef VNCDRIVE_INTEROP_X_PEERS_H
#define VNCDRIVE_INTEROP_X_PEERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "screen_image.h"
#include "test_util.h"

namespace interop {

inline bool loopback_port_accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

struct PeerConfig {
    int width = 320;
    int height = 240;
    std::string password;         // empty: security type None
    std::string rfb_version;      // x11vnc only: "3.3", "3.7" or "3.8"; empty for its default
    bool offer_none_too = false;  // Xvnc only: with a password, offer None as well
    // Xvnc only: the security options in place of the default ones (VeNCrypt sub-types,
    // certificate and key); -PasswordFile follows them when there is a password.
    std::vector<std::string> security_args;
};

inline PeerConfig peer_config(const std::string &password, const std::string &rfb_version = "") {
    PeerConfig cfg;
    cfg.password = password;
    cfg.rfb_version = rfb_version;
    return cfg;
}

enum class ServerKind { Xvnc, X11vnc };

inline const char *server_name(ServerKind kind) {
    return kind == ServerKind::Xvnc ? "Xvnc" : "x11vnc";
}

// "" when the server of that kind and the X tools every test uses are installed.
inline std::string missing_server(ServerKind kind) {
    std::string tools = missing_programs({{"xwd", "x11-apps"}, {"xsetroot", "x11-xserver-utils"}});
    std::string server = kind == ServerKind::Xvnc
                             ? missing_programs({{"Xvnc", "tigervnc-standalone-server"},
                                                 {"vncpasswd", "tigervnc-tools"}})
                             : missing_programs({{"x11vnc", "x11vnc"}, {"Xvfb", "xvfb"}});
    return server + (server.empty() || tools.empty() ? "" : "; ") + tools;
}

#define INTEROP_REQUIRE_SERVER(kind)                                     \
    do {                                                                 \
        std::string interop_missing_ = ::interop::missing_server(kind);  \
        if (!interop_missing_.empty()) GTEST_SKIP() << interop_missing_; \
    } while (0)

// One X display with a VNC server on it. Every process it started ends with it, X clients first.
class XPeer {
   public:
    XPeer() = default;
    XPeer(const XPeer &) = delete;
    XPeer &operator=(const XPeer &) = delete;
    ~XPeer() { clients_.clear(); }

    int port() const { return port_; }
    int display() const { return display_; }
    const std::string &error() const { return error_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

    bool start_server(ServerKind kind, const PeerConfig &cfg) {
        return kind == ServerKind::Xvnc ? start_xvnc(cfg) : start_x11vnc(cfg);
    }

    // Xvnc with -localhost on a free port. False (see error()) when it did not come up.
    bool start_xvnc(const PeerConfig &cfg) {
        if (!dir_.ok()) return fail("no temporary directory");
        std::vector<std::string> security = {"-SecurityTypes", "None"};
        if (!cfg.password.empty()) {
            write_file(file("password.txt"), cfg.password + "\n");
            SpawnOptions o;
            o.stdin_path = file("password.txt");
            o.output_path = file("passwd");
            o.error_path = file("vncpasswd.log");
            if (run_command({"vncpasswd", "-f"}, o) != 0)
                return fail("vncpasswd -f failed: " + tail_of(file("vncpasswd.log")));
            security = {"-SecurityTypes", cfg.offer_none_too ? "VncAuth,None" : "VncAuth",
                        "-PasswordFile", file("passwd")};
        }
        if (!cfg.security_args.empty()) {
            security = cfg.security_args;
            if (!cfg.password.empty())
                security.insert(security.end(), {"-PasswordFile", file("passwd")});
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            int port = vt::free_loopback_port();
            std::vector<std::string> argv = {
                "Xvnc",      "-localhost",
                "-rfbport",  std::to_string(port),
                "-nolisten", "tcp",
                "-geometry", std::to_string(cfg.width) + "x" + std::to_string(cfg.height),
                "-depth",    "24",
                "-desktop",  "vncdrive-interop"};
            argv.insert(argv.end(), security.begin(), security.end());
            if (!start_x_server(argv)) continue;  // most likely the port was taken meanwhile
            auto deadline = deadline_in(5000);
            while (!loopback_port_accepts(port) && ms_left(deadline) > 0) sleep_ms(10);
            if (!loopback_port_accepts(port))
                return fail("Xvnc does not listen: " + tail_of(log()));
            port_ = port;
            return true;
        }
        return fail("Xvnc did not start: " + tail_of(log()));
    }

    // Xvfb, then x11vnc on it with -localhost on a free port.
    bool start_x11vnc(const PeerConfig &cfg) {
        if (!dir_.ok()) return fail("no temporary directory");
        std::string screen = std::to_string(cfg.width) + "x" + std::to_string(cfg.height) + "x24";
        if (!start_x_server({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp"}))
            return fail("Xvfb did not start: " + tail_of(log()));
        std::vector<std::string> auth = {"-nopw"};
        if (!cfg.password.empty()) {
            write_file(file("password.txt"), cfg.password + "\n");
            auth = {"-passwdfile", file("password.txt")};
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            int port = vt::free_loopback_port();
            std::string out = file("x11vnc-" + std::to_string(attempt) + ".log");
            std::vector<std::string> argv = {
                "x11vnc", "-display", ":" + std::to_string(display_), "-localhost", "-noipv6",
                "-rfbport", std::to_string(port), "-forever", "-shared", "-norc", "-nolookup",
                // No cursor drawn into the picture, so that it equals the display's own pixels.
                "-nocursor"};
            if (!cfg.rfb_version.empty()) argv.insert(argv.end(), {"-rfbversion", cfg.rfb_version});
            argv.insert(argv.end(), auth.begin(), auth.end());
            SpawnOptions o;
            o.output_path = out;
            vnc_server_ = ChildProcess::spawn(argv, o);
            if (!vnc_server_) return fail("x11vnc cannot be started");
            auto deadline = deadline_in(15000);
            while (vnc_server_->running() && ms_left(deadline) > 0 &&
                   read_file(out).find("PORT=" + std::to_string(port)) == std::string::npos)
                sleep_ms(20);
            if (vnc_server_->running() && loopback_port_accepts(port)) {
                port_ = port;
                return true;
            }
            error_ = "x11vnc did not start: " + tail_of(out);
            vnc_server_.reset();
        }
        return false;
    }

    // Runs an X client on this display to its end; its exit code, or -1 when it had to be ended.
    int run(const std::vector<std::string> &argv, int timeout_ms = 10000,
            const std::string &output_path = "", const std::string &stdin_path = "") {
        SpawnOptions o = x_env();
        if (!output_path.empty()) o.output_path = output_path;
        o.stdin_path = stdin_path;
        return run_command(argv, o, timeout_ms);
    }

    // Starts an X client that keeps running; it is ended with the display. Null on failure.
    ChildProcess *start(const std::vector<std::string> &argv, const std::string &output_path = "",
                        const std::string &stdin_path = "") {
        SpawnOptions o = x_env();
        if (!output_path.empty()) o.output_path = output_path;
        o.stdin_path = stdin_path;
        ChildPtr c = ChildProcess::spawn(argv, o);
        if (!c) return nullptr;
        clients_.push_back(std::move(c));
        return clients_.back().get();
    }

    // The display's own pixels (`xwd -root`), or an empty Image.
    Image capture() {
        std::string path = file("root.xwd");
        if (run({"xwd", "-root", "-silent", "-out", path}) != 0) return {};
        return parse_xwd(read_file(path));
    }

    // Paints the root window one colour, given as "#rrggbb".
    bool fill_root(const std::string &colour) { return run({"xsetroot", "-solid", colour}) == 0; }

    // Gives the root window an invisible pointer cursor, so that no server can paint a pointer
    // into its picture (which xwd does not show) while the pointer rests over the root. x11vnc
    // was seen to paint one unless told -nocursor; Xvnc was seen not to.
    bool hide_root_cursor() {
        std::string bitmap = file("empty.xbm");
        write_file(bitmap,
                   "#define empty_width 8\n#define empty_height 8\n"
                   "#define empty_x_hot 0\n#define empty_y_hot 0\n"
                   "static unsigned char empty_bits[] = {\n"
                   "   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};\n");
        return run({"xsetroot", "-cursor", bitmap, bitmap}) == 0;
    }

    // Shows img in a window at (x, y) with xwud and waits until it is on screen. Returns the
    // window id as text (for xdotool), or "" on failure.
    std::string show_image(const Image &img, int x, int y, const std::string &name) {
        std::string path = file(name + ".xwd");
        write_file(path, make_xwd(img, name));
        if (!start({"xwud", "-in", path, "-noclick", "-geometry",
                    "+" + std::to_string(x) + "+" + std::to_string(y)}))
            return "";
        return wait_for_window(name);
    }

    // An xterm titled "typing" whose shell writes the line it reads, without the line end, to
    // the returned file once Return arrives; "" when its window did not appear.
    std::string start_line_catcher() {
        const std::string typed = file("typed.txt");
        if (!start({"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-T", "typing", "-geometry",
                    "40x4+10+10", "-e", "sh", "-c",
                    "IFS= read -r line; printf %s \"$line\" > " + typed + ".part && mv " + typed +
                        ".part " + typed}))
            return "";
        return wait_for_window("typing").empty() ? "" : typed;
    }

    // Whether the pointer is at (x, y) on the display now, as `xdotool getmouselocation` sees it.
    bool pointer_is_at(int x, int y) {
        std::string out = file("pointer.txt");
        std::remove(out.c_str());
        return run({"xdotool", "getmouselocation"}, 3000, out) == 0 &&
               read_file(out).find("x:" + std::to_string(x) + " y:" + std::to_string(y) + " ") !=
                   std::string::npos;
    }

    // The id of the first visible window whose name matches, once there is one (10 s at most).
    std::string wait_for_window(const std::string &name) {
        std::string out = file("search.txt");
        auto deadline = deadline_in(10000);
        do {
            std::remove(out.c_str());
            if (run({"xdotool", "search", "--sync", "--onlyvisible", "--name", name}, 3000, out) ==
                0) {
                std::string ids = read_file(out);
                if (!ids.empty()) return ids.substr(0, ids.find('\n'));
            }
            sleep_ms(20);
        } while (ms_left(deadline) > 0);
        return "";
    }

    std::string log() const { return file("xserver.log"); }
    // What the X clients printed, for failure messages.
    std::string clients_log() const { return tail_of(file("xclients.log")); }

   private:
    bool fail(const std::string &why) {
        error_ = why;
        return false;
    }

    SpawnOptions x_env() const {
        SpawnOptions o;
        o.env = {"DISPLAY=:" + std::to_string(display_), "XAUTHORITY=/dev/null"};
        o.output_path = file("xclients.log");
        return o;
    }

    // Starts an X server with -displayfd and waits until it has announced its display number.
    bool start_x_server(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        argv.insert(argv.begin() + 1, {"-displayfd", "3"});
        SpawnOptions o;
        o.output_path = log();
        o.pass_fd = fds[1];
        xserver_ = ChildProcess::spawn(argv, o);
        close(fds[1]);
        display_ = xserver_ ? read_number_line(fds[0], deadline_in(15000)) : -1;
        close(fds[0]);
        if (display_ < 0) xserver_.reset();
        return display_ >= 0;
    }

    TempDir dir_;
    ChildPtr xserver_;
    ChildPtr vnc_server_;
    std::vector<ChildPtr> clients_;  // declared last: ended first
    int display_ = -1;
    int port_ = -1;
    std::string error_;
};

// xev's report of the buttons that reached its window, as "press|release BUTTON at (X,Y)" with
// root coordinates.
inline std::vector<std::string> button_events(const std::string &xev_log) {
    std::vector<std::string> events;
    for (size_t at = 0; (at = xev_log.find("Button", at)) != std::string::npos;) {
        size_t end = xev_log.find("same_screen", at);
        if (end == std::string::npos) break;
        std::string block = xev_log.substr(at, end - at);
        size_t root = block.find("root:("), button = block.find("button ", block.find("state"));
        if (root != std::string::npos && button != std::string::npos) {
            std::string kind = block.compare(0, 11, "ButtonPress") == 0 ? "press" : "release";
            events.push_back(kind + " " + block.substr(button + 7, 1) + " at " +
                             block.substr(root + 5, block.find(')', root) - root - 4));
        }
        at = end;
    }
    return events;
}

}  // namespace interop

#endif
