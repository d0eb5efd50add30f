// The steps of a session: what `vncdrive do` runs in order over one connection, and what each
// one-shot command runs alone. Steps are parsed and checked before anything connects.
#ifndef VNCDRIVE_TOOL_STEPS_H
#define VNCDRIVE_TOOL_STEPS_H

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "png_writer.h"
#include "session.h"

namespace tool {

struct step {
    std::string name;                  // "type", "key", "wait-image"...
    std::string source;                // the step as written, for messages
    std::string text;                  // type, clipboard-set: what to send (escapes decoded)
    std::vector<std::string> combos;   // key
    uint32_t keysym = 0;               // keydown, keyup
    int x = 0, y = 0, x2 = 0, y2 = 0;  // move, click, dblclick, drag
    int button = 1;                    // click, mousedown, mouseup
    int count = 1;                     // scroll: clicks of the wheel
    bool up = false;                   // scroll
    int delay_ms = 0;                  // type: between characters
    double seconds = 0;                // sleep, hold, wait-stable
    std::optional<double> timeout_s;   // a wait's own time-out
    std::optional<region> area;        // waits and screenshot
    std::vector<region> ignore;        // wait-stable
    std::string file;                  // screenshot, wait-image
    rgb_image image;                   // wait-image: the picture looked for
    int tolerance = 0;                 // wait-image: per channel
    bool paint_cursor = false;         // screenshot: the pointer in the picture
};

// Splits a step line into words: blanks separate them, and '...' or "..." group blanks into
// one (a backslash before a quote inside "..." keeps it; the escape is decoded later).
std::vector<std::string> split_step_line(const std::string &line);

// One step from its words; throws a usage failure naming the step.
step parse_step(const std::vector<std::string> &words);

// The steps' one-line descriptions, for help texts.
const char *steps_help();

// What a step sees while it runs.
struct step_context {
    session &s;
    double default_timeout_s;
    bool in_script;      // a step of `do`: printed output ends its line
    json_object result;  // what the step reports under --json
};

// The extensions (VNC_FEATURE_*) a session running these steps asks for: the pointer's shape apart
// from the screen when a screenshot is taken, unless a screenshot that wants the pointer in comes
// before the steps have put the pointer anywhere (then the server draws it where it is).
int32_t features_for(const std::vector<step> &steps);

// Runs one step; throws a failure.
void run_step(const step &st, step_context &ctx);

// Screen waits and screenshots (screen_steps.cpp).
void run_screen_step(const step &st, step_context &ctx);

}  // namespace tool

#endif
