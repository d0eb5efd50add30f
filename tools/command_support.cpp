// What the subcommands share: registration, the connection options and running steps.
#include <algorithm>
#include <cctype>
#include <utility>

#include "commands.h"
#include "password.h"

namespace tool {

// One day, the upper bound that setup_from puts on --timeout.
constexpr double MAX_TIMEOUT_S = 86400;

// The defaults, type names and their order are plain text here, so a change in setup_from or
// security_from has to be repeated in it.
const char *const CONNECTION_HELP =
    "\nADDR is HOST (port 5900), HOST:DISPLAY (port 5900 + DISPLAY), HOST::PORT, or an IPv6\n"
    "address in brackets with either suffix, such as [::1]:1 or [::1]::5901.\n\n"
    "  --timeout S          give up waiting after S seconds (default 10)\n"
    "  --password-file F    the password: the first line of F, or the 8 bytes that\n"
    "                       vncpasswd -f writes\n"
    "  --encoding E         zrle (the default: the base encodings, ZRLE first) or tight\n"
    "                       (Tight first, lossless unless --jpeg)\n"
    "  --jpeg Q             Tight with JPEG for photographic areas, quality Q 0..9 (lossy)\n"
    "  --compress L         Tight's zlib effort L 0..9 (default: the server's)\n"
    "  --json               print one line of JSON with the result (or the error)\n"
    "  --quiet              print only what the command exists to produce\n"
    "  --tls                VeNCrypt over TLS only, the server's certificate checked:\n"
    "                       X509Plain (with --user), X509Vnc, X509None, in that order\n"
    "  --tls-ca F           the authorities to trust, a PEM file (default: the system's)\n"
    "  --tls-name NAME      the name the certificate must be for (default: HOST)\n"
    "  --tls-anonymous      allow anonymous TLS (TLSPlain, TLSVnc, TLSNone): encrypted,\n"
    "                       but without knowing who the server is\n"
    "  --security LIST      the security types to accept, in order, from none, vnc,\n"
    "                       x509plain, x509vnc, x509none, tlsplain, tlsvnc, tlsnone\n"
    "  --user NAME          the user name of the Plain types (the password as below)\n"
    "Any --tls-* option means --tls unless --security is given.\n"
    "The password is also taken from the environment variable VNC_PASSWORD, or asked for\n"
    "on the terminal when the server wants one (never guessed empty). It is never given on\n"
    "the command line. VNC Authentication uses only its first 8 characters.\n"
    "Exit status: 0 done (everything sent reached the server), 1 failed, 2 bad arguments,\n"
    "3 timed out.\n";

const char *const SCANCODES_HELP =
    "  --scancodes          send keys as PC scancodes of a US keyboard (QEMU Extended Key\n"
    "                       Event), with Shift where a character needs it: what a virtual\n"
    "                       machine's guest sees then depends on its own layout only. Fails\n"
    "                       when the server does not take them. QEMU started with -k LAYOUT\n"
    "                       ignores scancodes and uses its layout. Should a slow guest miss\n"
    "                       keys, --delay MS paces them.\n";

// The list is built on the first call, so it exists however early a command is registered.
std::vector<command> &all_commands() {
    static std::vector<command> commands;
    return commands;
}

// Registers a subcommand with the parser and in all_commands. The returned reference holds only
// until the next call, because push_back may move the elements. c.app points to an object that
// parent owns, so parent has to outlive the list's use.
command &add_command(CLI::App &parent, const std::string &name, const std::string &summary,
                     const std::string &help) {
    command c;
    c.name = name;
    c.summary = summary;
    c.help = help;
    c.app = parent.add_subcommand(name, summary);
    // Leftover words are reported by main in the tool's own terms.
    c.app->allow_extras();
    // Every command binds these two flags to the same report options, so code that prints need not
    // know which command was chosen.
    c.app->add_flag("--json", report().options.json);
    c.app->add_flag("--quiet", report().options.quiet);
    all_commands().push_back(std::move(c));
    return all_commands().back();
}

// The parser keeps references to the fields and fills them while parsing, so args must still exist
// then. Values are stored unchecked; setup_from checks them later and reports errors as usage
// failures.
void add_connection_options(CLI::App &app, connection_args &args) {
    app.add_option("ADDR", args.address)->required();
    app.add_option("--timeout", args.timeout);
    app.add_option("--password-file", args.password_file);
    app.add_option("--security", args.security);
    app.add_flag("--tls", args.tls);
    app.add_option("--tls-ca", args.tls_ca);
    app.add_option("--tls-name", args.tls_name);
    app.add_flag("--tls-anonymous", args.tls_anonymous);
    app.add_option("--user", args.user);
    app.add_option("--encoding", args.encoding);
    app.add_option("--jpeg", args.jpeg);
    app.add_option("--compress", args.compress);
}

void add_scancodes_option(CLI::App &app, connection_args &args) {
    app.add_flag("--scancodes", args.scancodes);
}

namespace {

// Builds the accepted types in order of preference. An explicit --security list is taken as given;
// otherwise any TLS option selects a built-in list, and with neither the types stay empty.
security_options security_from(const connection_args &args) {
    security_options s;
    s.ca_file = args.tls_ca.value_or("");
    s.server_name = args.tls_name.value_or("");
    s.allow_anonymous = args.tls_anonymous;
    s.user = args.user;
    if (args.security) {
        static const std::pair<const char *, int32_t> NAMES[] = {
            {"none", VNC_SECURITY_NONE},
            {"vnc", VNC_SECURITY_VNC_AUTH},
            {"x509plain", VNC_SECURITY_X509_PLAIN},
            {"x509vnc", VNC_SECURITY_X509_VNC},
            {"x509none", VNC_SECURITY_X509_NONE},
            {"tlsplain", VNC_SECURITY_TLS_PLAIN},
            {"tlsvnc", VNC_SECURITY_TLS_VNC},
            {"tlsnone", VNC_SECURITY_TLS_NONE}};
        std::string list = *args.security;
        size_t at = 0;
        // The <= makes an empty last item count: for "vnc," at becomes 4, equal to the size, and
        // the empty name is rejected as unknown. For "none,vnc" at goes 0, 5, 9 and the loop ends.
        while (at <= list.size()) {
            size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            std::string name = list.substr(at, end - at);
            for (char &ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // 0 marks a name that is not in the table, so no constant in NAMES may be 0.
            int32_t type = 0;
            for (const auto &[n, t] : NAMES)
                if (name == n) type = t;
            if (type == 0)
                throw usage_error("--security: unknown type '" + name +
                                  "' (none, vnc, x509plain, x509vnc, x509none, tlsplain, tlsvnc, "
                                  "tlsnone)");
            if (std::find(s.types.begin(), s.types.end(), type) != s.types.end())
                throw usage_error("--security: '" + name + "' given twice");
            s.types.push_back(type);
            at = end + 1;
        }
        if (s.types.size() > 16) throw usage_error("--security: at most 16 types");
        // Only --tls itself conflicts, since it would choose the list. The other TLS options may
        // accompany --security, as they fill the fields set above.
        if (args.tls) throw usage_error("--tls and --security: give one of them");
        return s;
    }
    // Types that check a certificate come before the anonymous ones, and within each group the
    // Plain type leads, present only when there is a user name to send.
    if (args.tls || args.tls_ca || args.tls_name || args.tls_anonymous) {
        if (args.user) s.types.push_back(VNC_SECURITY_X509_PLAIN);
        s.types.insert(s.types.end(), {VNC_SECURITY_X509_VNC, VNC_SECURITY_X509_NONE});
        if (args.tls_anonymous) {
            if (args.user) s.types.push_back(VNC_SECURITY_TLS_PLAIN);
            s.types.insert(s.types.end(), {VNC_SECURITY_TLS_VNC, VNC_SECURITY_TLS_NONE});
        }
    }
    return s;
}

// Exactly one digit is accepted, so "", "10" and "-1" all fail; "7" gives 7.
int32_t level_of(const std::string &text, const char *what) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '9')
        throw usage_error(std::string(what) + " must be a level from 0 to 9, not '" + text + "'");
    return text[0] - '0';
}

}  // namespace

// Checks the arguments and gathers them for run_steps without connecting. The password file is
// only named here; password_for reads it.
client_setup setup_from(const connection_args &args, double default_timeout_s) {
    client_setup setup;
    std::string error;
    if (!parse_address(args.address, setup.address, error)) throw usage_error(error);
    setup.timeout_s = default_timeout_s;
    if (args.timeout) setup.timeout_s = parse_seconds(*args.timeout, 0, MAX_TIMEOUT_S, "time-out");
    setup.password_file = args.password_file;
    setup.scancodes = args.scancodes;
    // --jpeg or --compress alone implies tight, while an explicit "--encoding zrle" with either of
    // them is refused below.
    const std::string encoding =
        args.encoding.value_or(args.jpeg || args.compress ? "tight" : "zrle");
    if (encoding == "tight") {
        setup.settings.features = VNC_FEATURE_TIGHT;
    } else if (encoding != "zrle") {
        throw usage_error("--encoding must be zrle or tight, not '" + encoding + "'");
    } else if (args.jpeg || args.compress) {
        throw usage_error("--jpeg and --compress go with --encoding tight");
    }
    if (args.compress) setup.settings.compress_level = level_of(*args.compress, "--compress");
    if (args.jpeg) {
        // Only tight gets this far with --jpeg, so this bit joins VNC_FEATURE_TIGHT set above.
        setup.settings.features |= VNC_FEATURE_TIGHT_JPEG;
        setup.settings.jpeg_quality = level_of(*args.jpeg, "--jpeg");
    }
    setup.settings.security = security_from(args);
    return setup;
}

// The file or the environment wins over the terminal. The question is asked here only when a user
// name was given; otherwise a missing password is passed on as nullopt.
std::optional<std::string> password_for(const client_setup &setup) {
    std::optional<std::string> password = password_from_file_or_env(setup.password_file);
    if (!password && setup.settings.security.user)
        password = ask_password("Password for " + *setup.settings.security.user + ": ");
    return password;
}

// Runs the steps in order over one session and stops at the first failure. With script set, the
// results are collected into one array with step numbers; without it, a step's result goes
// straight into the report.
int run_steps(const client_setup &setup, const std::vector<step> &steps, bool script) {
    // The connection's settings: the encoding options, and the extensions its steps need.
    connect_settings settings = setup.settings;
    // Features have to be complete before the session is built, because its constructor receives
    // the settings.
    settings.features |= features_for(steps);
    if (setup.scancodes) settings.features |= VNC_FEATURE_QEMU_KEYS;
    session s(setup.address, password_for(setup), setup.timeout_s, settings);
    if (setup.scancodes) s.use_scancodes();
    std::string results;
    for (size_t i = 0; i < steps.size(); ++i) {
        // A new context for each step keeps one step's result out of the next one's.
        step_context ctx{s, setup.timeout_s, script, {}};
        try {
            run_step(steps[i], ctx);
        } catch (const failure &f) {
            // A single command's failure needs no step number. In a script the message gains the
            // number, counted from 1, and the source text, while f.code is kept so that a time-out
            // still exits with 3.
            if (!script) throw;
            report().result.add("failed_step", static_cast<int>(i + 1));
            throw failure(f.code, "step " + std::to_string(i + 1) + " (" + steps[i].source +
                                      ") failed: " + f.what());
        }
        if (script) {
            json_object one;
            one.add("step", static_cast<int>(i + 1)).add("name", steps[i].name);
            std::string line = one.str();
            // Joins two JSON objects by dropping the closing brace of the first and the opening
            // brace of the second: {"step":1} and {"x":2} become {"step":1,"x":2}. An empty result
            // is skipped, as it would leave a comma before the brace.
            if (!ctx.result.empty())
                line = line.substr(0, line.size() - 1) + "," + ctx.result.str().substr(1);
            results += (results.empty() ? "" : ",") + line;
        } else if (!ctx.result.empty()) {
            report().result.add_raw("result", ctx.result.str());
        }
    }
    // Reached only when no step threw. The script's totals are added after it, so they are missing
    // from the report if finish throws.
    s.finish();
    if (script)
        report()
            .result.add("steps", static_cast<int>(steps.size()))
            .add_raw("results", "[" + results + "]");
    return EXIT_OK;
}

}  // namespace tool
