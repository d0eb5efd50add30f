// vncdrive info: what a server says about itself in the handshake.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "password.h"

namespace tool {
namespace {

// Each channel is shown as its maximum and its shift: red 255<<16 is an 8-bit value in bits 16 to
// 23. snprintf cuts text that does not fit the buffer.
std::string pixel_format_text(const vnc_server_info &i) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%d bits per pixel, depth %d, %s, %s, red %d<<%d, green %d<<%d, blue %d<<%d",
                  i.bits_per_pixel, i.depth, i.big_endian ? "big-endian" : "little-endian",
                  i.true_colour ? "true colour" : "colour map", i.red_max, i.red_shift, i.green_max,
                  i.green_shift, i.blue_max, i.blue_shift);
    return buf;
}

// Fills the JSON result in every case and prints the text form only without --json. With complete
// false it reports a handshake that stopped early and leaves out the desktop details.
void print_info(const std::string &address, const vnc_server_info &i, bool complete) {
    std::string offered, offered_json;
    // The second bound keeps the index below 255 whatever the count says. Types 1 and 2 give "1,2"
    // for the JSON array.
    for (int t = 0; t < i.security_type_count && t < 255; ++t) {
        offered += (t ? ", " : "") + security_type_name(i.security_types[t]);
        offered_json += (t ? "," : "") + std::to_string(i.security_types[t]);
    }
    // A width of 0 means that the server's screen description never came, so name, size and pixel
    // format would be meaningless and are left out.
    const bool initialised = complete && i.width > 0;
    json_object &j = report().result;
    j.add("address", address).add("greeting", i.greeting);
    j.add("version", "3." + std::to_string(i.version_minor));
    j.add_raw("security_types", "[" + offered_json + "]");
    j.add("security_type", i.security_type);
    if (i.vencrypt_subtype_count > 0) {
        std::string subtypes;
        for (int t = 0; t < i.vencrypt_subtype_count && t < 255; ++t)
            subtypes += (t ? "," : "") + std::to_string(i.vencrypt_subtypes[t]);
        j.add("vencrypt_version", std::to_string(i.vencrypt_version_major) + "." +
                                      std::to_string(i.vencrypt_version_minor));
        j.add_raw("vencrypt_subtypes", "[" + subtypes + "]");
        j.add("vencrypt_subtype", static_cast<int>(i.vencrypt_subtype));
    }
    // An empty string stands for a connection without TLS; both output forms then omit the entry.
    if (i.tls_session[0] != '\0') j.add("tls_session", i.tls_session);
    if (initialised) {
        j.add("desktop_name", i.desktop_name).add("width", i.width).add("height", i.height);
        json_object pf;
        pf.add("bits_per_pixel", i.bits_per_pixel)
            .add("depth", i.depth)
            .add("big_endian", i.big_endian != 0)
            .add("true_colour", i.true_colour != 0)
            .add("red_max", i.red_max)
            .add("green_max", i.green_max)
            .add("blue_max", i.blue_max)
            .add("red_shift", i.red_shift)
            .add("green_shift", i.green_shift)
            .add("blue_shift", i.blue_shift);
        j.add_raw("pixel_format", pf.str());
    }
    if (report().options.json) return;
    std::printf("server        %s\n", address.c_str());
    std::printf("greeting      %s\n", i.greeting);
    std::printf("version       3.%d\n", i.version_minor);
    // In protocol 3.3 the server dictates the security type instead of offering a list, hence the
    // note.
    std::printf("security      %s%s\n", offered.empty() ? "(none offered)" : offered.c_str(),
                i.version_minor == 3 ? " (chosen by the server)" : "");
    if (i.vencrypt_subtype_count > 0) {
        std::string subtypes;
        for (int t = 0; t < i.vencrypt_subtype_count && t < 255; ++t)
            subtypes += (t ? ", " : "") + vencrypt_subtype_name(i.vencrypt_subtypes[t]);
        std::printf("vencrypt      %d.%d: %s\n", i.vencrypt_version_major, i.vencrypt_version_minor,
                    subtypes.c_str());
    }
    // Type 0 means that none was settled on, so the line is dropped. The temporary string behind
    // c_str() lives until the printf call is over.
    if (i.security_type != 0)
        std::printf("used          %s%s\n", security_type_name(i.security_type).c_str(),
                    i.vencrypt_subtype != 0
                        ? (", " + vencrypt_subtype_name(i.vencrypt_subtype)).c_str()
                        : "");
    if (i.tls_session[0] != '\0') std::printf("tls           %s\n", i.tls_session);
    if (initialised) {
        std::printf("desktop name  %s\n", i.desktop_name);
        std::printf("size          %dx%d\n", i.width, i.height);
        std::printf("pixel format  %s\n", pixel_format_text(i).c_str());
    }
    std::fflush(stdout);
}

// The server's VeNCrypt sub-types when it offers VeNCrypt and the connection did not choose it:
// learnt with a probe, which reads them and closes without authenticating.
void add_vencrypt_offer(const client_setup &setup, vnc_server_info &info) {
    bool offered = false;
    for (int t = 0; t < info.security_type_count && t < 255; ++t)
        offered |= info.security_types[t] == VNC_SECURITY_VENCRYPT;
    // The probe costs a second connection, so it is made only when it can add something: VeNCrypt
    // is on offer and its sub-types are not yet known.
    if (!offered || info.vencrypt_subtype_count > 0) return;
    vnc_client *probe = vnc_create();
    // The sub-types are an extra: when the probe cannot be made or fails, info stays as it was and
    // the command goes on.
    if (probe == nullptr) return;
    // Converts seconds to milliseconds. The cast cuts off fractions, and the added 1 keeps a tiny
    // time-out from becoming 0: 0.0004 s gives 1 ms, 10 s gives 10001 ms.
    vnc_set_connect_timeout(probe, static_cast<int>(setup.timeout_s * 1000) + 1);
    vnc_server_info learnt{};
    learnt.size = sizeof learnt;
    // The details are read only if the probe succeeded, and only the VeNCrypt fields are copied,
    // so info still shows the security type of the real connection.
    if (vnc_probe_security(probe, setup.address.host.c_str(), setup.address.port) == 0 &&
        vnc_get_server_info(probe, &learnt) == 0) {
        info.vencrypt_version_major = learnt.vencrypt_version_major;
        info.vencrypt_version_minor = learnt.vencrypt_version_minor;
        info.vencrypt_subtype_count = learnt.vencrypt_subtype_count;
        std::memcpy(info.vencrypt_subtypes, learnt.vencrypt_subtypes,
                    sizeof info.vencrypt_subtypes);
    }
    vnc_destroy(probe);
}

}  // namespace

void register_info_command(CLI::App &app) {
    auto args = std::make_shared<connection_args>();
    command &c = add_command(
        app, "info", "show what the server says about itself",
        std::string(
            "usage: vncdrive info ADDR [--json] [options]\n\n"
            "Connects and prints the server's protocol version, the security types it\n"
            "offers and the one used, the VeNCrypt sub-types it offers (read without\n"
            "authenticating when the connection does not use VeNCrypt) and the TLS session,\n"
            "the desktop name, the screen size and the server's own pixel format. When the\n"
            "handshake stops early (a password is needed and none was given, no common\n"
            "security type) it prints what it learnt and fails.\n") +
            CONNECTION_HELP);
    add_connection_options(*c.app, *args);
    c.run = [args] {
        client_setup setup = setup_from(*args);
        bool printed = false;
        try {
            // The constructor throws when the handshake fails, which leads to the catch block with
            // no session left to ask.
            session s(setup.address, password_for(setup), setup.timeout_s, setup.settings);
            vnc_server_info info{};
            // The size field is set before the library fills the struct, as for the probe above.
            info.size = sizeof info;
            if (vnc_get_server_info(s.handle(), &info) != 0)
                throw failure(EXIT_FAILED, "the library has no handshake details of " + s.name());
            add_vencrypt_offer(setup, info);
            print_info(s.name(), info, true);
            // Set before finish(), so that a failure while closing does not print the details a
            // second time.
            printed = true;
            s.finish();
        } catch (const failure &) {
            // What the failed handshake learnt has to come from here. A null pointer or an empty
            // greeting means that the server said nothing worth printing.
            const vnc_server_info *partial = last_server_info();
            if (!printed && partial && partial->greeting[0]) {
                // Works on a copy, because the stored details are const and add_vencrypt_offer
                // writes to its argument.
                vnc_server_info info = *partial;
                add_vencrypt_offer(setup, info);
                print_info(format_address(setup.address), info, false);
            }
            // Rethrown even after printing, so the command still ends with the original message
            // and exit status.
            throw;
        }
        return EXIT_OK;
    };
}

}  // namespace tool
