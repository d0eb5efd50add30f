// Records what the library's client receives from a real server while a workload runs, as an
// .rfbrec recording (the format of the recorded desktop sessions), with the final picture taken
// from the display itself (`xwd -root`) as its reference.
//
//   record_session --port P --display N --features none|tight|tight-jpeg [--compress L]
//                  [--quality Q] --stop-file F --out OUT.rfbrec [--max-seconds S]
//                  [--quiet-file Q]
//
// With --quiet-file the recorder keeps that file present while no update has arrived for 300 ms
// and absent otherwise, so that a workload can let each step reach the client before the next
// (every mode then sends the same pictures, whatever its encoder's speed).
// The client connects through the test proxy, which keeps every FramebufferUpdate as sent. Once
// the stop file exists (the workload is over) and no update has come for a second and a half, the
// display is read with xwd; the client's framebuffer must then equal it, and its hash in the
// recording's layout is written as OUT.rfbrec.sha256. Prints the updates, bytes and Tight
// sub-modes, and exits 1 when the client's picture differs from the display's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recording.h"
#include "rfb_proxy.h"
#include "screen_image.h"
#include "sha256.h"
#include "vnc_client.h"

namespace {

struct options {
    int port = 0;
    int display = -1;
    std::string features = "tight";
    int compress = -1;
    int quality = 8;
    std::string stop_file;
    std::string out;
    int max_seconds = 300;
    std::string quiet_file;
};

bool parse(int argc, char **argv, options *o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--port")
            o->port = std::atoi(v.c_str());
        else if (a == "--display")
            o->display = std::atoi(v.c_str());
        else if (a == "--features")
            o->features = v;
        else if (a == "--compress")
            o->compress = std::atoi(v.c_str());
        else if (a == "--quality")
            o->quality = std::atoi(v.c_str());
        else if (a == "--stop-file")
            o->stop_file = v;
        else if (a == "--out")
            o->out = v;
        else if (a == "--max-seconds")
            o->max_seconds = std::atoi(v.c_str());
        else if (a == "--quiet-file")
            o->quiet_file = v;
        else
            return false;
    }
    return argc % 2 == 1 && o->port > 0 && o->display >= 0 && !o->stop_file.empty() &&
           !o->out.empty();
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: record_session --port P --display N --features none|tight|tight-jpeg"
                     " [--compress L] [--quality Q] --stop-file F --out OUT.rfbrec"
                     " [--max-seconds S]\n");
        return 2;
    }
    int32_t features = 0;
    if (o.features == "tight") features = VNC_FEATURE_TIGHT;
    if (o.features == "tight-jpeg") features = VNC_FEATURE_TIGHT | VNC_FEATURE_TIGHT_JPEG;

    interop::RfbProxy proxy({o.port, {}, 0, true});
    if (!proxy.start()) {
        std::fprintf(stderr, "record_session: the proxy did not start\n");
        return 1;
    }
    vnc_client *c = vnc_create();
    if (vnc_set_features(c, features) != 0 || vnc_set_tight_levels(c, o.compress, o.quality) != 0 ||
        vnc_connect(c, "127.0.0.1", proxy.port(), nullptr) != 0) {
        std::fprintf(stderr, "record_session: connect: %s\n", vnc_last_error());
        vnc_destroy(c);
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(o.max_seconds);
    size_t seen = 0;
    auto last_change = clock::now();
    while (clock::now() < give_up && vnc_get_status(c) == VNC_STATUS_CONNECTED) {
        const size_t n = proxy.updates().size();
        if (n != seen) {
            seen = n;
            last_change = clock::now();
            if (!o.quiet_file.empty()) std::remove(o.quiet_file.c_str());
        } else if (!o.quiet_file.empty() &&
                   clock::now() - last_change > std::chrono::milliseconds(300) &&
                   !exists(o.quiet_file)) {
            std::ofstream(o.quiet_file) << seen << "\n";
        }
        if (exists(o.stop_file) && clock::now() - last_change > std::chrono::milliseconds(1500))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string xwd_path = o.out + ".final.xwd";
    const std::string cmd = "DISPLAY=:" + std::to_string(o.display) +
                            " XAUTHORITY=/dev/null xwd -root -silent -out '" + xwd_path + "'";
    const bool captured = std::system(cmd.c_str()) == 0;
    const interop::Image want = interop::parse_xwd(read_all(xwd_path));
    const interop::Image got = interop::client_picture(c);
    const std::string diff =
        want.empty() ? "no xwd picture" : interop::picture_difference(got, want);
    const int status = vnc_get_status(c);
    vnc_disconnect(c);
    vnc_destroy(c);
    proxy.stop();

    const std::vector<std::vector<uint8_t>> updates = proxy.recorded();
    const std::vector<uint8_t> format = proxy.client_pixel_format();
    const std::string name = proxy.desktop_name();
    if (format.size() != 16 || updates.empty()) {
        std::fprintf(stderr, "record_session: nothing recorded\n");
        return 1;
    }
    const std::vector<uint8_t> file =
        rfbrec_bytes(proxy.server_width(), proxy.server_height(), format.data(), name, updates);
    uint64_t wire = 0;
    for (const auto &u : updates) wire += u.size();
    std::ofstream(o.out, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()),
               static_cast<std::streamsize>(file.size()));
    // The reference: the display's own final picture, as bytes blue, green, red, 0. JPEG is
    // lossy, so with JPEG the client's picture is the reference, once it is within a bound of
    // the display's (worst and mean channel error printed below).
    const bool lossy = (features & VNC_FEATURE_TIGHT_JPEG) != 0;
    int worst = 0;
    double mean = 0;
    if (got.width == want.width && got.height == want.height && !want.empty()) {
        uint64_t total = 0;
        for (size_t i = 0; i < want.pixels.size(); ++i)
            for (int sh = 0; sh < 24; sh += 8) {
                const int e = std::abs(static_cast<int>((got.pixels[i] >> sh) & 255) -
                                       static_cast<int>((want.pixels[i] >> sh) & 255));
                worst = std::max(worst, e);
                total += static_cast<uint64_t>(e);
            }
        mean = static_cast<double>(total) / (3.0 * want.pixels.size());
    }
    const bool within = !want.empty() && got.width == want.width && worst <= 96 && mean <= 3.0;
    const interop::Image &reference = lossy ? got : want;
    const std::string digest = framebuffer_sha256(reference.pixels.data(), reference.width * 4,
                                                  reference.width, reference.height);
    std::ofstream(o.out + ".sha256") << digest << "\n";
    std::remove(xwd_path.c_str());

    std::printf("%s: %zu updates, %llu bytes of updates (%llu through the proxy), features %s\n",
                o.out.c_str(), updates.size(), static_cast<unsigned long long>(wire),
                static_cast<unsigned long long>(proxy.update_bytes()), o.features.c_str());
    std::printf("  rectangles: tight %d, copyrect %d, raw %d, zrle %d, hextile %d\n",
                proxy.rect_count(rfb::ENCODING_TIGHT), proxy.rect_count(rfb::ENCODING_COPYRECT),
                proxy.rect_count(rfb::ENCODING_RAW), proxy.rect_count(rfb::ENCODING_ZRLE),
                proxy.rect_count(rfb::ENCODING_HEXTILE));
    std::printf("  tight sub-modes:");
    for (int k = 0; k < static_cast<int>(vt::TightKind::count); ++k)
        std::printf(" %s %d", vt::tight_kind_name(static_cast<vt::TightKind>(k)),
                    proxy.tight_count(static_cast<vt::TightKind>(k)));
    std::printf("\n  final picture against xwd -root: %s; channel error worst %d, mean %.3f\n",
                !captured      ? "xwd failed"
                : diff.empty() ? "equal"
                               : diff.c_str(),
                worst, mean);
    if (status != VNC_STATUS_CONNECTED)
        std::printf("  the client had left CONNECTED (%d)\n", status);
    return captured && (diff.empty() || (lossy && within)) ? 0 : 1;
}
