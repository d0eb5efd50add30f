// The subcommands of the vncdrive tool, declared on CLI11. Each registers itself with its help
// text and a function that runs it once the arguments are parsed; failures are thrown as
// tool::failure.
#ifndef VNCDRIVE_TOOL_COMMANDS_H
#define VNCDRIVE_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "session.h"
#include "steps.h"

namespace tool {

struct command {
    std::string name;
    std::string summary;  // one line for the overview
    std::string help;     // the text of "vncdrive NAME --help"
    CLI::App *app = nullptr;
    std::function<int()> run;
};

std::vector<command> &all_commands();

// Adds the subcommand with its --json and --quiet options; run is set by the caller.
command &add_command(CLI::App &parent, const std::string &name, const std::string &summary,
                     const std::string &help);

// What every command that connects takes: the address, --timeout and --password-file.
struct connection_args {
    std::string address;
    std::optional<std::string> timeout;
    std::optional<std::string> password_file;
    bool scancodes = false;               // the commands that type: keys as scancodes
    std::optional<std::string> security;  // --security LIST
    bool tls = false;
    std::optional<std::string> tls_ca;
    std::optional<std::string> tls_name;
    bool tls_anonymous = false;
    std::optional<std::string> user;
    std::optional<std::string> encoding;  // --encoding zrle|tight
    std::optional<std::string> jpeg;      // --jpeg Q (0..9): Tight with JPEG
    std::optional<std::string> compress;  // --compress L (0..9): Tight's zlib effort
};
void add_connection_options(CLI::App &app, connection_args &args);
// --scancodes, for the commands that press keys.
void add_scancodes_option(CLI::App &app, connection_args &args);
extern const char *const SCANCODES_HELP;

// The checked address, time-out (default_timeout_s unless --timeout) and password source.
struct client_setup {
    server_address address;
    double timeout_s = 10;
    std::optional<std::string> password_file;
    bool scancodes = false;
    connect_settings settings;
};
constexpr double DEFAULT_TIMEOUT_S = 10;
client_setup setup_from(const connection_args &args, double default_timeout_s = DEFAULT_TIMEOUT_S);
// The password of --password-file or VNC_PASSWORD; with --user and neither, asked for on the
// terminal (Plain always sends one).
std::optional<std::string> password_for(const client_setup &setup);

// Connects, runs the steps in order over the one connection and ends it so that everything
// sent is delivered. A failing step's message names it when there is more than one.
int run_steps(const client_setup &setup, const std::vector<step> &steps, bool script);

// The help text's part about ADDR, the password and the exit status.
extern const char *const CONNECTION_HELP;

void register_client_commands(CLI::App &app);  // commands_client.cpp
void register_do_command(CLI::App &app);       // do_command.cpp
void register_info_command(CLI::App &app);     // info.cpp
void register_server_commands(CLI::App &app);  // commands_server.cpp

}  // namespace tool

#endif
