// The vncdrive tool against real servers, run as its users run it: twenty one-shot `type`
// commands in a row into an xterm arrive whole and in order (each exits 0 only once delivered),
// and a `do` script drives a whole session on Xvnc: typing, keys, a drag, wait-image found and
// timed out, and a clipboard that lives while the script holds the connection (Xvnc forgets a
// client's clipboard when that client leaves); and screenshots with the pointer painted in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_checks.h"
#include "x_peers.h"

#ifndef VNCDRIVE_TOOL_PATH
#error "VNCDRIVE_TOOL_PATH names the vncdrive tool"
#endif

namespace {

using namespace interop;

// The tool under test: the one built here, or VNCDRIVE_TOOL (to try another build).
std::string tool_path() {
    const char *other = std::getenv("VNCDRIVE_TOOL");
    return other != nullptr && *other != '\0' ? other : VNCDRIVE_TOOL_PATH;
}

// Runs the tool to its end; its exit code (or -1), with what it printed in output_path.
int run_tool(const std::vector<std::string> &args, const std::string &output_path,
             int timeout_ms = 30000) {
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.output_path = output_path;
    return run_command(argv, o, timeout_ms);
}

// Starts an xterm whose shell copies every line typed into it to file, and puts the pointer
// over it (no window manager: the keyboard follows the pointer). "" or what went wrong.
std::string start_typing_target(XPeer &peer, const std::string &file, const std::string &addr) {
    if (!peer.start({"xterm", "-T", "typing", "-geometry", "40x4+10+10", "-e", "sh", "-c",
                     "cat > " + file}))
        return "xterm did not start";
    if (peer.wait_for_window("typing").empty()) return "no xterm window: " + peer.clients_log();
    std::string log = peer.file("move.txt");
    if (run_tool({"move", addr, "60", "30"}, log) != 0) return "move failed: " + read_file(log);
    bool there = eventually([&] { return peer.pointer_is_at(60, 30); });
    return there ? "" : "the pointer did not arrive over the xterm";
}

// Tiles the root window with random red and blue pixels: a first screen update that takes the
// server a while to write, during which a client that closes too early loses its input (Xvnc
// was seen to drop every line of a one-shot tool that closed at once).
bool fill_root_with_noise(XPeer &peer, int width, int height) {
    std::string xbm = "#define n_width " + std::to_string(width) + "\n#define n_height " +
                      std::to_string(height) + "\nstatic unsigned char n_bits[] = {\n";
    uint32_t state = 12345;
    char byte[8];
    for (int i = 0; i < width * height / 8; ++i) {
        state = state * 1103515245u + 12345u;
        std::snprintf(byte, sizeof byte, "%s0x%02x", i ? "," : "", (state >> 16) & 0xFF);
        xbm += byte;
    }
    write_file(peer.file("noise.xbm"), xbm + "};\n");
    return peer.run({"xsetroot", "-bitmap", peer.file("noise.xbm"), "-fg", "red", "-bg", "blue"}) ==
           0;
}

class ToolOnRealServer : public ::testing::TestWithParam<ServerKind> {};

TEST_P(ToolOnRealServer, TwentyOneShotTypeCommandsAndALongLineArriveWholeAndInOrder) {
    INTEROP_REQUIRE_SERVER(GetParam());
    INTEROP_REQUIRE({"xterm", "xterm"}, {"xdotool", "xdotool"});
    XPeer peer;
    PeerConfig cfg;
    cfg.width = 1920;
    cfg.height = 1080;
    ASSERT_TRUE(peer.start_server(GetParam(), cfg)) << peer.error();
    ASSERT_TRUE(fill_root_with_noise(peer, 1024, 768)) << peer.clients_log();
    const std::string addr = "127.0.0.1::" + std::to_string(peer.port());
    const std::string typed = peer.file("typed.txt");
    ASSERT_EQ(start_typing_target(peer, typed, addr), "");
    std::string want;
    for (int i = 0; i < 20; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "w%02d", i);
        want += std::string(line) + "\n";
        std::string log = peer.file("type.txt");
        std::remove(log.c_str());
        // The escape, as a user writes it in the shell: the tool types \n as Return.
        EXPECT_EQ(run_tool({"type", addr, std::string(line) + "\\n"}, log), 0)
            << "command " << i << ": " << read_file(log);
    }
    // And one long line, which a tool that closed at once was seen to lose whole.
    std::string long_line;
    for (int i = 0; i < 200; ++i) long_line += static_cast<char>('a' + i % 26);
    want += long_line + "\n";
    const std::string log = peer.file("long.txt");
    EXPECT_EQ(run_tool({"type", addr, long_line + "\\n"}, log), 0) << read_file(log);
    EXPECT_TRUE(eventually([&] { return read_file(typed) == want; }, 10000)) << "the xterm got:\n"
                                                                             << read_file(typed);
}

INSTANTIATE_TEST_SUITE_P(BothServers, ToolOnRealServer,
                         ::testing::Values(ServerKind::Xvnc, ServerKind::X11vnc),
                         [](const auto &info) { return std::string(server_name(info.param)); });

TEST(ToolDoScript, DrivesAWholeSessionOnXvnc) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xterm", "xterm"}, {"xdotool", "xdotool"}, {"xclip", "xclip"},
                    {"xev", "x11-utils"});
    XPeer peer;
    PeerConfig cfg;
    cfg.width = 640;
    cfg.height = 480;
    ASSERT_TRUE(peer.start_server(ServerKind::Xvnc, cfg)) << peer.error();
    Image gradient;  // no two places in it alike
    gradient.width = gradient.height = 48;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x)
            gradient.pixels.push_back((x * 5u) << 16 | (y * 5u) << 8 | 0x80);
    ASSERT_NE(peer.show_image(gradient, 540, 380, "gradient"), "");
    const std::string addr = "127.0.0.1::" + std::to_string(peer.port());
    const std::string xev_log = peer.file("xev.txt");
    ASSERT_TRUE(peer.start(
        {"xev", "-name", "drags", "-geometry", "120x90+300+200", "-event", "button"}, xev_log));
    ASSERT_NE(peer.wait_for_window("drags"), "");
    const std::string typed = peer.file("typed.txt");
    ASSERT_EQ(start_typing_target(peer, typed, addr), "");

    // One connection: a picture of the root is taken and then found, text and keys go into the
    // xterm, a drag into the xev window, and the clipboard is set and held.
    const std::string corner = peer.file("corner.png");
    const std::string script = peer.file("script.txt");
    write_file(script,
               "# a whole session\n"
               "screenshot " +
                   corner +
                   " 548,388,16,16\n"
                   "wait-image " +
                   corner +
                   " --timeout 5\n"
                   "move 60 30\n"
                   "type 'hello from do\\n'\n"
                   "key shift-a Return\n"
                   "drag 320 220 380 260\n"
                   "move 60 30\n"
                   "clipboard-set 'held by do'\n"
                   "hold 4\n");
    const std::string log = peer.file("do.txt");
    SpawnOptions o;
    o.output_path = log;
    o.stdin_path = script;
    ChildPtr run = ChildProcess::spawn({tool_path(), "do", addr, "-"}, o);
    ASSERT_TRUE(run);
    std::string pasted;
    EXPECT_TRUE(eventually([&] {
        std::string out = peer.file("paste.txt");
        std::remove(out.c_str());
        peer.run({"xclip", "-o", "-selection", "clipboard"}, 3000, out);
        return (pasted = read_file(out)) == "held by do";
    })) << "X pastes: "
        << pasted;
    ASSERT_TRUE(run->wait_exit(30000));
    EXPECT_EQ(run->exit_code(), 0) << read_file(log);
    EXPECT_NE(read_file(log).find("found " + corner + " at 548,388"), std::string::npos)
        << read_file(log);
    EXPECT_TRUE(eventually([&] { return read_file(typed) == "hello from do\nA\n"; }))
        << "the xterm got:\n"
        << read_file(typed);
    const std::vector<std::string> drag = {"press 1 at (320,220)", "release 1 at (380,260)"};
    EXPECT_TRUE(eventually([&] { return button_events(read_file(xev_log)).size() >= 2; }));
    EXPECT_EQ(button_events(read_file(xev_log)), drag) << read_file(xev_log);

    // Where the picture is not, the wait for it ends at its time-out with status 3, naming the
    // step.
    const std::string gone = peer.file("gone.txt");
    EXPECT_EQ(run_tool({"do", addr, "wait-stable 0.3",
                        "wait-image " + corner + " 0,0,200,200 --timeout 1"},
                       gone),
              3)
        << read_file(gone);
    EXPECT_NE(read_file(gone).find("step 2 (wait-image"), std::string::npos) << read_file(gone);
}

// The pointer in screenshots, on Xvnc with an xterm under it. A 'do' script that moves the pointer
// takes one picture without it and one with --cursor, where the tool paints the server's shape.
// A one-shot wait-image, which moves nothing and asks for no shape, sees the pointer as Xvnc
// draws it: the painted picture matches that exactly, the picture without the pointer does not.
TEST(ToolScreenshot, CursorPaintsThePointerAsTheServerDrawsIt) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xterm", "xterm"}, {"xdotool", "xdotool"});
    XPeer peer;
    ASSERT_TRUE(peer.start_server(ServerKind::Xvnc, {})) << peer.error();
    ASSERT_TRUE(peer.fill_root("#336699"));
    ASSERT_TRUE(peer.start({"xterm", "-T", "shapes", "-geometry", "40x12+60+60"}));
    ASSERT_NE(peer.wait_for_window("shapes"), "");
    // From the root into the xterm: Xvnc sends a shape when the pointer's shape changes.
    ASSERT_EQ(peer.run({"xdotool", "mousemove", "10", "10"}), 0);
    const std::string addr = "127.0.0.1::" + std::to_string(peer.port());
    const std::string plain = peer.file("plain.png"), painted = peer.file("painted.png");
    const std::string log = peer.file("do.txt");
    // The pictures are of the pointer's surroundings only: the xterm's own text cursor, at its
    // top left, changes when the pointer brings it the focus.
    const std::string around = "130,90,40,40";
    ASSERT_EQ(run_tool({"do", addr, "move 150 110", "wait-stable 0.3",
                        "screenshot " + plain + " " + around,
                        "screenshot " + painted + " " + around + " --cursor"},
                       log),
              0)
        << read_file(log);
    EXPECT_NE(read_file(log).find("pointer painted at 150,110"), std::string::npos)
        << read_file(log);

    const std::string found = peer.file("found.txt"), missed = peer.file("missed.txt");
    EXPECT_EQ(run_tool({"wait-image", addr, painted, "--timeout", "5"}, found), 0)
        << read_file(found);
    EXPECT_NE(read_file(found).find("at 130,90"), std::string::npos) << read_file(found);
    EXPECT_EQ(run_tool({"wait-image", addr, plain, "--region", around, "--timeout", "2"}, missed),
              3)
        << read_file(missed);
}

}  // namespace
