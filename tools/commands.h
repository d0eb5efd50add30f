// The subcommands of the vncdrive tool. Each takes its arguments after the subcommand name and
// returns the exit status; failures are thrown as tool::failure.
#ifndef VNCDRIVE_TOOL_COMMANDS_H
#define VNCDRIVE_TOOL_COMMANDS_H

#include <string>
#include <string_view>
#include <vector>

namespace tool {

struct command {
    std::string_view name;
    std::string_view summary;  // one line for the overview
    std::string_view help;     // the text of "vncdrive NAME --help"
    int (*run)(const std::vector<std::string> &args);
};

// Client commands (commands_client.cpp).
extern const command SCREENSHOT_COMMAND;
extern const command TYPE_COMMAND;
extern const command KEY_COMMAND;
extern const command MOVE_COMMAND;
extern const command CLICK_COMMAND;
extern const command CLIPBOARD_COMMAND;
extern const command WAIT_STABLE_COMMAND;
// Test-server commands (commands_server.cpp).
extern const command SERVE_COMMAND;
extern const command DEMO_COMMAND;

}  // namespace tool

#endif
