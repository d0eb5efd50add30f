// Subcommands around the library's loopback test server: serve and demo.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli.h"
#include "commands.h"
#include "output.h"
#include "password.h"
#include "png_writer.h"
#include "session.h"
#include "test_server_control.h"
#include "vnc_client.h"

namespace tool {
namespace {

// Also bounds how late the serve loop notices a signal or the end of --duration: about 20 ms.
constexpr auto SERVE_POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr auto EVENT_POLL_INTERVAL = std::chrono::milliseconds(10);
constexpr double DEMO_TIMEOUT_S = 10;
constexpr const char *DEMO_TEXT = "Hello from vncdrive!\n";
// The middle of the red square that the test server draws inside its green rectangle.
constexpr int DEMO_CLICK_X = 56;
constexpr int DEMO_CLICK_Y = 56;

// volatile sig_atomic_t is the type that the language lets a signal handler write and ordinary
// code read; the loop in run_serve polls it.
volatile sig_atomic_t s_interrupted = 0;

void on_interrupt(int) {
    // Nothing but the flag is touched, because printing or stopping a server is not allowed inside
    // a signal handler. run_serve does that work once it sees the flag.
    s_interrupted = 1;
}

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Handling both signals replaces their default action, which would kill the process before the
    // last events are flushed and the guard's destructor runs.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

struct serve_args {
    std::optional<std::string> port, password_file, duration;
    std::string mode = "normal";
    bool events = false;
};

// Standard output carries only data, the port line and then any event lines, so a script can read
// it; messages for people go to standard error. The arguments are checked before the server
// starts.
int run_serve(const serve_args &args) {
    int port = 0;
    // Port 0 asks for a free one. start_test_server returns the port really in use, which replaces
    // this value before it is printed.
    if (args.port) port = parse_int(*args.port, 0, 65535, "port");
    const std::string &mode_name = args.mode;
    int mode = test_mode_from_name(mode_name);
    if (mode < 0)
        throw usage_error("unknown mode '" + mode_name + "' (modes: " + test_mode_names() + ")");
    std::optional<clock::time_point> stop_at;
    // The time runs from here, so starting the server counts towards it. The upper limit of 1e7
    // seconds is about 115 days.
    if (args.duration) stop_at = deadline_after(parse_seconds(*args.duration, 0, 1e7, "duration"));
    std::optional<std::string> password = password_from_file_or_env(args.password_file);
    // An empty password counts as none, so the server then asks for no password.
    if (password && password->empty()) password.reset();
    const bool print_events = args.events;

    // The handlers are in place before the port is printed, so a caller that sends SIGTERM as soon
    // as it has read the port still gets an orderly stop.
    catch_interrupts();
    vnc_test_server_set_mode(mode);
    // Declared before the server starts, so that its destructor runs on every way out of the
    // function, a throw from start_test_server included.
    test_server_guard guard;
    port = start_test_server(port, password);
    std::printf("%d\n", port);
    // Standard output is fully buffered when it goes to a pipe; without the flush a script waiting
    // for the port would see nothing.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "vncdrive: test server on 127.0.0.1::%d (%s, mode %s); stop it with Ctrl-C\n",
                 port, password ? "password required" : "no password", mode_name.c_str());
    event_log events;
    // take_new is called even when nothing is to be printed, because the count in the closing
    // message is read from the same log.
    auto flush_events = [&] {
        std::string batch = events.take_new();
        if (print_events && !batch.empty()) {
            std::printf("%s\n", batch.c_str());
            std::fflush(stdout);
        }
    };
    // Without --duration only a signal ends the loop. With --duration 0 the body does not run at
    // all and just the flush below it does.
    while (!s_interrupted && !(stop_at && clock::now() >= *stop_at)) {
        flush_events();
        std::this_thread::sleep_for(SERVE_POLL_INTERVAL);
    }
    // Picks up events that arrived during the last sleep.
    flush_events();
    std::fprintf(stderr, "vncdrive: test server stopped (%d events recorded)\n", events.count());
    return EXIT_OK;
}

struct demo_args {
    std::string output = "demo.png";
    std::optional<std::string> timeout;
};

int run_demo(const demo_args &args) {
    const std::string &out = args.output;
    // The connection, the wait for the first update and the wait for the events each get this
    // time-out in full, so a run may last longer than one of them.
    double timeout_s = DEMO_TIMEOUT_S;
    if (args.timeout) timeout_s = parse_seconds(*args.timeout, 0, 3600, "time-out");

    vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL);
    // Locals are destroyed in reverse order, so the session declared below goes before this guard
    // does.
    test_server_guard guard;
    int port = start_test_server(0, std::nullopt);
    std::fprintf(stderr, "vncdrive: test server on 127.0.0.1::%d\n", port);
    session s(server_address{"127.0.0.1", port}, std::nullopt, timeout_s);
    std::fprintf(stderr, "vncdrive: connected to %s\n", s.name().c_str());

    // Until the first full update is in, the framebuffer does not yet hold the whole screen.
    s.wait_first_update(deadline_after(timeout_s));
    uint32_t *pixels = nullptr;
    int stride = 0, width = 0, height = 0;
    // The pixels are copied while the framebuffer is locked and the PNG is written after it is
    // released, so slow file output does not hold the lock. A null pointer leaves the image empty.
    vnc_lock_framebuffer(s.handle(), &pixels, &stride, &width, &height);
    rgb_image image;
    if (pixels != nullptr) image = copy_region(pixels, stride, 0, 0, width, height);
    vnc_unlock_framebuffer(s.handle());
    std::string error;
    if (!write_png(out, image, error)) throw failure(EXIT_FAILED, error);
    std::fprintf(stderr, "vncdrive: wrote %s (%dx%d)\n", out.c_str(), image.width, image.height);

    int typed = vnc_type_text(s.handle(), DEMO_TEXT);
    // check_alive goes first so that a lost connection is reported as such; the general message is
    // left for a connection that still stands.
    if (typed < 0) {
        s.check_alive();
        throw failure(EXIT_FAILED, "cannot type the demo text");
    }
    // The values are button masks: 0 moves the pointer, 1 presses the left button and 0 releases
    // it, which makes the three pointer events counted below.
    for (int buttons : {0, 1, 0}) {
        if (vnc_send_pointer(s.handle(), DEMO_CLICK_X, DEMO_CLICK_Y, buttons) != 0) {
            s.check_alive();
            throw failure(EXIT_FAILED, "cannot send the demo click");
        }
    }
    std::fprintf(stderr, "vncdrive: typed %d characters, clicked at %d,%d\n", typed, DEMO_CLICK_X,
                 DEMO_CLICK_Y);

    // Each character is a press and a release; the click is a move, a press and a release.
    const int expected = 2 * typed + 3;
    // DEMO_TEXT has 21 characters, so when all are typed the loop waits for 2 * 21 + 3 = 45
    // events.
    event_log events;
    clock::time_point deadline = deadline_after(timeout_s);
    // The comma operator first draws new events into the log, dropping the returned batch, and
    // then compares the count. This happens before the deadline is looked at, so events that are
    // already there win over a time-out.
    while (events.take_new(), events.count() < expected) {
        if (clock::now() >= deadline) {
            throw failure(EXIT_TIMEOUT, "the test server recorded " +
                                            std::to_string(events.count()) + " of " +
                                            std::to_string(expected) + " events in time");
        }
        std::this_thread::sleep_for(EVENT_POLL_INTERVAL);
    }
    std::printf("%s\n", events.json().c_str());
    return EXIT_OK;
}

}  // namespace

void register_server_commands(CLI::App &app) {
    auto serve = std::make_shared<serve_args>();
    command &c = add_command(
        app, "serve", "run the loopback test server",
        "usage: vncdrive serve [--port N] [--password-file F] [--mode NAME] [--events]\n"
        "                      [--duration S]\n\n"
        "Runs the library's test server on 127.0.0.1 until interrupted (Ctrl-C or SIGTERM) and\n"
        "prints its port on the first line of standard output.\n\n"
        "  --port N             listen on port N (default: a free port)\n"
        "  --password-file F    require the password in F (VNC_PASSWORD is used too);\n"
        "                       without one no password is asked\n"
        "  --mode NAME          scripted behaviour: normal, bad-encoding, rre-overflow,\n"
        "                       huge-cut-text, zero-size or truncated-raw (default normal)\n"
        "  --events             print the key and pointer events it receives, as JSON arrays,\n"
        "                       one line per batch\n"
        "  --duration S         stop by itself after S seconds\n");
    c.app->add_option("--port", serve->port);
    c.app->add_option("--password-file", serve->password_file);
    c.app->add_option("--mode", serve->mode);
    c.app->add_flag("--events", serve->events);
    c.app->add_option("--duration", serve->duration);
    c.run = [serve] { return run_serve(*serve); };

    // The serve entry is complete by this point. all_commands() is a vector, and if the next
    // add_command makes it grow, a reference to an earlier element would no longer be valid.
    auto demo = std::make_shared<demo_args>();
    command &d = add_command(
        app, "demo", "show the library at work against its own test server",
        "usage: vncdrive demo [--output FILE] [--timeout S]\n\n"
        "Starts the test server on a free loopback port, connects to it, waits for the first\n"
        "update, writes the screen to demo.png (or FILE), types a line of text, clicks, and\n"
        "prints the events that the server recorded as JSON.\n");
    d.app->add_option("--output", demo->output);
    d.app->add_option("--timeout", demo->timeout);
    d.run = [demo] { return run_demo(*demo); };
}

}  // namespace tool
