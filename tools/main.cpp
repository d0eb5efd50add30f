// vncdrive: drive a VNC server from the command line, or try the library on its own test server.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "session.h"
#include "vnc_client.h"

namespace {

const std::vector<const tool::command *> &all_commands() {
    static const std::vector<const tool::command *> commands = {
        &tool::SCREENSHOT_COMMAND,  &tool::TYPE_COMMAND,  &tool::KEY_COMMAND,
        &tool::MOVE_COMMAND,        &tool::CLICK_COMMAND, &tool::CLIPBOARD_COMMAND,
        &tool::WAIT_STABLE_COMMAND, &tool::SERVE_COMMAND, &tool::DEMO_COMMAND,
    };
    return commands;
}

const tool::command *find_command(const std::string &name) {
    for (const tool::command *c : all_commands())
        if (c->name == name) return c;
    return nullptr;
}

void print_overview(std::FILE *out) {
    std::fprintf(out,
                 "usage: vncdrive COMMAND [ARGS...]\n\n"
                 "Drives a VNC (RFB) server: screenshots, keys, text, pointer, clipboard.\n\n"
                 "Commands:\n");
    for (const tool::command *c : all_commands())
        std::fprintf(out, "  %-12s %s\n", std::string(c->name).c_str(),
                     std::string(c->summary).c_str());
    std::fprintf(out,
                 "\nvncdrive COMMAND --help describes a command. Try: vncdrive demo\n"
                 "Exit status: 0 done, 1 failed, 2 bad arguments, 3 timed out.\n");
}

int run(int argc, char **argv) {
    if (argc < 2) {
        print_overview(stderr);
        return tool::EXIT_USAGE;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2) {
            if (const tool::command *c = find_command(argv[2])) {
                std::cout << c->help;
                return tool::EXIT_OK;
            }
        }
        print_overview(stdout);
        return tool::EXIT_OK;
    }
    if (name == "--version") {
        std::printf("vncdrive %s\n", vnc_version());
        return tool::EXIT_OK;
    }
    const tool::command *c = find_command(name);
    if (c == nullptr) {
        throw tool::usage_error("unknown command '" + name +
                                "' (vncdrive --help lists the commands)");
    }
    return c->run(std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace

int main(int argc, char **argv) {
    int code = tool::EXIT_OK;
    try {
        code = run(argc, argv);
    } catch (const tool::failure &f) {
        std::fprintf(stderr, "vncdrive: %s\n", f.what());
        code = f.code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vncdrive: %s\n", e.what());
        code = tool::EXIT_FAILED;
    }
    if (tool::connect_thread_abandoned()) {
        // A connection attempt still runs on another thread with its handle: leave at once.
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    return code;
}
