// vncdrive: drive a VNC server from the command line, or try the library on its own test server.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "output.h"
#include "session.h"
#include "vnc_client.h"

namespace {

using tool::all_commands;

// Exact, case-sensitive match. The pointer leads into the list behind all_commands() and is not
// the caller's to free; null means that no command has this name.
const tool::command *find_command(const std::string &name) {
    for (const tool::command &c : all_commands())
        if (c.name == name) return &c;
    return nullptr;
}

void print_overview(std::FILE *out) {
    std::fprintf(out,
                 "usage: vncdrive COMMAND [ARGS...]\n\n"
                 "Drives a VNC (RFB) server: screenshots, keys, text, pointer, clipboard, and\n"
                 "whole sessions of such steps over one connection (vncdrive do).\n\n"
                 "Commands:\n");
    for (const tool::command &c : all_commands())
        std::fprintf(out, "  %-12s %s\n", c.name.c_str(), c.summary.c_str());
    std::fprintf(out,
                 "\nvncdrive COMMAND --help describes a command. Try: vncdrive demo\n"
                 "Every command takes --json (one line of JSON) and --quiet.\n"
                 "Exit status: 0 done, 1 failed, 2 bad arguments, 3 timed out.\n");
}

// CLI11's complaints, said the way the tool says everything else.
tool::failure usage_failure(const CLI::ParseError &e, const std::string &command) {
    const std::string see = " (see: vncdrive " + command + " --help)";
    std::string what = e.what();
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr)
        return tool::usage_error("missing arguments" + see);
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        // CLI11 puts the option's name before the first colon: "--timeout: 1 required FLOAT
        // missing" is reported as "option --timeout needs a value".
        std::string option = what.substr(0, what.find(':'));
        if (what.find("missing") != std::string::npos || what.find("at least") != std::string::npos)
            return tool::usage_error("option " + option + " needs a value" + see);
        return tool::usage_error("option " + option + ": " + what + see);
    }
    return tool::usage_error(what + see);
}

int run(int argc, char **argv) {
    CLI::App app("vncdrive", "vncdrive");
    // Without this, CLI11 would answer --help on the top-level app itself.
    app.set_help_flag();  // the tool prints its own help texts
    tool::register_client_commands(app);
    tool::register_do_command(app);
    tool::register_info_command(app);
    tool::register_server_commands(app);
    // Goes over the commands known by now; one added after this loop would have no -h or --help.
    for (tool::command &c : all_commands()) c.app->set_help_flag("-h,--help");

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // A bare call counts as a mistake, so the text goes to standard error with a usage status,
        // whereas a request for help prints to standard output and succeeds.
        print_overview(stderr);
        return tool::EXIT_USAGE;
    }
    const std::string name = args[0];
    if (name == "--help" || name == "-h" || name == "help") {
        // A name that is not a command, as in "help foo", falls back to the overview and still
        // exits with 0.
        const tool::command *c = args.size() > 1 ? find_command(args[1]) : nullptr;
        if (c != nullptr)
            std::cout << c->help;
        else
            print_overview(stdout);
        return tool::EXIT_OK;
    }
    if (name == "--version") {
        std::printf("vncdrive %s\n", vnc_version());
        return tool::EXIT_OK;
    }
    // Looked up before CLI11 parses anything, so the first argument has to be the command and c is
    // not null from here on.
    const tool::command *c = find_command(name);
    if (c == nullptr) {
        throw tool::usage_error("unknown command '" + name +
                                "' (vncdrive --help lists the commands)");
    }
    try {
        // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
        // would be reported as a usage failure.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << c->help;
        return tool::EXIT_OK;
    } catch (const CLI::ParseError &e) {
        throw usage_failure(e, name);
    }
    // Arguments that CLI11 hands back as unmatched are refused here, before the command runs; only
    // the first is named.
    std::vector<std::string> extra = c->app->remaining();
    if (!extra.empty()) {
        const std::string see = " (see: vncdrive " + name + " --help)";
        // A lone "-" counts as an argument, not an option. The text is cut at "=", so "--foo=bar"
        // is reported as "--foo".
        if (extra[0].size() > 1 && extra[0][0] == '-')
            throw tool::usage_error("unknown option " + extra[0].substr(0, extra[0].find('=')) +
                                    see);
        throw tool::usage_error("unexpected argument '" + extra[0] + "'" + see);
    }
    return c->run();
}

}  // namespace

int main(int argc, char **argv) {
    int code = tool::EXIT_OK;
    std::string command = argc > 1 ? argv[1] : "";
    try {
        code = run(argc, argv);
        // Failures write their JSON line in the handlers below; a command that returns another
        // code without throwing gets none from here.
        if (code == tool::EXIT_OK) tool::report().finish_ok(command);
    } catch (const tool::failure &f) {
        // A failure brings its own exit code, such as the one for a time-out; other exceptions end
        // as EXIT_FAILED.
        std::fprintf(stderr, "vncdrive: %s\n", f.what());
        tool::report().finish_failed(command, f.code, f.what());
        code = f.code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vncdrive: %s\n", e.what());
        tool::report().finish_failed(command, tool::EXIT_FAILED, e.what());
        code = tool::EXIT_FAILED;
    }
    if (tool::connect_thread_abandoned()) {
        // A connection attempt still runs on another thread with its handle: leave at once.
        std::fflush(stdout);
        // _exit does not flush stdio's buffers, so output still held there would be lost without
        // these calls.
        std::fflush(stderr);
        // Also skips the static destructors, which would otherwise run while the other thread is
        // still working.
        _exit(code);
    }
    return code;
}
