// Subcommands that connect to a VNC server: screenshot, type, key, move, click, clipboard and
// wait-stable.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "address.h"
#include "cli.h"
#include "commands.h"
#include "keys.h"
#include "password.h"
#include "png_writer.h"
#include "session.h"
#include "text.h"
#include "vnc_client.h"

namespace tool {
namespace {

constexpr double DEFAULT_TIMEOUT_S = 10;
constexpr double MAX_TIMEOUT_S = 86400;
constexpr auto STABLE_POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr auto CLIPBOARD_POLL_INTERVAL = std::chrono::milliseconds(10);

#define CONNECTION_HELP                                                                        \
    "\nADDR is HOST (port 5900), HOST:DISPLAY (port 5900 + DISPLAY), HOST::PORT, or an IPv6\n" \
    "address in brackets with either suffix, such as [::1]:1 or [::1]::5901.\n\n"              \
    "  --timeout S          give up waiting after S seconds (default 10)\n"                    \
    "  --password-file F    read the password from the first line of file F\n"                 \
    "The password is also taken from the environment variable VNC_PASSWORD, or asked for\n"    \
    "on the terminal when the server wants one. It is never given on the command line.\n"      \
    "Exit status: 0 done, 1 failed, 2 bad arguments, 3 timed out.\n"

const std::vector<option_spec> CONNECTION_OPTIONS = {{"--timeout", true},
                                                     {"--password-file", true}};

std::vector<option_spec> with_connection_options(std::vector<option_spec> extra) {
    extra.insert(extra.end(), CONNECTION_OPTIONS.begin(), CONNECTION_OPTIONS.end());
    return extra;
}

// Parses and checks everything before connecting, so argument errors never touch the network.
struct client_setup {
    server_address address;
    double timeout_s = DEFAULT_TIMEOUT_S;
    std::optional<std::string> password_file;
};

client_setup setup_from(const parsed_args &args, const std::string &address_text,
                        double default_timeout_s = DEFAULT_TIMEOUT_S) {
    client_setup setup;
    std::string error;
    if (!parse_address(address_text, setup.address, error)) throw usage_error(error);
    setup.timeout_s = default_timeout_s;
    if (auto t = args.value("--timeout"))
        setup.timeout_s = parse_seconds(*t, 0, MAX_TIMEOUT_S, "time-out");
    setup.password_file = args.value("--password-file");
    return setup;
}

std::unique_ptr<session> connect(const client_setup &setup) {
    return std::make_unique<session>(setup.address, password_from_file_or_env(setup.password_file),
                                     setup.timeout_s);
}

bool print_help(const parsed_args &args, const command &cmd) {
    if (args.help) std::cout << cmd.help;
    return args.help;
}

void send_failed(const session &s, const std::string &what) {
    s.check_alive();  // throws with the library's text when the connection has ended
    throw failure(EXIT_FAILED, "cannot send " + what + " to " + s.name());
}

int int_arg(const std::string &text, std::string_view what) {
    return parse_int(text, 0, 65535, what);
}

// ---- screenshot

region parse_region(const std::string &text) {
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(parse_int(item, 0, 65535, "region value"));
    if (values.size() != 4 || text.back() == ',')
        throw usage_error("invalid region '" + text + "' (expected X,Y,W,H)");
    if (values[2] == 0 || values[3] == 0)
        throw usage_error("region '" + text + "' is empty (W and H must be at least 1)");
    return region{values[0], values[1], values[2], values[3]};
}

int run_screenshot(const std::vector<std::string> &argv) {
    parsed_args args =
        parse_args(argv, with_connection_options({{"--region", true}}), "screenshot");
    if (print_help(args, SCREENSHOT_COMMAND)) return EXIT_OK;
    expect_positional(args, 2, 2, "screenshot");
    client_setup setup = setup_from(args, args.positional[0]);
    const std::string &out = args.positional[1];
    std::optional<region> wanted;
    if (auto r = args.value("--region")) wanted = parse_region(*r);

    auto s = connect(setup);
    s->wait_first_update(deadline_after(setup.timeout_s));
    uint32_t *pixels = nullptr;
    int stride = 0, width = 0, height = 0;
    vnc_lock_framebuffer(s->handle(), &pixels, &stride, &width, &height);
    region area = wanted.value_or(region{0, 0, width, height});
    bool inside = pixels != nullptr && area.x + area.w <= width && area.y + area.h <= height;
    rgb_image image;
    if (inside) image = copy_region(pixels, stride, area.x, area.y, area.w, area.h);
    vnc_unlock_framebuffer(s->handle());
    if (!inside) {
        throw usage_error("region " + std::to_string(area.x) + "," + std::to_string(area.y) + "," +
                          std::to_string(area.w) + "," + std::to_string(area.h) +
                          " does not lie inside the " + std::to_string(width) + "x" +
                          std::to_string(height) + " screen");
    }
    std::string error;
    if (!write_png(out, image, error)) throw failure(EXIT_FAILED, error);
    if (out != "-")
        std::cout << "wrote " << out << " (" << image.width << "x" << image.height << ")\n";
    return EXIT_OK;
}

// ---- type

int run_type(const std::vector<std::string> &argv) {
    parsed_args args = parse_args(argv, with_connection_options({{"--delay", true}}), "type");
    if (print_help(args, TYPE_COMMAND)) return EXIT_OK;
    expect_positional(args, 2, 2, "type");
    client_setup setup = setup_from(args, args.positional[0]);
    const std::string &text = args.positional[1];
    int delay_ms = 0;
    if (auto d = args.value("--delay")) delay_ms = parse_int(*d, 0, 60000, "delay");
    uint32_t ignored = 0;
    size_t length = 0;
    for (size_t i = 0; i < text.size(); i += length) {
        if (!decode_utf8(std::string_view(text).substr(i), ignored, length))
            throw usage_error("the text is not valid UTF-8 (byte " + std::to_string(i + 1) + ")");
    }

    auto s = connect(setup);
    std::vector<std::string_view> pieces =
        delay_ms > 0 ? split_characters(text) : std::vector<std::string_view>{text};
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (vnc_type_text(s->handle(), std::string(pieces[i]).c_str()) < 0)
            send_failed(*s, "the text");
    }
    return EXIT_OK;
}

// ---- key

int run_key(const std::vector<std::string> &argv) {
    parsed_args args = parse_args(argv, with_connection_options({}), "key");
    if (print_help(args, KEY_COMMAND)) return EXIT_OK;
    expect_positional(args, 2, SIZE_MAX, "key");
    client_setup setup = setup_from(args, args.positional[0]);
    std::vector<key_event> events;
    for (size_t i = 1; i < args.positional.size(); ++i) {
        key_combo combo;
        std::string error;
        if (!parse_key_combo(args.positional[i], combo, error)) throw usage_error(error);
        for (const key_event &e : combo_events(combo)) events.push_back(e);
    }

    auto s = connect(setup);
    for (const key_event &e : events) {
        if (vnc_send_key(s->handle(), e.keysym, e.down ? 1 : 0) != 0) send_failed(*s, "a key");
    }
    return EXIT_OK;
}

// ---- move and click

int run_move(const std::vector<std::string> &argv) {
    parsed_args args = parse_args(argv, with_connection_options({}), "move");
    if (print_help(args, MOVE_COMMAND)) return EXIT_OK;
    expect_positional(args, 3, 3, "move");
    client_setup setup = setup_from(args, args.positional[0]);
    int x = int_arg(args.positional[1], "x"), y = int_arg(args.positional[2], "y");

    auto s = connect(setup);
    if (vnc_send_pointer(s->handle(), x, y, 0) != 0) send_failed(*s, "the pointer");
    return EXIT_OK;
}

int run_click(const std::vector<std::string> &argv) {
    parsed_args args = parse_args(argv, with_connection_options({{"--button", true}}), "click");
    if (print_help(args, CLICK_COMMAND)) return EXIT_OK;
    expect_positional(args, 3, 3, "click");
    client_setup setup = setup_from(args, args.positional[0]);
    int x = int_arg(args.positional[1], "x"), y = int_arg(args.positional[2], "y");
    int button = 1;
    if (auto b = args.value("--button")) button = parse_int(*b, 1, 8, "button");
    const int mask = 1 << (button - 1);

    auto s = connect(setup);
    // Move there first, so that the press lands where the pointer already is.
    for (int buttons : {0, mask, 0}) {
        if (vnc_send_pointer(s->handle(), x, y, buttons) != 0) send_failed(*s, "the click");
    }
    return EXIT_OK;
}

// ---- clipboard

int run_clipboard(const std::vector<std::string> &argv) {
    parsed_args args = parse_args(argv, with_connection_options({}), "clipboard");
    if (print_help(args, CLIPBOARD_COMMAND)) return EXIT_OK;
    expect_positional(args, 2, 3, "clipboard");
    const std::string &action = args.positional[0];
    if (action != "get" && action != "set")
        throw usage_error("clipboard wants 'get' or 'set', not '" + action + "'");
    client_setup setup = setup_from(args, args.positional[1]);

    if (action == "set") {
        expect_positional(args, 3, 3, "clipboard");
        std::string latin1, error;
        if (!utf8_to_latin1(args.positional[2], latin1, error))
            throw usage_error("cannot put the text on the clipboard: " + error);
        auto s = connect(setup);
        if (vnc_send_client_cut_text(s->handle(), latin1.data(), static_cast<int>(latin1.size())) !=
            0)
            send_failed(*s, "the clipboard text");
        return EXIT_OK;
    }

    expect_positional(args, 2, 2, "clipboard");
    auto s = connect(setup);
    clock::time_point deadline = deadline_after(setup.timeout_s);
    for (;;) {
        int n = vnc_get_clipboard_text(s->handle(), nullptr, 0);
        if (n > 0) {
            std::string text(static_cast<size_t>(n) + 1, '\0');
            int got = vnc_get_clipboard_text(s->handle(), text.data(), n + 1);
            text.resize(static_cast<size_t>(got > 0 ? got : 0));
            std::string utf8 = latin1_to_utf8(text);
            std::fwrite(utf8.data(), 1, utf8.size(), stdout);
            return EXIT_OK;
        }
        s->check_alive();
        if (clock::now() >= deadline) {
            std::ostringstream msg;
            msg << "no clipboard text from " << s->name() << " within " << setup.timeout_s
                << " s (a server sends it when its clipboard changes)";
            throw failure(EXIT_TIMEOUT, msg.str());
        }
        std::this_thread::sleep_for(CLIPBOARD_POLL_INTERVAL);
    }
}

// ---- wait-stable

// Compares the area r of the live framebuffer with the reference copy and brings the copy up to
// date. Returns true when any pixel differed or the screen changed its size.
bool refresh_reference(vnc_client *client, std::vector<uint32_t> &reference, int &ref_w, int &ref_h,
                       region r) {
    uint32_t *pixels = nullptr;
    int stride = 0, width = 0, height = 0;
    vnc_lock_framebuffer(client, &pixels, &stride, &width, &height);
    bool changed = false;
    if (pixels != nullptr && (width != ref_w || height != ref_h)) {
        changed = true;
        r = region{0, 0, width, height};
        ref_w = width, ref_h = height;
        reference.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    }
    if (pixels != nullptr) {
        int x1 = std::min(r.x + r.w, width), y1 = std::min(r.y + r.h, height);
        for (int y = r.y; y < y1; ++y) {
            const uint32_t *live = pixels + static_cast<ptrdiff_t>(y) * (stride / 4);
            uint32_t *ref = reference.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
            for (int x = r.x; x < x1; ++x) {
                if (ref[x] != live[x]) {
                    ref[x] = live[x];
                    changed = true;
                }
            }
        }
    }
    vnc_unlock_framebuffer(client);
    return changed;
}

int run_wait_stable(const std::vector<std::string> &argv) {
    parsed_args args = parse_args(argv, with_connection_options({}), "wait-stable");
    if (print_help(args, WAIT_STABLE_COMMAND)) return EXIT_OK;
    expect_positional(args, 2, 2, "wait-stable");
    double seconds = parse_seconds(args.positional[1], 0, MAX_TIMEOUT_S, "number of seconds");
    client_setup setup = setup_from(args, args.positional[0], seconds + 30);
    const clock::time_point start = clock::now();
    const clock::time_point deadline = deadline_after(setup.timeout_s);

    auto s = connect(setup);
    s->wait_first_update(deadline);
    int ref_w = 0, ref_h = 0;
    std::vector<uint32_t> reference = s->snapshot(ref_w, ref_h);
    clock::time_point last_change = clock::now();
    const auto quiet_needed = std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    for (;;) {
        int x, y, w, h;
        if (vnc_get_dirty_rect(s->handle(), &x, &y, &w, &h) == 1 &&
            refresh_reference(s->handle(), reference, ref_w, ref_h, region{x, y, w, h}))
            last_change = clock::now();
        s->check_alive();
        clock::time_point now = clock::now();
        if (now - last_change >= quiet_needed) {
            std::printf("screen unchanged for %g s (after %.2f s)\n", seconds,
                        std::chrono::duration<double>(now - start).count());
            return EXIT_OK;
        }
        if (now >= deadline) {
            std::ostringstream msg;
            msg << "the screen of " << s->name() << " did not stay unchanged for " << seconds
                << " s within the time-out of " << setup.timeout_s << " s";
            throw failure(EXIT_TIMEOUT, msg.str());
        }
        std::this_thread::sleep_for(STABLE_POLL_INTERVAL);
    }
}

}  // namespace

const command SCREENSHOT_COMMAND = {
    "screenshot", "save the screen, or a region of it, as a PNG",
    "usage: vncdrive screenshot ADDR OUT.png [--region X,Y,W,H] [options]\n\n"
    "Waits for the first full update of the screen and writes it (or the region of W x H\n"
    "pixels at X,Y) to OUT.png as an RGB PNG; OUT.png '-' writes to standard "
    "output.\n" CONNECTION_HELP,
    run_screenshot};

const command TYPE_COMMAND = {
    "type", "type UTF-8 text as key presses",
    "usage: vncdrive type ADDR TEXT [--delay MS] [options]\n\n"
    "Types TEXT, character by character, as key presses and releases. A line feed is typed\n"
    "as Return. --delay MS waits MS milliseconds between characters.\n" CONNECTION_HELP,
    run_type};

const command KEY_COMMAND = {
    "key", "press key combinations such as ctrl-alt-del",
    "usage: vncdrive key ADDR COMBO... [options]\n\n"
    "Presses each combination in turn: its modifiers first, then the key, then releases them\n"
    "in reverse order. Names are joined with '-' or '+', as in ctrl-alt-del, ctrl+shift+t,\n"
    "shift-a, alt-f4, enter or f1. Modifiers: shift, ctrl, alt, meta, super (win), altgr.\n"
    "Keys: a character, f1 to f35, enter, tab, esc, backspace, del, ins, home, end, pgup,\n"
    "pgdn, left, up, right, down, space, minus, plus, print, pause, menu, capslock,\n"
    "numlock, scrolllock, or a keysym in hexadecimal such as 0xff0d.\n" CONNECTION_HELP,
    run_key};

const command MOVE_COMMAND = {"move", "move the pointer",
                              "usage: vncdrive move ADDR X Y [options]\n\n"
                              "Moves the pointer to X,Y with no button pressed.\n" CONNECTION_HELP,
                              run_move};

const command CLICK_COMMAND = {
    "click", "click a pointer button",
    "usage: vncdrive click ADDR X Y [--button N] [options]\n\n"
    "Moves the pointer to X,Y, then presses and releases button N (1 to 8, default 1:\n"
    "1 left, 2 middle, 3 right, 4 and 5 the wheel).\n" CONNECTION_HELP,
    run_click};

const command CLIPBOARD_COMMAND = {
    "clipboard", "read or set the clipboard text",
    "usage: vncdrive clipboard get ADDR [options]\n"
    "       vncdrive clipboard set ADDR TEXT [options]\n\n"
    "get waits for the server's clipboard text and prints it as UTF-8; set sends TEXT.\n"
    "The RFB clipboard carries Latin-1 only: UTF-8 text is converted, and characters outside\n"
    "Latin-1 are refused.\n" CONNECTION_HELP,
    run_clipboard};

const command WAIT_STABLE_COMMAND = {
    "wait-stable", "wait until the screen stops changing",
    "usage: vncdrive wait-stable ADDR SECONDS [--timeout S] [options]\n\n"
    "Returns once no pixel of the screen has changed for SECONDS, counted from the first full\n"
    "update, or fails at the time-out (default SECONDS + 30; it covers connecting too).\n"
    "Updates that repaint the same pixels do not count as changes.\n" CONNECTION_HELP,
    run_wait_stable};

}  // namespace tool
