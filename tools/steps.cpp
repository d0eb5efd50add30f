// Parsing the steps, and running those that send input or wait for time to pass.
#include "steps.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "png_reader.h"
#include "text.h"
#include "vnc_client.h"

namespace tool {
namespace {

// One day. parse_step applies it to the durations of sleep, hold and wait-stable and to every
// --timeout.
constexpr double MAX_SECONDS = 86400;
// Pointer positions travel as unsigned 16-bit numbers in the RFB protocol, so nothing larger could
// be sent.
constexpr int MAX_COORDINATE = 65535;
constexpr int DRAG_MOVES =
    8;  // pointer moves between the ends of a drag, so that it is seen to move
// Slept before each move, so a drag holds the button for at least 8 * 15 = 120 ms.
constexpr auto DRAG_MOVE_INTERVAL = std::chrono::milliseconds(15);
// Bounds how long sleep and hold go on before they look at the connection again.
constexpr auto HOLD_POLL_INTERVAL = std::chrono::milliseconds(50);
// RFB has no wheel message: a notch is a press and release of button 4 or 5.
constexpr int SCROLL_UP_BUTTON = 4, SCROLL_DOWN_BUTTON = 5;

// One row of the step grammar. The argument counts cover positional words only, neither the step's
// name nor its options.
struct step_form {
    const char *name;
    size_t min_args, max_args;
    std::vector<std::string> options;  // all take a value
    // Error messages quote this text up to the first double space, so the synopsis itself must
    // hold single spaces only.
    const char *help;
};

// The single table behind parsing, error messages and help. A new step needs a row here, a branch
// in parse_step if it has arguments to convert, and one in run_step or run_screen_step; a step
// that sends input also belongs in INPUT_STEPS. The table is built on first use and never changes,
// so pointers into it stay valid.
const std::vector<step_form> &forms() {
    static const std::vector<step_form> table = {
        {"type",
         1,
         1,
         {"--delay"},
         "type TEXT [--delay MS]    text, with \\n \\r \\t \\e \\\\ escapes"},
        {"key", 1, 64, {}, "key COMBO...              ctrl+shift+t, shift-a, Page_Down, 0xff0d"},
        {"keydown", 1, 1, {}, "keydown KEY               press a key and keep it down"},
        {"keyup", 1, 1, {}, "keyup KEY                 release it"},
        {"move", 2, 2, {}, "move X Y                  move the pointer"},
        {"click", 2, 3, {}, "click X Y [BUTTON]        1 left (default), 2 middle, 3 right"},
        {"dblclick", 2, 2, {}, "dblclick X Y              double click with button 1"},
        {"mousedown", 1, 1, {}, "mousedown BUTTON          press a button where the pointer is"},
        {"mouseup", 1, 1, {}, "mouseup BUTTON            release it"},
        {"drag", 4, 4, {}, "drag X1 Y1 X2 Y2          button 1 held from one point to the other"},
        {"scroll", 1, 2, {}, "scroll up|down [N]        N clicks of the wheel (default 1)"},
        {"sleep", 1, 1, {}, "sleep SECONDS             wait"},
        {"hold",
         1,
         1,
         {},
         "hold SECONDS              keep the connection open (a server may drop"
         "\n                            a clipboard when its owner leaves)"},
        {"wait-stable",
         1,
         2,
         {"--ignore", "--timeout"},
         "wait-stable SECONDS [REGION] [--ignore REGION]... [--timeout S]"},
        {"wait-change", 0, 1, {"--timeout"}, "wait-change [REGION] [--timeout S]"},
        {"wait-image",
         1,
         2,
         {"--tolerance", "--timeout"},
         "wait-image FILE.png [REGION] [--tolerance N] [--timeout S]   prints where"},
        {"screenshot", 1, 2, {"--cursor"}, "screenshot FILE.png [REGION] [--cursor]"},
        {"clipboard-set", 1, 1, {}, "clipboard-set TEXT        UTF-8; escapes as in type"},
        {"clipboard-get",
         0,
         0,
         {"--timeout"},
         "clipboard-get [--timeout S]   prints the server's text"},
        {"resize",
         1,
         1,
         {"--timeout"},
         "resize WxH [--timeout S]  ask the server for a new screen size"},
    };
    return table;
}

// Matches the whole name, case included; null means there is no such step.
const step_form *find_form(const std::string &name) {
    for (const step_form &s : forms())
        if (name == s.name) return &s;
    return nullptr;
}

int coordinate(const std::string &text, const char *what) {
    return parse_int(text, 0, MAX_COORDINATE, what);
}

// The limit of 8 keeps 1 << (button - 1) within the eight bits of an RFB button mask: button 8
// gives 128.
int button_number(const std::string &text) {
    if (text == "left") return 1;
    if (text == "middle") return 2;
    if (text == "right") return 3;
    return parse_int(text, 1, 8, "button");
}

// "WxH", each 1 to 65535.
void parse_size(const std::string &text, int &w, int &h) {
    // Splits at the first x only, so "1024x768" gives "1024" and "768", while a second x would end
    // up in the height text given to parse_int.
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        throw usage_error("a size is WIDTHxHEIGHT, such as 1024x768, not '" + text + "'");
    w = parse_int(text.substr(0, x), 1, 65535, "width");
    h = parse_int(text.substr(x + 1), 1, 65535, "height");
}

// run_resize deals with VNC_RESIZE_OK and VNC_RESIZE_FORWARDED before it calls this, so only
// refusals get here. It prints the number as well, which keeps a status from the default branch
// identifiable.
const char *resize_status_text(int status) {
    switch (status) {
        case VNC_RESIZE_PROHIBITED:
            return "resizing is prohibited";
        case VNC_RESIZE_OUT_OF_RESOURCES:
            return "out of resources";
        case VNC_RESIZE_INVALID_LAYOUT:
            return "invalid screen layout";
        default:
            return "unknown failure";
    }
}

// Tells two kinds of failure apart: a negative result means that no usable answer came, and the
// reason is in the client's text; any other value is the server's own status.
void run_resize(const step &st, step_context &ctx) {
    session &s = ctx.s;
    const double timeout_s = st.timeout_s.value_or(ctx.default_timeout_s);
    // The cap comes before the cast because converting a double too large for int is undefined. A
    // time-out of 1.5 s becomes 1500 ms.
    const int ms = std::max(0, static_cast<int>(std::min(timeout_s * 1000, 1e9)));
    // The server reports its layout with its first updates; only then may it be asked.
    s.sync_within(ms);
    const std::string size = std::to_string(st.width) + "x" + std::to_string(st.height);
    const int status = vnc_request_desktop_size(s.handle(), st.width, st.height, ms);
    if (status < 0) {
        // Checked first, so that a lost connection is reported as such and not as a resize
        // problem.
        s.check_alive();
        // The return value does not say why the request failed, so the cause is picked by phrases
        // in the client's message. If the library rewords them, both cases fall through to the
        // general failure and a time-out loses its own exit code.
        const std::string text = client_text(s.handle());
        if (text.find("Timed out") != std::string::npos)
            throw failure(EXIT_TIMEOUT,
                          "timed out waiting for the answer to the resize to " + size);
        if (text.find("not accepted") != std::string::npos)
            throw failure(EXIT_FAILED, s.name() +
                                           " cannot be resized by a client "
                                           "(it does not speak ExtendedDesktopSize)");
        throw failure(EXIT_FAILED, "cannot resize to " + size + ": " + text);
    }
    // Added before the status is judged, so a refused resize leaves them in the result too. Width
    // and height are the requested ones, not measured from the screen.
    ctx.result.add("width", st.width).add("height", st.height).add("status", status);
    // Counts as success although the size may not have changed yet; the step does not wait for the
    // guest.
    if (status == VNC_RESIZE_FORWARDED) {
        report().note("the request for " + size + " was passed on to the guest");
        return;
    }
    if (status != VNC_RESIZE_OK)
        throw failure(EXIT_FAILED, s.name() + " refused the size " + size + ": " +
                                       resize_status_text(status) + " (status " +
                                       std::to_string(status) + ")");
    report().note("resized to " + size);
}

std::string decoded(const std::string &text) {
    std::string out, error;
    if (!decode_escapes(text, out, error)) throw usage_error(error);
    return out;
}

// The lookup returns a signed number so that a negative one can mean an unknown name; the cast is
// reached only for valid keysyms.
uint32_t keysym_named(const std::string &name) {
    int32_t ks = vnc_keysym_from_name(name.c_str());
    if (ks < 0) throw usage_error(vnc_last_error());
    return static_cast<uint32_t>(ks);
}

// Refuses only a name whose extension promises another format. "-" and names without an extension
// pass, and case does not matter, so "a.PNG" is accepted.
void check_png_name(const std::string &path) {
    if (path == "-") return;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "shots.d/one" the dot is at 5 and the
    // slash at 7, so the file has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
    std::string ext = path.substr(dot + 1);
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can have.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (ext != "png") {
        throw usage_error("cannot write " + path + ": only PNG is written, and a ." + ext +
                          " name would hold PNG bytes; use a .png name");
    }
}

}  // namespace

// For valid text the position is npos, and the search for a NUL then covers the whole string. With
// "a", NUL, 0xFF the position is 2 and the NUL is reported; with 0xFF, NUL it is 0, nothing is
// searched and byte 1 is reported.
void check_clipboard_text(const std::string &text) {
    const size_t bad = invalid_utf8_at(text);
    // Reported in the order the text is read: a NUL before the first invalid byte comes first.
    // A valid character decodes to U+0000 only as the single byte 0.
    if (std::string_view(text).substr(0, bad).find('\0') != std::string_view::npos)
        throw usage_error("cannot put the text on the clipboard: it holds a NUL character");
    if (bad != std::string_view::npos)
        throw usage_error(
            "cannot put the text on the clipboard: the text is not valid UTF-8 "
            "(byte " +
            std::to_string(bad + 1) + ")");
}

// Removes the quotes but leaves backslashes in the words, because parse_step decodes escapes only
// for the steps that take text.
std::vector<std::string> split_step_line(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that '' still yields a word: "type ''" gives two words, the
    // second empty.
    bool in_word = false;
    // The quote character that is open, or NUL outside quotes.
    char quote = '\0';
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            } else if (quote == '"' && c == '\\' && i + 1 < line.size()) {
                // The pair is copied whole, so an escaped quote does not close the string and the
                // decoder still sees the backslash. Inside '...' a backslash is an ordinary
                // character.
                word += c;
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            // A quote does not start a new word, so a"b c"d is the single word ab cd.
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            // Outside quotes a backslash takes the next character along, even a blank or a quote,
            // so neither splits the word nor opens a string. A backslash at the end of the line is
            // kept alone.
            if (c == '\\' && i + 1 < line.size()) word += line[i++];
            word += line[i];
            in_word = true;
        }
    }
    if (quote != '\0') throw usage_error("unclosed " + std::string(1, quote) + " in step: " + line);
    // The last word has no blank after it to push it.
    if (in_word) words.push_back(word);
    return words;
}

// Works in passes: look up the form, sort the words into arguments and options, check the number
// of arguments, then convert the values. Everything is refused by throwing, so a returned step has
// its numbers in range and run_step does not check them again.
step parse_step(const std::vector<std::string> &words) {
    if (words.empty()) throw usage_error("empty step");
    step st;
    st.name = words[0];
    // Words are joined with single spaces, so messages show the step without its quotes.
    for (const std::string &w : words) st.source += (st.source.empty() ? "" : " ") + w;
    const step_form *form = find_form(st.name);
    if (form == nullptr)
        throw usage_error("unknown step '" + st.name + "' (vncdrive do --help lists the steps)");
    // For click this gives " (step: click X Y [BUTTON])". A help text without a double space is
    // quoted whole, since find then returns npos.
    const std::string see =
        " (step: " + std::string(form->help).substr(0, std::string(form->help).find("  ")) + ")";
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> options;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        // Words with a single dash, and a bare "--", count as arguments.
        if (w.size() < 3 || w.compare(0, 2, "--") != 0) {
            args.push_back(w);
            continue;
        }
        std::string name = w, value;
        bool inline_value = false;
        // Only the first '=' splits; later ones stay in the value. The flag is needed because
        // "--timeout=" has an empty value and must not take the next word instead.
        if (size_t eq = w.find('='); eq != std::string::npos) {
            name = w.substr(0, eq), value = w.substr(eq + 1), inline_value = true;
        }
        if (std::find(form->options.begin(), form->options.end(), name) == form->options.end())
            throw usage_error("unknown option " + name + " in step '" + st.source + "'" + see);
        if (name == "--cursor") {  // the one option without a value
            if (inline_value) throw usage_error("option --cursor takes no value" + see);
            st.paint_cursor = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= words.size()) throw usage_error("option " + name + " needs a value" + see);
            // The next word is the value whatever it looks like, even if it starts with "--".
            value = words[++i];
        }
        options.emplace_back(name, value);
    }
    // The branches below index args without looking at its size and rely on this check, so
    // min_args in the table must cover each index they use unconditionally.
    if (args.size() < form->min_args)
        throw usage_error("missing arguments in step '" + st.source + "'" + see);
    if (args.size() > form->max_args)
        throw usage_error("unexpected argument '" + args[form->max_args] + "' in step '" +
                          st.source + "'" + see);
    // Converted in the order given: a repeated --ignore adds a region, while for the others the
    // last one wins.
    for (const auto &[name, value] : options) {
        if (name == "--timeout") st.timeout_s = parse_seconds(value, 0, MAX_SECONDS, "time-out");
        if (name == "--ignore") st.ignore.push_back(parse_region(value));
        if (name == "--tolerance") st.tolerance = parse_int(value, 0, 255, "tolerance");
        if (name == "--delay") st.delay_ms = parse_int(value, 0, 60000, "delay");
    }
    const std::string &n = st.name;
    if (n == "type" || n == "clipboard-set") {
        st.text = decoded(args[0]);
        if (n == "clipboard-set") check_clipboard_text(st.text);
    } else if (n == "key") {
        for (const std::string &combo : args) {
            // There is no client yet, so the combo is only checked here. Its text is kept and
            // run_step passes it on again with a client.
            if (vnc_send_key_combo(nullptr, combo.c_str()) != 0)
                throw usage_error(vnc_last_error());
            st.combos.push_back(combo);
        }
    } else if (n == "keydown" || n == "keyup") {
        st.keysym = keysym_named(args[0]);
    } else if (n == "move" || n == "click" || n == "dblclick") {
        st.x = coordinate(args[0], "x"), st.y = coordinate(args[1], "y");
        // Without a third word the button keeps its default of 1, which for dblclick is the only
        // case.
        if (args.size() > 2) st.button = button_number(args[2]);
    } else if (n == "mousedown" || n == "mouseup") {
        st.button = button_number(args[0]);
    } else if (n == "drag") {
        st.x = coordinate(args[0], "x"), st.y = coordinate(args[1], "y");
        st.x2 = coordinate(args[2], "x"), st.y2 = coordinate(args[3], "y");
    } else if (n == "scroll") {
        if (args[0] != "up" && args[0] != "down")
            throw usage_error("scroll wants 'up' or 'down', not '" + args[0] + "'");
        st.up = args[0] == "up";
        if (args.size() > 1) st.count = parse_int(args[1], 1, 1000, "number of clicks");
    } else if (n == "sleep" || n == "hold" || n == "wait-stable") {
        st.seconds = parse_seconds(args[0], 0, MAX_SECONDS, "number of seconds");
        // Only wait-stable gets here with a second argument; the table allows sleep and hold just
        // one.
        if (args.size() > 1) st.area = parse_region(args[1]);
    } else if (n == "resize") {
        parse_size(args[0], st.width, st.height);
    } else if (n == "wait-change") {
        if (!args.empty()) st.area = parse_region(args[0]);
    } else if (n == "wait-image" || n == "screenshot") {
        st.file = args[0];
        if (args.size() > 1) st.area = parse_region(args[1]);
        if (n == "screenshot") {
            check_png_name(st.file);
        } else if (access(st.file.c_str(), F_OK) == 0) {
            // A picture that an earlier step writes is read when the step runs.
            std::string error;
            // A picture that exists but cannot be read as PNG is refused now, before there is a
            // connection. If the file does not exist, the image stays empty.
            if (!read_png(st.file, st.image, error)) throw usage_error(error);
        }
    }
    return st;
}

namespace {

// A session that uses the clipboard announces the Extended Clipboard: UTF-8 both ways, and the
// current clipboard can be asked for.
int32_t clipboard_features(const std::vector<step> &steps) {
    for (const step &st : steps)
        if (st.name.rfind("clipboard-", 0) == 0) return VNC_FEATURE_EXTENDED_CLIPBOARD;
    return 0;
}

// One resize step anywhere in the list is enough, since the features hold for the whole session.
int32_t resize_features(const std::vector<step> &steps) {
    for (const step &st : steps)
        if (st.name == "resize") return VNC_FEATURE_DESKTOP_RESIZE;
    return 0;
}

}  // namespace

// Goes through the steps in order, because whether a screenshot can have the pointer painted in
// depends on a pointer step having come before it.
int32_t features_for(const std::vector<step> &steps) {
    static const char *const POINTER_STEPS[] = {"move",      "click",   "dblclick", "drag",
                                                "mousedown", "mouseup", "scroll"};
    bool cursor = false, moved = false;
    for (const step &st : steps) {
        if (std::find(std::begin(POINTER_STEPS), std::end(POINTER_STEPS), st.name) !=
            std::end(POINTER_STEPS))
            moved = true;
        if (st.name != "screenshot") continue;
        if (st.paint_cursor && !moved) {  // the server draws the pointer in: no shape needed
            cursor = false;
            // Final for the whole session, even if an earlier screenshot had set the flag; going
            // on would let a later screenshot set it again.
            break;
        }
        cursor = true;
    }
    // The other two features scan the full list themselves, so the early break above does not hide
    // steps from them.
    return (cursor ? VNC_FEATURE_CURSOR : 0) | clipboard_features(steps) | resize_features(steps);
}

// The string is static, so the returned pointer stays valid for the rest of the program.
const char *steps_help() {
    static const std::string text = [] {
        std::string t;
        for (const step_form &s : forms()) t += "  " + std::string(s.help) + "\n";
        return t;
    }();
    return text.c_str();
}

// Expects a step from parse_step. Names without a branch here go to run_screen_step; values to
// report go into ctx.result, and failures leave as exceptions.
void run_step(const step &st, step_context &ctx) {
    session &s = ctx.s;
    const std::string &n = st.name;
    vnc_client *c = s.handle();
    static const std::vector<std::string> INPUT_STEPS = {
        "type",     "key",       "keydown", "keyup", "move",   "click",
        "dblclick", "mousedown", "mouseup", "drag",  "scroll", "clipboard-set"};
    // Done before anything goes out, so the mark is there even if the step fails halfway. sleep,
    // hold, resize and the screen steps do not set it here.
    if (std::find(INPUT_STEPS.begin(), INPUT_STEPS.end(), n) != INPUT_STEPS.end()) s.mark_sent();
    if (n == "type") {
        // With a delay the text is cut into single characters so that there is a place to pause
        // between them; without one, runs of text go out together.
        std::vector<typing_piece> pieces = typing_pieces(st.text, st.delay_ms > 0);
        int typed = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Pauses fall between pieces only: five pieces make four pauses.
            if (i > 0 && st.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(st.delay_ms));
            // A piece without text stands for one key, such as Return for \r, and counts as one
            // character.
            if (pieces[i].text.empty()) {
                s.key(pieces[i].keysym, true);
                s.key(pieces[i].keysym, false);
                ++typed;
            } else {
                int n_typed = vnc_type_text(c, pieces[i].text.c_str());
                if (n_typed < 0) s.send_failed("the text");
                typed += n_typed;
            }
        }
        ctx.result.add("characters", typed);
    } else if (n == "key") {
        for (const std::string &combo : st.combos)
            if (vnc_send_key_combo(c, combo.c_str()) != 0) s.send_failed("the key " + combo);
    } else if (n == "keydown" || n == "keyup") {
        // keydown sends the press alone; a keyup step has to release the key.
        s.key(st.keysym, n == "keydown");
    } else if (n == "move") {
        // Held buttons are passed along, so mousedown, move and mouseup together make a drag.
        s.pointer(st.x, st.y, s.pointer_buttons());
    } else if (n == "click" || n == "dblclick") {
        // Button 3 gives mask 4. Clicks send whole masks and do not merge in held buttons, so a
        // button held by an earlier mousedown is released by the move below.
        const int mask = 1 << (st.button - 1);
        // Move there first, so that the press lands where the pointer already is.
        s.pointer(st.x, st.y, 0);
        // The clicks of a double click follow each other without a pause and at the same point.
        for (int i = 0; i < (n == "dblclick" ? 2 : 1); ++i) {
            s.buttons(mask);
            s.buttons(0);
        }
    } else if (n == "mousedown") {
        s.buttons(s.pointer_buttons() | (1 << (st.button - 1)));
    } else if (n == "mouseup") {
        // Clears one bit and leaves the others: with buttons 1 and 3 held (mask 5), releasing 1
        // leaves 4.
        s.buttons(s.pointer_buttons() & ~(1 << (st.button - 1)));
    } else if (n == "drag") {
        s.pointer(st.x, st.y, 0);
        s.buttons(1);
        // Multiplying before dividing makes the last move land exactly on the end. From x 100 to
        // 110 the moves go to 101, 102, 103, 105, 106, 107, 108 and 110; dividing first would stop
        // at 108. The largest product, 65535 * 8, fits an int.
        for (int i = 1; i <= DRAG_MOVES; ++i) {
            std::this_thread::sleep_for(DRAG_MOVE_INTERVAL);
            s.pointer(st.x + (st.x2 - st.x) * i / DRAG_MOVES,
                      st.y + (st.y2 - st.y) * i / DRAG_MOVES, 1);
        }
        s.buttons(0);
    } else if (n == "scroll") {
        // Up is button 4, mask 8; down is button 5, mask 16. Held buttons are merged in so that
        // scrolling does not release them.
        const int mask = 1 << ((st.up ? SCROLL_UP_BUTTON : SCROLL_DOWN_BUTTON) - 1);
        const int held = s.pointer_buttons();
        for (int i = 0; i < st.count; ++i) {
            s.buttons(held | mask);
            s.buttons(held);
        }
    } else if (n == "sleep" || n == "hold") {
        // The end is fixed once, so slices that oversleep do not add up. The last slice is
        // shortened to what remains, and a remainder that has turned negative makes sleep_for
        // return at once.
        clock::time_point end = deadline_after(st.seconds);
        while (clock::now() < end) {
            s.check_alive();
            std::this_thread::sleep_for(
                std::min<clock::duration>(HOLD_POLL_INTERVAL, end - clock::now()));
        }
        // Catches a connection lost during the last slice, and is the only check when the duration
        // is 0.
        s.check_alive();
    } else if (n == "resize") {
        run_resize(st, ctx);
    } else if (n == "clipboard-set") {
        // UTF-8 over the Extended Clipboard; a server without it takes Latin-1 only, and text
        // outside Latin-1 is then refused rather than sent with '?'.
        if (vnc_send_clipboard_utf8(c, st.text.data(), static_cast<int>(st.text.size()),
                                    VNC_CLIPBOARD_EXACT) < 0) {
            // As in run_resize, a lost connection is reported ahead of the clipboard problem.
            s.check_alive();
            const std::string reason = client_text(c);
            // The client's reason does not name the character, so the conversion is repeated here
            // for its more exact error. That case is a usage error, because the text is at fault
            // and not the server.
            std::string latin1, error;
            if (reason == "Clipboard text outside Latin-1" &&
                !utf8_to_latin1(st.text, latin1, error))
                throw usage_error("cannot put the text on the clipboard: " + error +
                                  " (this server takes no UTF-8 clipboard text)");
            throw failure(EXIT_FAILED,
                          "cannot put the text on the clipboard of " + s.name() + ": " + reason);
        }
    } else {
        run_screen_step(st, ctx);
    }
}

}  // namespace tool
