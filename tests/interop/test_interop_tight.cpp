// Tight against a real Xvnc on real content (a patterned root, an xterm with text, a smooth
// gradient and a photograph-like picture shown with xwud): lossless Tight gives exactly the
// display's pixels, before and after a window moves, and no JPEG; with JPEG asked for, the
// photograph arrives as JPEG within a bounded error. The proxy counts the sub-modes the server
// produced, and each case prints them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client_checks.h"
#include "rfb_proxy.h"
#include "x_peers.h"

namespace {

using namespace interop;

// Smooth shading, soft highlights and a fine grain: what a photograph gives an encoder.
Image photo_image(int w, int h) {
    Image img{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    uint32_t seed = 2024;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = static_cast<int>((seed >> 16) % 13) - 6;
            const int dx = x - w / 3, dy = y - h / 2, ex = x - 3 * w / 4, ey = y - h / 4;
            const int sun = std::max(0, 140 - (dx * dx + dy * dy) / 30);
            const int sky = std::max(0, 90 - (ex * ex + ey * ey) / 50);
            const int r = std::clamp(60 + x * 100 / w + sun + grain, 0, 255);
            const int g = std::clamp(50 + y * 120 / h + sun / 2 + sky / 3 + grain, 0, 255);
            const int b = std::clamp(170 - x * 90 / w + sky + grain, 0, 255);
            img.pixels[static_cast<size_t>(y) * w + x] =
                static_cast<uint32_t>(r << 16 | g << 8 | b);
        }
    return img;
}

struct Scene {
    std::string photo_window;
};

constexpr int PHOTO_X = 200, PHOTO_Y = 120, PHOTO_W = 240, PHOTO_H = 160;

std::string paint_scene(XPeer &peer, Scene &scene, const PeerConfig &cfg) {
    if (!peer.hide_root_cursor()) return "xsetroot -cursor failed";
    // A root of two colours in a fine pattern (xsetroot's own bitmaps): the palette filters.
    if (peer.run({"xsetroot", "-mod", "4", "3", "-fg", "#204060", "-bg", "#c0a080"}) != 0)
        return "xsetroot -mod failed";
    if (peer.run({"xdotool", "mousemove", std::to_string(cfg.width - 1),
                  std::to_string(cfg.height - 1)}) != 0)
        return "xdotool mousemove failed";
    if (peer.show_image(gradient_image(160, 90), 10, 10, "gradient").empty())
        return "the gradient window did not appear";
    scene.photo_window = peer.show_image(photo_image(PHOTO_W, PHOTO_H), PHOTO_X, PHOTO_Y, "photo");
    if (scene.photo_window.empty()) return "the photo window did not appear";
    if (!peer.start({"xterm", "-T", "text", "-geometry", "40x8+10+140", "-fg", "black", "-bg",
                     "white", "-hold", "-e", "sh", "-c",
                     "printf 'vncdrive Tight\\n'; ls -l /usr/bin | head -n 6"}) ||
        peer.wait_for_window("text").empty())
        return "the xterm did not appear";
    return "";
}

std::string counts_of(const RfbProxy &proxy) {
    std::string out;
    for (int k = 0; k < static_cast<int>(vt::TightKind::count); ++k) {
        const auto kind = static_cast<vt::TightKind>(k);
        out += std::string(out.empty() ? "" : ", ") + vt::tight_kind_name(kind) + " " +
               std::to_string(proxy.tight_count(kind));
    }
    return out + "; " + std::to_string(proxy.update_bytes()) + " bytes of updates";
}

struct Session {
    PeerConfig cfg;
    XPeer peer;
    Scene scene;
    std::unique_ptr<RfbProxy> proxy;
    ClientPtr client;

    std::string start(int32_t features) {
        cfg.width = 480;
        cfg.height = 320;
        if (!peer.start_server(ServerKind::Xvnc, cfg)) return peer.error();
        std::string painted = paint_scene(peer, scene, cfg);
        if (!painted.empty()) return painted;
        proxy = std::make_unique<RfbProxy>(RfbProxy::Config{peer.port(), {}, 0});
        if (!proxy->start()) return "the proxy did not start";
        client = new_client();
        if (vnc_set_features(client.get(), features) != 0) return vnc_client_error(client.get());
        if (vnc_connect(client.get(), "127.0.0.1", proxy->port(), nullptr) != 0)
            return vnc_last_error();
        return "";
    }
};

TEST(XvncTight, LosslessTightGivesTheDisplaysPixelsExactly) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xwud", "x11-apps"}, {"xterm", "xterm"}, {"xdotool", "xdotool"});
    Session s;
    ASSERT_EQ(s.start(VNC_FEATURE_TIGHT), "");
    EXPECT_EQ(wait_for_same_picture(s.peer, s.client.get()), "");
    // A moved window is repainted or copied; either way the picture must follow exactly.
    ASSERT_EQ(s.peer.run({"xdotool", "windowmove", s.scene.photo_window, "20", "20"}), 0);
    EXPECT_EQ(wait_for_same_picture(s.peer, s.client.get()), "");
    EXPECT_EQ(vnc_get_status(s.client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();
    EXPECT_TRUE(s.proxy->in_step());
    EXPECT_EQ(s.proxy->client_encodings().front(), rfb::ENCODING_TIGHT);
    // No JPEG quality was announced, so no JPEG came.
    for (int32_t e : s.proxy->client_encodings())
        EXPECT_FALSE(e >= rfb::ENCODING_JPEG_QUALITY_0 && e <= rfb::ENCODING_JPEG_QUALITY_0 + 9);
    std::printf("Xvnc, lossless Tight: %s\n", counts_of(*s.proxy).c_str());
    EXPECT_GT(s.proxy->rect_count(rfb::ENCODING_TIGHT), 0);
    EXPECT_EQ(s.proxy->tight_count(vt::TightKind::jpeg), 0);
    EXPECT_EQ(vnc_get_server_features(s.client.get()), VNC_FEATURE_TIGHT);
}

TEST(XvncTight, TightJpegGivesThePhotographWithinABoundedError) {
    INTEROP_REQUIRE_SERVER(ServerKind::Xvnc);
    INTEROP_REQUIRE({"xwud", "x11-apps"}, {"xterm", "xterm"}, {"xdotool", "xdotool"});
    Session s;
    ASSERT_EQ(s.start(VNC_FEATURE_TIGHT | VNC_FEATURE_TIGHT_JPEG), "");
    // The lossy picture never equals the display: wait for it to settle within the bound.
    const Image want = s.peer.capture();
    ASSERT_FALSE(want.empty());
    int worst = 256;
    double mean = 256;
    const bool settled = eventually(
        [&] {
            const Image got = client_picture(s.client.get());
            if (got.width != want.width || got.height != want.height) return false;
            worst = 0;
            long total = 0;
            for (int y = PHOTO_Y; y < PHOTO_Y + PHOTO_H; ++y)
                for (int x = PHOTO_X; x < PHOTO_X + PHOTO_W; ++x)
                    for (int sh = 0; sh < 24; sh += 8) {
                        const int e = std::abs(static_cast<int>((got.at(x, y) >> sh) & 255) -
                                               static_cast<int>((want.at(x, y) >> sh) & 255));
                        worst = std::max(worst, e);
                        total += e;
                    }
            mean = static_cast<double>(total) / (PHOTO_W * PHOTO_H * 3);
            return worst <= 64 && mean <= 4.0;
        },
        15000);
    std::printf("Xvnc, Tight with JPEG quality 8: %s; photo error worst %d, mean %.2f\n",
                counts_of(*s.proxy).c_str(), worst, mean);
    EXPECT_TRUE(settled) << "worst " << worst << ", mean " << mean;
    EXPECT_GT(s.proxy->tight_count(vt::TightKind::jpeg), 0);
    EXPECT_EQ(vnc_get_status(s.client.get()), VNC_STATUS_CONNECTED) << vnc_last_error();
}

}  // namespace
