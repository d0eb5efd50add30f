// The library's own test server seen by a real client: vncsnapshot (which speaks RFB 3.3 only)
// takes a screenshot of it on loopback, with and without a password, and the picture must show
// the server's gradient and RRE rectangle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "peer_process.h"
#include "screen_image.h"
#include "test_util.h"
#include "vnc_client.h"

namespace {

using namespace interop;

// A binary PPM (P6, maxval 255) as 0x00RRGGBB pixels; empty when it is anything else.
Image parse_ppm(const std::string &b) {
    Image img;
    size_t at = 0;
    auto token = [&]() -> std::string {
        while (at < b.size() && (std::isspace(static_cast<unsigned char>(b[at])) || b[at] == '#')) {
            if (b[at] == '#')
                while (at < b.size() && b[at] != '\n') ++at;
            else
                ++at;
        }
        size_t start = at;
        while (at < b.size() && !std::isspace(static_cast<unsigned char>(b[at]))) ++at;
        return b.substr(start, at - start);
    };
    if (token() != "P6") return img;
    int w = std::atoi(token().c_str()), h = std::atoi(token().c_str());
    if (token() != "255" || w <= 0 || h <= 0) return img;
    ++at;  // the one whitespace byte before the pixels
    if (b.size() - at < static_cast<size_t>(w) * h * 3) return img;
    img.width = w;
    img.height = h;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i, at += 3)
        img.pixels.push_back(static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
                             static_cast<uint8_t>(b[at + 2]));
    return img;
}

// Each channel within tolerance (the picture went through JPEG, which is lossy).
bool near(uint32_t got, int r, int g, int b, int tolerance) {
    int gr = static_cast<int>(got >> 16 & 0xFF), gg = static_cast<int>(got >> 8 & 0xFF),
        gb = static_cast<int>(got & 0xFF);
    return std::abs(gr - r) <= tolerance && std::abs(gg - g) <= tolerance &&
           std::abs(gb - b) <= tolerance;
}

std::string hex(uint32_t p) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%06x", p);
    return s;
}

class TestServerSeenByVncsnapshot : public ::testing::TestWithParam<const char *> {
   protected:
    void TearDown() override { vnc_test_server_stop(); }
};

TEST_P(TestServerSeenByVncsnapshot, ShowsTheGradientAndTheRreRectangle) {
    INTEROP_REQUIRE({"vncsnapshot", "vncsnapshot"}, {"djpeg", "libjpeg-turbo-progs"});
    const std::string password = GetParam();
    if (!password.empty()) INTEROP_REQUIRE({"vncpasswd", "tigervnc-tools"});
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    vnc_test_server_set_mode(VNC_TEST_MODE_NORMAL);
    int port = vt::start_test_server(password.empty() ? nullptr : password.c_str());
    ASSERT_GT(port, 0);

    // -encodings raw: vncsnapshot knows no ZRLE; -allowblank: it would skip a mostly black
    // picture (the server paints only 72 x 72 of its 640 x 480 pixels).
    std::vector<std::string> argv = {"vncsnapshot", "-quiet", "-allowblank", "-encodings", "raw"};
    if (!password.empty()) {
        SpawnOptions o;
        write_file(dir.file("password.txt"), password + "\n");
        o.stdin_path = dir.file("password.txt");
        o.output_path = dir.file("passwd");
        o.error_path = dir.file("vncpasswd.log");
        ASSERT_EQ(run_command({"vncpasswd", "-f"}, o), 0) << read_file(dir.file("vncpasswd.log"));
        argv.insert(argv.end(), {"-passwd", dir.file("passwd")});
    }
    argv.insert(argv.end(), {"127.0.0.1::" + std::to_string(port), dir.file("shot.jpg")});
    SpawnOptions shot;
    shot.output_path = dir.file("vncsnapshot.log");
    ASSERT_EQ(run_command(argv, shot, 20000), 0) << tail_of(dir.file("vncsnapshot.log"));

    SpawnOptions convert;
    convert.stdin_path = dir.file("shot.jpg");
    convert.output_path = dir.file("shot.ppm");
    convert.error_path = dir.file("djpeg.log");
    ASSERT_EQ(run_command({"djpeg", "-pnm"}, convert), 0) << read_file(dir.file("djpeg.log"));
    Image img = parse_ppm(read_file(dir.file("shot.ppm")));
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);

    // The server sends pixels in its own format whatever format the client set. vncsnapshot
    // sets one with red and blue exchanged, so its picture may show them swapped: the gradient
    // (blue 255, green 8 * column, red 8 * row) tells which, and the RRE square must agree.
    const bool swapped = near(img.at(4, 28), 255, 32, 224, 24);
    const int tol = 24;
    for (int r = 4; r < 32; r += 8)
        for (int c = 4; c < 32; c += 8) {
            uint32_t p = img.at(c, r);
            EXPECT_TRUE(swapped ? near(p, 255, 8 * c, 8 * r, tol) : near(p, 8 * r, 8 * c, 255, tol))
                << "gradient at (" << c << "," << r << ") is " << hex(p);
        }
    // RRE: green 32 x 32 at (40,40) with a red 24 x 24 square at offset (4,4).
    for (auto [x, y] : {std::pair{41, 41}, std::pair{70, 70}, std::pair{41, 70}, std::pair{70, 41}})
        EXPECT_TRUE(near(img.at(x, y), 0, 255, 0, 64))
            << "RRE border at (" << x << "," << y << ") is " << hex(img.at(x, y));
    for (auto [x, y] : {std::pair{48, 48}, std::pair{56, 56}, std::pair{63, 48}, std::pair{48, 63}})
        EXPECT_TRUE(swapped ? near(img.at(x, y), 0, 0, 255, tol)
                            : near(img.at(x, y), 255, 0, 0, tol))
            << "RRE square at (" << x << "," << y << ") is " << hex(img.at(x, y));
    // Nothing else was drawn: what the server never painted keeps vncsnapshot's own fill (seen:
    // grey 0xbababa), one neutral colour everywhere.
    const uint32_t fill = img.at(639, 479);
    EXPECT_TRUE(near(fill, fill & 0xFF, fill & 0xFF, fill & 0xFF, 8)) << "fill " << hex(fill);
    for (auto [x, y] :
         {std::pair{100, 100}, std::pair{36, 10}, std::pair{320, 240}, std::pair{639, 0}})
        EXPECT_TRUE(near(img.at(x, y), fill >> 16 & 0xFF, fill >> 8 & 0xFF, fill & 0xFF, 8))
            << "(" << x << "," << y << ") is " << hex(img.at(x, y)) << ", fill " << hex(fill);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPassword, TestServerSeenByVncsnapshot,
                         ::testing::Values("", "snap-pw"), [](const auto &info) {
                             return std::string(*info.param ? "VncAuth" : "None");
                         });

}  // namespace
