// Writes the pictures the recorded Tight workload shows with xwud, as XWD files into a folder:
// photo.xwd (the whole 1280 x 800 screen), photo_small.xwd and gradient.xwd.
//
//   make_workload_pictures DIR
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "screen_image.h"

namespace {

using interop::Image;

// Smooth shading, soft highlights and a fine grain: what a photograph gives an encoder.
Image photo(int w, int h, uint32_t seed) {
    Image img{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // A sensor's grain of a few levels: noise that neither zlib nor JPEG removes.
            const int grain = static_cast<int>((seed >> 16) % 5) - 2;
            const int dx = x - w / 3, dy = y - h / 2, ex = x - 3 * w / 4, ey = y - h / 4;
            const int sun = std::max(0, 140 - (dx * dx + dy * dy) * 400 / (w * w));
            const int sky = std::max(0, 90 - (ex * ex + ey * ey) * 300 / (w * w));
            const int hills = (y > h * 2 / 3 + (x % 97) / 3) ? 40 : 0;
            const int r = std::clamp(60 + x * 100 / w + sun + grain - hills, 0, 255);
            const int g = std::clamp(50 + y * 120 / h + sun / 2 + sky / 3 + grain + hills, 0, 255);
            const int b = std::clamp(170 - x * 90 / w + sky + grain - hills, 0, 255);
            img.pixels[static_cast<size_t>(y) * w + x] =
                static_cast<uint32_t>(r << 16 | g << 8 | b);
        }
    return img;
}

bool write(const std::string &path, const Image &img, const std::string &name) {
    std::ofstream f(path, std::ios::binary);
    const std::string b = interop::make_xwd(img, name);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_workload_pictures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok = write(dir + "/photo.xwd", photo(1280, 800, 7), "photo") &&
                    write(dir + "/photo_small.xwd", photo(480, 320, 11), "photo_small") &&
                    write(dir + "/gradient.xwd", interop::gradient_image(400, 240), "gradient");
    return ok ? 0 : 1;
}
