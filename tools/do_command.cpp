// vncdrive do: a whole session over one connection, its steps from the command line or, with
// '-', one a line from standard input.
#include <iostream>

#include "commands.h"

namespace tool {
namespace {

struct do_args {
    connection_args connection;
    std::vector<std::string> steps;
};

// Returns at least one parsed step or throws, so run_steps is not handed an empty list.
std::vector<step> read_steps(const std::vector<std::string> &texts) {
    std::vector<std::string> lines;
    // The dash means standard input only when it is the sole argument; next to other steps it is
    // parsed like any step.
    if (texts.size() == 1 && texts[0] == "-") {
        std::string line;
        while (std::getline(std::cin, line)) {
            // getline removes the line feed but leaves the carriage return of a CRLF script, which
            // would otherwise stick to the last word.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    } else {
        lines = texts;
    }
    std::vector<step> steps;
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t first = lines[i].find_first_not_of(" \t");
        // The skip applies to command-line steps too. Only a '#' that is the first non-blank
        // character marks a comment here.
        if (first == std::string::npos || lines[i][first] == '#') continue;  // blank or comment
        try {
            steps.push_back(parse_step(split_step_line(lines[i])));
        } catch (const failure &f) {
            // Lines are numbered with blanks and comments counted, to match the script, while
            // steps count only those parsed so far: for the arguments "# x", "click 1 2" and a bad
            // third one, the message says step 2.
            std::string where = texts.size() == 1 && texts[0] == "-"
                                    ? "line " + std::to_string(i + 1)
                                    : "step " + std::to_string(steps.size() + 1);
            // The code is carried over, so adding the position does not change the exit status.
            throw failure(f.code, where + ": " + f.what());
        }
    }
    if (steps.empty()) throw usage_error("no steps to run (see: vncdrive do --help)");
    return steps;
}

}  // namespace

void register_do_command(CLI::App &app) {
    auto args = std::make_shared<do_args>();
    command &c = add_command(
        app, "do", "run steps in order over one connection",
        std::string(
            "usage: vncdrive do ADDR STEP... [options]\n"
            "       vncdrive do ADDR - [options] < SCRIPT\n\n"
            "Connects once and runs the steps in order; it stops at the first step that\n"
            "fails, with its number and why. Each STEP is one argument (quote it), or with\n"
            "'-' one line of standard input ('#' starts a comment line). Words in a step\n"
            "are separated by blanks; '...' and \"...\" group them. REGION is X,Y,W,H.\n"
            "Every wait ends at its --timeout S (default: the command's --timeout), and a\n"
            "time-out exits with status 3.\n\n"
            "Steps:\n") +
            steps_help() +
            "\nExample:\n"
            "  vncdrive do 127.0.0.1::5901 'click 100 80' 'type \"hello\\n\"' 'key ctrl+s' \\\n"
            "      'wait-image saved.png --timeout 20' 'screenshot after.png'\n\n" +
            SCANCODES_HELP + CONNECTION_HELP);
    add_connection_options(*c.app, args->connection);
    add_scancodes_option(*c.app, args->connection);
    // Added after ADDR, so the first word is the address and the vector takes all the positionals
    // that follow.
    c.app->add_option("STEP", args->steps)->required();
    c.run = [args] {
        std::vector<step> steps = read_steps(args->steps);  // all checked before connecting
        return run_steps(setup_from(args->connection), steps, true);
    };
}

}  // namespace tool
