// The client against QEMU's own VNC server: a virtual PC with no disk whose network boot firmware
// (iPXE, from ipxe-qemu) runs on an isolated user-mode network. Ctrl-B, sent as scancodes while
// the firmware offers it, opens its command line; a line typed there through scancodes must show
// the same pixels as the same line typed through keysyms. The screen is VGA text (80 x 25 cells of
// 9 x 16 pixels at 720 x 400): rows of cells are compared, never characters recognised.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client_checks.h"
#include "peer_process.h"
#include "test_util.h"

namespace {

using namespace interop;

constexpr const char *IPXE_ROM = "/usr/lib/ipxe/qemu/pxe-e1000.rom";
constexpr int CELL_W = 9, CELL_H = 16;
// The cursor blinks in a cell's bottom lines: rows are compared above them.
constexpr int COMPARED_LINES = 14;
// QEMU gives up on its own after this long, whatever happens to the test.
constexpr int QEMU_LIFETIME_S = 90;
constexpr int KEY_INTERVAL_MS = 40;
// Tries of Ctrl-B (about a second each) before the PC is restarted.
constexpr int RESTART_EVERY_TRIES = 10;

// QEMU on a loopback VNC port; ended by PID with the test (the `timeout` wrapper passes the
// signal on), and by itself after QEMU_LIFETIME_S.
struct Qemu {
    TempDir dir;
    ChildPtr process;
    int port = -1;
    std::string error;

    bool start() {
        for (int attempt = 0; attempt < 5 && port < 0; ++attempt) {
            const int p = vt::free_loopback_port();
            if (p < 5900) continue;
            SpawnOptions o;
            o.output_path = dir.file("qemu.log");
            // TCG: a KVM guest was seen to hang at the firmware's start on this kind of host.
            // -icount: the guest's clock counts its own instructions, so the firmware's two
            // seconds for Ctrl-B last as long as it needs to see the keys even on a loaded host
            // (with the host's clock, runs at a load average above 20 missed it for 40 s).
            process = ChildProcess::spawn({"timeout",
                                           std::to_string(QEMU_LIFETIME_S),
                                           "qemu-system-x86_64",
                                           "-nodefaults",
                                           "-accel",
                                           "tcg",
                                           "-icount",
                                           "shift=5",
                                           "-vga",
                                           "std",
                                           "-display",
                                           "none",
                                           "-vnc",
                                           "127.0.0.1:" + std::to_string(p - 5900),
                                           "-nic",
                                           "user,model=e1000,restrict=on",
                                           "-boot",
                                           "n",
                                           "-m",
                                           "128"},
                                          o);
            if (!process) {
                error = "qemu-system-x86_64 cannot be started";
                return false;
            }
            auto deadline = deadline_in(10000);
            while (process->running() && !loopback_port_accepts(p) && ms_left(deadline) > 0)
                sleep_ms(20);
            if (process->running() && loopback_port_accepts(p)) port = p;
        }
        if (port < 0) error = "QEMU does not listen: " + tail_of(dir.file("qemu.log"));
        return port >= 0;
    }
};

// One text row's pixels above the cursor lines; empty when the screen is not 720 x 400 text.
using Row = std::vector<uint32_t>;
struct TextScreen {
    std::vector<Row> rows;

    static TextScreen of(vnc_client *c) {
        TextScreen t;
        uint32_t *px = nullptr;
        int stride = 0, w = 0, h = 0;
        if (vnc_lock_framebuffer(c, &px, &stride, &w, &h) == 0 && w % CELL_W == 0 &&
            h % CELL_H == 0 && w == 80 * CELL_W) {
            for (int r = 0; r < h / CELL_H; ++r) {
                Row row;
                for (int y = r * CELL_H; y < r * CELL_H + COMPARED_LINES; ++y) {
                    const uint32_t *line = px + static_cast<size_t>(y) * (stride / 4);
                    for (int x = 0; x < w; ++x) row.push_back(line[x] & 0xFFFFFF);
                }
                t.rows.push_back(std::move(row));
            }
        }
        vnc_unlock_framebuffer(c);
        return t;
    }
    static bool blank(const Row &row) {
        for (uint32_t p : row)
            if (p != row[0]) return false;
        return true;
    }
    // The last row with anything on it, -1 for none.
    int last() const {
        for (int r = static_cast<int>(rows.size()) - 1; r >= 0; --r)
            if (!blank(rows[r])) return r;
        return -1;
    }
};

// At the firmware's command line an empty Return prints a fresh prompt under the last one: the
// two last rows are then the same, which no other screen of this boot shows.
bool at_command_line(const TextScreen &t) {
    const int l = t.last();
    return l >= 1 && t.rows[l] == t.rows[l - 1];
}

// The columns the prompt takes: up to its last pixel that is not background.
int prompt_width(const Row &prompt) {
    int width = 0;
    for (size_t i = 0; i < prompt.size(); ++i)
        if (prompt[i] != prompt[0])
            width = std::max(width, static_cast<int>(i % (80 * CELL_W)) + 1);
    return width;
}

// The row starts with the prompt and has more after it: a command line.
bool command_after_prompt(const Row &row, const Row &prompt) {
    const int line = 80 * CELL_W, width = prompt_width(prompt);
    bool more = false;
    for (int y = 0; y < COMPARED_LINES; ++y)
        for (int x = 0; x < line; ++x) {
            const size_t i = static_cast<size_t>(y) * line + x;
            if (x < width && row[i] != prompt[i]) return false;
            if (x >= width && row[i] != prompt[0]) more = true;
        }
    return more;
}

// Waits until the last row is the empty prompt again, with a command line and its output above,
// and the screen has stayed so for a moment (a loaded guest may still be drawing, or working off
// buffered keys).
bool wait_for_prompt_after_line(vnc_client *c, const Row &prompt, TextScreen &out,
                                int timeout_ms = 15000) {
    auto shows_it = [&](const TextScreen &t) {
        const int l = t.last();
        return l >= 2 && t.rows[l] == prompt && command_after_prompt(t.rows[l - 2], prompt) &&
               !TextScreen::blank(t.rows[l - 1]) && t.rows[l - 1] != prompt;
    };
    return eventually(
        [&] {
            out = TextScreen::of(c);
            if (!shows_it(out)) return false;
            sleep_ms(300);
            return TextScreen::of(c).rows == out.rows;
        },
        timeout_ms);
}

// Waits until the screen has not changed for settle_ms (at most timeout_ms).
void wait_until_still(vnc_client *c, int settle_ms, int timeout_ms) {
    auto deadline = deadline_in(timeout_ms);
    TextScreen last = TextScreen::of(c);
    auto settled = deadline_in(settle_ms);
    while (ms_left(deadline) > 0 && ms_left(settled) > 0) {
        sleep_ms(100);
        TextScreen now = TextScreen::of(c);
        if (now.rows != last.rows) {
            last = std::move(now);
            settled = deadline_in(settle_ms);
        }
    }
}

// The cells of a row's pixels from cell first on, count of them.
Row cells(const Row &row, int first, int count) {
    Row out;
    const int line = 80 * CELL_W;
    for (int y = 0; y < COMPARED_LINES; ++y)
        out.insert(out.end(), row.begin() + y * line + first * CELL_W,
                   row.begin() + y * line + (first + count) * CELL_W);
    return out;
}

// The characters go one by one, a little apart: typed at full speed the test was seen to fail once
// in about twenty runs on a loaded machine (not pinned down; a guest that is slow to read its
// keyboard may miss keys).
void type_slowly(vnc_client *c, const std::string &text) {
    for (char ch : text) {
        ASSERT_EQ(vnc_type_text(c, std::string(1, ch).c_str()), 1) << vnc_last_error();
        sleep_ms(KEY_INTERVAL_MS);
    }
}

// The same line as KeyEvents, the way a client without scancodes must type for QEMU: its server
// turns each keysym into its key through its own layout and leaves Shift to the client (seen: the
// keysyms of shifted punctuation alone come out unshifted), so Shift goes down around the
// characters that need it on a US keyboard.
void type_keysyms_with_shift(vnc_client *c, const std::string &text) {
    const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (char ch : text) {
        const bool shift = shifted.find(ch) != std::string::npos;
        if (shift) {
            ASSERT_EQ(vnc_send_key(c, 0xFFE1, 1), 0);
        }
        ASSERT_EQ(vnc_send_key(c, static_cast<unsigned char>(ch), 1), 0);
        ASSERT_EQ(vnc_send_key(c, static_cast<unsigned char>(ch), 0), 0);
        if (shift) {
            ASSERT_EQ(vnc_send_key(c, 0xFFE1, 0), 0);
        }
        sleep_ms(KEY_INTERVAL_MS);
    }
}

TEST(QemuScancodes, LineTypedThroughScancodesAppearsAtTheFirmwaresCommandLine) {
    INTEROP_REQUIRE({"qemu-system-x86_64", "qemu-system-x86"}, {"timeout", "coreutils"});
    if (!std::filesystem::exists(IPXE_ROM)) GTEST_SKIP() << "ipxe-qemu (" << IPXE_ROM << ")";
    Qemu qemu;
    ASSERT_TRUE(qemu.start()) << qemu.error;
    ClientPtr client = new_client();
    vnc_client *c = client.get();
    ASSERT_EQ(vnc_set_features(c, VNC_FEATURE_QEMU_KEYS | VNC_FEATURE_DESKTOP_RESIZE), 0);
    ASSERT_EQ(vnc_connect(c, "127.0.0.1", qemu.port, nullptr), 0) << vnc_last_error();
    ASSERT_TRUE(eventually([&] {
        return (vnc_get_server_features(c) & VNC_FEATURE_QEMU_KEYS) != 0;
    })) << "QEMU did not acknowledge scancodes";
    ASSERT_EQ(vnc_set_scancode_typing(c, 1), 0);

    // Ctrl-B, again and again until the firmware has taken it (keys sent before it looks are
    // dropped or wait in the PC's keyboard buffer); every second an empty Return shows whether
    // the command line is there. Should the offer pass unanswered (the firmware then boots on and
    // gives up), Ctrl-Alt-Del restarts the PC for another one.
    auto deadline = deadline_in(40000);
    int tries = 0;
    bool shell = false;
    while (!shell && ms_left(deadline) > 0) {
        if (tries > 0 && tries % RESTART_EVERY_TRIES == 0) {
            ASSERT_EQ(vnc_send_key_combo(c, "ctrl+alt+Delete"), 0) << vnc_last_error();
        }
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(vnc_send_key_combo(c, "ctrl+b"), 0) << vnc_last_error();
            sleep_ms(100);
        }
        ASSERT_EQ(vnc_type_text(c, "\n"), 1);
        ++tries;
        shell = eventually([&] { return at_command_line(TextScreen::of(c)); }, 700);
    }
    ASSERT_TRUE(shell) << "no command line after " << tries << " tries";
    // Keys still buffered may print more prompts: the screen settles first.
    wait_until_still(c, 1500, 10000);
    TextScreen start = TextScreen::of(c);
    ASSERT_GE(start.last(), 1);
    const Row prompt = start.rows[start.last()];

    const std::string line = "echo Vnc-Drive_42 (ok) @1:+=?";
    type_slowly(c, line);
    ASSERT_EQ(vnc_send_key_combo(c, "Return"), 0);
    TextScreen by_scancodes;
    ASSERT_TRUE(wait_for_prompt_after_line(c, prompt, by_scancodes))
        << "no output line and new prompt after the line typed with scancodes";

    ASSERT_EQ(vnc_set_scancode_typing(c, 0), 0);
    type_keysyms_with_shift(c, line);
    ASSERT_EQ(vnc_send_key(c, 0xFF0D, 1), 0);
    ASSERT_EQ(vnc_send_key(c, 0xFF0D, 0), 0);
    TextScreen by_keysyms;
    ASSERT_TRUE(wait_for_prompt_after_line(c, prompt, by_keysyms))
        << "no output line and new prompt after the line typed with keysyms";

    const int a = by_scancodes.last(), b = by_keysyms.last();
    const Row &command = by_scancodes.rows[a - 2], &output = by_scancodes.rows[a - 1];
    EXPECT_TRUE(command == by_keysyms.rows[b - 2])
        << "the command line typed through scancodes differs from the one typed through keysyms";
    EXPECT_TRUE(output == by_keysyms.rows[b - 1]) << "the echoed lines differ";
    // echo prints what follows it: the output row holds the command row's cells after the prompt
    // ("iPXE> ", 6 cells) and "echo ", and nothing more.
    const int echoed = static_cast<int>(line.size()) - 5;
    EXPECT_TRUE(cells(output, 0, echoed) == cells(command, 11, echoed))
        << "the output is not the line's argument";
    EXPECT_TRUE(TextScreen::blank(cells(output, echoed, 80 - echoed)));
    // The line holds capitals and shifted punctuation: Shift went out as a scancode around them.
    EXPECT_EQ(vnc_get_status(c), VNC_STATUS_CONNECTED) << vnc_last_error();
    EXPECT_EQ(vnc_get_server_features(c), VNC_FEATURE_QEMU_KEYS | VNC_FEATURE_DESKTOP_RESIZE)
        << "QEMU reports its layout too";
    vnc_screen screen{};
    EXPECT_EQ(vnc_get_screen_layout(c, &screen, 1), 1);
    EXPECT_EQ(screen.width, 720);
    EXPECT_EQ(screen.height, 400);
}

}  // namespace
