// One-shot commands that connect to a VNC server, each one step over its own connection:
// screenshot, type, key, move, click, clipboard, wait-stable, wait-image and resize.
#include "commands.h"
#include "png_reader.h"
#include "text.h"

namespace tool {
namespace {

// Registers a one-shot command whose step is built, from the parsed words, by make_step.
template <typename Args>
void one_shot(CLI::App &app, const std::string &name, const std::string &summary,
              const std::string &help, std::function<void(CLI::App &, Args &)> declare,
              std::function<step(const Args &)> make_step,
              std::function<double(const Args &)> default_timeout = nullptr) {
    // The parsed words live behind a shared_ptr because CLI11 keeps references to the bound fields
    // and writes them at parse time, and run reads them later still. Both happen after one_shot
    // has returned, when a local Args would be gone.
    auto args = std::make_shared<Args>();
    command &c = add_command(app, name, summary, help + CONNECTION_HELP);
    // The connection options are added before the command's own, since CLI11 fills positionals in
    // the order they were added: ADDR has to be in place before X, OUT or SECONDS.
    add_connection_options(*c.app, args->connection);
    declare(*c.app, *args);
    c.run = [args, make_step, default_timeout] {
        step st = make_step(*args);  // checked before anything connects
        // An empty std::function tests false, so a command that passes no default_timeout gets
        // DEFAULT_TIMEOUT_S. The function runs after make_step and so sees only words that
        // make_step has let through.
        double timeout = default_timeout ? default_timeout(*args) : DEFAULT_TIMEOUT_S;
        client_setup setup = setup_from(args->connection, timeout);
        return run_steps(setup, {st}, false);
    };
}

// Region stays empty unless the option is given, which is how words() knows to leave it out of the
// step.
struct screenshot_args {
    connection_args connection;
    std::string out;
    std::optional<std::string> region;
    bool cursor = false;
};

// The delay is kept as text, so its conversion and range check happen in the step builder through
// parse_int and not in CLI11.
struct text_args {
    connection_args connection;
    std::string text;
    std::optional<std::string> delay;
    bool raw = false;
};

// CLI11 collects the remaining words into the vector, in the order written.
struct key_args {
    connection_args connection;
    std::vector<std::string> combos;
};

// Shared by move and click. Only click declares --button, so for move the field stays empty.
struct point_args {
    connection_args connection;
    std::string x, y;
    std::optional<std::string> button;
};

// The text is optional here because get takes none and set needs one; the step builder enforces
// both, as the rule depends on the value of action.
struct clipboard_args {
    connection_args connection;
    std::string action;
    std::optional<std::string> text;
};

// The size stays one word, such as 1024x768, and parse_step takes it apart.
struct resize_args {
    connection_args connection;
    std::string size;
};

// Shared by wait-stable and wait-image: the first fills ignore, the second fills tolerance, and
// each leaves the other's field empty.
struct wait_args {
    connection_args connection;
    std::string what;  // SECONDS or FILE.png
    std::optional<std::string> region;
    std::vector<std::string> ignore;
    std::optional<std::string> tolerance;
};

// Builds the word list that parse_step takes: the fixed words, then those optional ones that hold
// a value, in order. {"click", "10", "20"} with an empty button gives three words; with button "3"
// it gives four, the last being "3".
std::vector<std::string> words(std::initializer_list<std::string> first,
                               std::initializer_list<std::optional<std::string>> optional = {}) {
    std::vector<std::string> w(first);
    for (const auto &o : optional)
        if (o) w.push_back(*o);
    return w;
}

}  // namespace

void register_client_commands(CLI::App &app) {
    one_shot<screenshot_args>(
        app, "screenshot", "save the screen, or a region of it, as a PNG",
        "usage: vncdrive screenshot ADDR OUT.png [--region X,Y,W,H] [--cursor] [options]\n\n"
        "Waits for the first full update of the screen and writes it (or the region of W x H\n"
        "pixels at X,Y) to OUT.png as an RGB PNG; OUT.png '-' writes to standard output.\n"
        "Only PNG is written: a name ending in another extension (x.jpg) is refused.\n"
        "The pointer is left out of the picture when the server sends its shape apart (some\n"
        "servers do so only once this connection has moved the pointer: in a 'do' script\n"
        "after a pointer step). --cursor keeps it in: this command does not move the pointer,\n"
        "so the server draws it where it is; in a 'do' script after a pointer step the tool\n"
        "paints the server's shape at the position the script last gave.\n",
        [](CLI::App &a, screenshot_args &s) {
            a.add_option("OUT", s.out)->required();
            a.add_option("--region", s.region);
            a.add_flag("--cursor", s.cursor);
        },
        [](const screenshot_args &s) {
            // The clash is found in the step builder, so the command ends before a connection is
            // opened or a byte is written.
            if (s.out == "-" && report().options.json)
                throw usage_error("--json and OUT '-' both want standard output");
            // The region travels as a bare word and the flag as its own name: x.png with --region
            // 0,0,10,10 and --cursor becomes screenshot, x.png, 0,0,10,10, --cursor.
            return parse_step(words(
                {"screenshot", s.out},
                {s.region, s.cursor ? std::optional<std::string>("--cursor") : std::nullopt}));
        });

    one_shot<text_args>(
        app, "type", "type UTF-8 text as key presses",
        "usage: vncdrive type ADDR TEXT [--delay MS] [--raw] [options]\n\n"
        "Types TEXT, character by character, as key presses and releases. The escapes \\n and\n"
        "\\r (Return), \\t (Tab), \\e (Escape), \\\\ (a backslash), \\\" \\' and \\xHH\n"
        "are decoded unless --raw is given; a line feed or carriage return is typed as Return,\n"
        "ESC as Escape and DEL as Delete. --delay MS waits MS milliseconds between characters.\n" +
            std::string(SCANCODES_HELP),
        [](CLI::App &a, text_args &t) {
            a.add_option("TEXT", t.text)->required();
            a.add_option("--delay", t.delay);
            a.add_flag("--raw", t.raw);
            add_scancodes_option(a, t.connection);
        },
        [](const text_args &t) {
            // The offset counts from zero and the message from one, so a bad first byte is
            // reported as byte 1. The check runs on the text as given, before escapes are decoded,
            // so it does not look at bytes that \xHH produces.
            const size_t bad = invalid_utf8_at(t.text);
            if (bad != std::string_view::npos)
                throw usage_error("the text is not valid UTF-8 (byte " + std::to_string(bad + 1) +
                                  ")");
            // parse_step supplies the step's kind and defaults; the real text goes round it so
            // that --raw can keep its backslashes. The three characters a\n stay three with --raw
            // and become two, an a and a line feed, without it.
            step st = parse_step({"type", ""});  // the text is set below, raw or decoded
            // At most 60000 ms, one minute, between characters. Without --delay the value that
            // parse_step set stays in force.
            if (t.delay) st.delay_ms = parse_int(*t.delay, 0, 60000, "delay");
            if (t.raw) {
                st.text = t.text;
            } else {
                std::string error;
                // The decoded text goes straight into the step. A bad escape leaves its reason in
                // error and ends the command before it connects.
                if (!decode_escapes(t.text, st.text, error)) throw usage_error(error);
            }
            // Only the command's name is recorded as the source, not the text to be typed.
            st.source = "type";
            return st;
        });

    one_shot<key_args>(
        app, "key", "press key combinations such as ctrl-alt-del",
        "usage: vncdrive key ADDR COMBO... [options]\n\n"
        "Presses each combination in turn: its keys in the order written, then releases them\n"
        "in reverse order. Names are joined with '-' or '+', as in ctrl-alt-del, ctrl+shift+t,\n"
        "shift-a, alt-f4, enter or f1; with shift the key goes as its upper-case keysym\n"
        "(shift-a sends Shift and A). Every X keysym name is a key (Page_Down, KP_Enter,\n"
        "XF86AudioMute, any case), as are one character, a keysym in hexadecimal (0xff0d)\n"
        "and the short names shift, ctrl, alt, meta, super (win), altgr, enter, esc, del,\n"
        "ins, pgup, pgdn, backspace, space, minus, plus.\n" +
            std::string(SCANCODES_HELP),
        [](CLI::App &a, key_args &k) {
            a.add_option("COMBO", k.combos)->required();
            add_scancodes_option(a, k.connection);
        },
        [](const key_args &k) {
            std::vector<std::string> w = {"key"};
            // All combinations become one step, in the order given, so they share a single
            // connection: ctrl-a del turns into the words key, ctrl-a, del.
            w.insert(w.end(), k.combos.begin(), k.combos.end());
            return parse_step(w);
        });

    one_shot<point_args>(
        app, "move", "move the pointer",
        "usage: vncdrive move ADDR X Y [options]\n\n"
        "Moves the pointer to X,Y with no button pressed; a point outside the screen is "
        "refused.\n",
        [](CLI::App &a, point_args &p) {
            a.add_option("X", p.x)->required();
            a.add_option("Y", p.y)->required();
        },
        [](const point_args &p) {
            // No connection exists yet, so the screen's size is unknown at this point; whether the
            // point lies on the screen can only be decided once the step runs.
            return parse_step({"move", p.x, p.y});
        });

    one_shot<point_args>(
        app, "click", "click a pointer button",
        "usage: vncdrive click ADDR X Y [--button N] [options]\n\n"
        "Moves the pointer to X,Y, then presses and releases button N (1 to 8, default 1:\n"
        "1 left, 2 middle, 3 right, 4 and 5 the wheel); a point outside the screen is "
        "refused.\n",
        [](CLI::App &a, point_args &p) {
            a.add_option("X", p.x)->required();
            a.add_option("Y", p.y)->required();
            a.add_option("--button", p.button);
        },
        [](const point_args &p) {
            // The result is dropped on purpose: the call is made for its range check, which
            // refuses 0 or 9 here. The word itself is then passed on as text, and parse_step picks
            // the default button when there is none.
            if (p.button) parse_int(*p.button, 1, 8, "button");
            return parse_step(words({"click", p.x, p.y}, {p.button}));
        });

    one_shot<clipboard_args>(
        app, "clipboard", "read or set the clipboard text",
        "usage: vncdrive clipboard get ADDR [options]\n"
        "       vncdrive clipboard set ADDR TEXT [options]\n\n"
        "get prints the server's clipboard text as UTF-8; set puts TEXT on it.\n"
        "With a server that speaks the Extended Clipboard (Xvnc does) the text goes as UTF-8\n"
        "both ways and get asks for the current clipboard; with any other server get waits\n"
        "for the text the server sends when its clipboard changes, and the clipboard carries\n"
        "Latin-1 only: characters outside Latin-1 are refused. Some servers (Xvnc) forget a\n"
        "clipboard when its owner leaves: vncdrive do ADDR 'clipboard-set TEXT' 'hold 30'\n"
        "keeps it.\n",
        [](CLI::App &a, clipboard_args &c) {
            // ACTION comes first, before ADDR.
            a.remove_option(a.get_option("ADDR"));
            // add_connection_options has already put ADDR first, so it is taken out and added
            // again behind ACTION, bound to the same field that setup_from reads. The words set
            // host hi then fill ACTION, ADDR and TEXT in that order.
            a.add_option("ACTION", c.action)->required();
            a.add_option("ADDR", c.connection.address)->required();
            // Not marked as required, because get has to parse without it.
            a.add_option("TEXT", c.text);
        },
        [](const clipboard_args &c) {
            if (c.action != "get" && c.action != "set")
                throw usage_error("clipboard wants 'get' or 'set', not '" + c.action + "'");
            if (c.action == "get") {
                // A stray word after get is refused, not ignored, so a user who meant set finds
                // out.
                if (c.text)
                    throw usage_error("unexpected argument '" + *c.text +
                                      "' (see: vncdrive clipboard --help)");
                return parse_step({"clipboard-get"});
            }
            if (!c.text) throw usage_error("missing arguments (see: vncdrive clipboard --help)");
            // Runs before the step is built, and its only effect here is to throw on text it does
            // not accept.
            check_clipboard_text(*c.text);
            // The "x" only gives parse_step an argument to accept and is replaced at once. TEXT
            // does not pass through the step parser, so a backslash followed by n reaches the
            // clipboard as those two characters.
            step st = parse_step({"clipboard-set", "x"});
            st.text = *c.text;  // as given: no escapes in the one-shot form
            return st;
        });

    one_shot<resize_args>(
        app, "resize", "ask the server for a new screen size",
        "usage: vncdrive resize ADDR WIDTHxHEIGHT [options]\n\n"
        "Asks the server to change its screen to WIDTH x HEIGHT pixels (ExtendedDesktopSize\n"
        "and SetDesktopSize; Xvnc takes it) and waits for its answer: 'resized to 1024x768',\n"
        "or the server's reason for refusing (exit status 1). A server that passes the request\n"
        "on to a virtual machine's guest says so; the guest may resize later.\n",
        [](CLI::App &a, resize_args &r) { a.add_option("SIZE", r.size)->required(); },
        [](const resize_args &r) {
            return parse_step({"resize", r.size});
        });

    one_shot<wait_args>(
        app, "wait-stable", "wait until the screen stops changing",
        "usage: vncdrive wait-stable ADDR SECONDS [--region X,Y,W,H] [--ignore X,Y,W,H]...\n"
        "                            [--timeout S] [options]\n\n"
        "Returns once no pixel of the screen (or the region) has changed for SECONDS, counted\n"
        "from the first full update, or fails at the time-out (default SECONDS + 30; it covers\n"
        "connecting too). Updates that repaint the same pixels do not count as changes, nor do\n"
        "changes inside an --ignore region (a ticking clock).\n",
        [](CLI::App &a, wait_args &w) {
            a.add_option("SECONDS", w.what)->required();
            a.add_option("--region", w.region);
            a.add_option("--ignore", w.ignore);
        },
        [](const wait_args &w) {
            // The optional region follows SECONDS as a bare word, and every ignored region gets an
            // --ignore of its own: 2 with regions A and B becomes wait-stable, 2, --ignore, A,
            // --ignore, B.
            std::vector<std::string> ws = words({"wait-stable", w.what}, {w.region});
            for (const std::string &i : w.ignore) ws.insert(ws.end(), {"--ignore", i});
            return parse_step(ws);
        },
        [](const wait_args &w) {
            // A fixed default would be useless for long waits, as the time-out must exceed the
            // quiet period: 60 seconds of stillness gives 90 in all, leaving 30 for connecting and
            // for the screen to settle. SECONDS may be at most 86400, one day.
            return parse_seconds(w.what, 0, 86400, "number of seconds") + 30;
        });

    one_shot<wait_args>(
        app, "wait-image", "wait until the screen shows a picture",
        "usage: vncdrive wait-image ADDR FILE.png [--region X,Y,W,H] [--tolerance N]\n"
        "                           [--timeout S] [options]\n\n"
        "Waits until the picture in FILE.png appears on the screen (or inside the region),\n"
        "exactly or with each colour channel within N (0 to 255), and prints where: 'found\n"
        "FILE.png at X,Y'. Fails with exit status 3 at the time-out (default 10 s).\n",
        [](CLI::App &a, wait_args &w) {
            a.add_option("FILE", w.what)->required();
            a.add_option("--region", w.region);
            a.add_option("--tolerance", w.tolerance);
        },
        [](const wait_args &w) {
            std::vector<std::string> ws = words({"wait-image", w.what}, {w.region});
            if (w.tolerance) ws.insert(ws.end(), {"--tolerance", *w.tolerance});
            step st = parse_step(ws);
            std::string error;  // alone, no earlier step can write the picture
            // A width of 0 means that parse_step has not loaded the picture. Reading it now turns
            // a missing or broken file into a usage error before anything connects.
            if (st.image.width == 0 && !read_png(st.file, st.image, error))
                throw usage_error(error);
            return st;
        });
}

}  // namespace tool
