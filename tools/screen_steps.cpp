// The steps that read the screen or the clipboard: screenshot, wait-stable, wait-change,
// wait-image and clipboard-get.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "png_reader.h"
#include "steps.h"
#include "text.h"
#include "vnc_client.h"

namespace tool {
namespace {

// Pause between two looks in the waiting loops below; it also bounds how late a change or a passed
// deadline is noticed.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);
// wait-image also looks again after this long without an update (a change may be merged into
// an earlier rectangle that it had already looked at).
constexpr auto IMAGE_RECHECK_INTERVAL = std::chrono::milliseconds(250);

// The area of a step inside the screen, or a usage failure.
region step_area(const step &st, const session &s) {
    region screen = s.screen();
    // A step without an area means the whole screen as it is now.
    region r = st.area.value_or(screen);
    // An area may touch the edge: on a screen 800 wide, x 700 with width 100 ends at 800 and fits,
    // width 101 does not.
    if (r.x + r.w > screen.w || r.y + r.h > screen.h) {
        throw usage_error("region " + region_text(r) + " does not lie inside the " +
                          std::to_string(screen.w) + "x" + std::to_string(screen.h) + " screen");
    }
    return r;
}

// Counts from the moment of the call, so each step calls it once and keeps the result for its
// whole wait.
clock::time_point step_deadline(const step &st, const step_context &ctx) {
    return deadline_after(st.timeout_s.value_or(ctx.default_timeout_s));
}

double step_timeout(const step &st, const step_context &ctx) {
    return st.timeout_s.value_or(ctx.default_timeout_s);
}

// Compares the area r of the live framebuffer with the reference copy and brings the copy up to
// date. Returns true when a pixel that counts (inside area, outside every ignored region)
// differed, or the screen changed its size.
bool refresh_reference(vnc_client *client, std::vector<uint32_t> &reference, int &ref_w, int &ref_h,
                       region r, const region &area, const std::vector<region> &ignore) {
    uint32_t *pixels = nullptr;
    int stride = 0, width = 0, height = 0;
    vnc_lock_framebuffer(client, &pixels, &stride, &width, &height);
    bool changed = false;
    // After a resize the old copy has the wrong row length, so it is rebuilt at the new size and r
    // is widened to the whole screen to fill it. That counts as a change whatever the pixels show.
    if (pixels != nullptr && (width != ref_w || height != ref_h)) {
        changed = true;
        r = region{0, 0, width, height};
        ref_w = width, ref_h = height;
        reference.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    }
    if (pixels != nullptr) {
        // Clipped to the current size, since the rectangle may date from before a resize: x 90
        // with width 20 on a screen 100 wide ends at 100.
        int x1 = std::min(r.x + r.w, width), y1 = std::min(r.y + r.h, height);
        for (int y = r.y; y < y1; ++y) {
            const uint32_t *live = pixels + static_cast<ptrdiff_t>(y) * (stride / 4);
            uint32_t *ref = reference.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
            for (int x = r.x; x < x1; ++x) {
                if (ref[x] == live[x]) continue;
                // The copy is updated before the area and ignore checks, so it follows the screen
                // there too and a difference that does not count is not met again.
                ref[x] = live[x];
                if (!area.contains(x, y)) continue;
                bool ignored = false;
                for (const region &i : ignore) ignored = ignored || i.contains(x, y);
                changed = changed || !ignored;
            }
        }
    }
    // Nothing between lock and unlock returns early; a new exit in between would have to unlock
    // first.
    vnc_unlock_framebuffer(client);
    return changed;
}

// Serves both wait-stable and wait-change: it keeps a copy of the screen, checks each reported
// rectangle against it and notes when a counting pixel last differed. Rectangles that were sent
// again with the same pixels therefore do not count as a change.
void wait_for_pixels(const step &st, step_context &ctx, bool until_stable) {
    session &s = ctx.s;
    const clock::time_point start = clock::now();
    const clock::time_point deadline = step_deadline(st, ctx);
    // The area is checked and the reference copy taken only after the first update, so the arrival
    // of the initial picture is not mistaken for a change. The wait uses up part of the same
    // deadline.
    s.wait_first_update(deadline);
    const region area = step_area(st, s);
    int ref_w = 0, ref_h = 0;
    std::vector<uint32_t> reference = s.snapshot(ref_w, ref_h);
    clock::time_point last_change = clock::now();
    // Converted through microseconds to keep fractions: 0.5 s becomes 500000.
    const auto quiet_needed = std::chrono::microseconds(static_cast<long long>(st.seconds * 1e6));
    for (;;) {
        int x, y, w, h;
        // The four numbers are set only when the call returns 1, and the && keeps them from being
        // read otherwise.
        if (vnc_get_dirty_rect(s.handle(), &x, &y, &w, &h) == 1 &&
            refresh_reference(s.handle(), reference, ref_w, ref_h, region{x, y, w, h}, area,
                              st.ignore)) {
            // Restarts the quiet period: with 2 s needed and a change at 1.5 s, wait-stable can
            // end at 3.5 s at the earliest.
            last_change = clock::now();
            if (!until_stable) {
                double after = std::chrono::duration<double>(last_change - start).count();
                char line[64];
                std::snprintf(line, sizeof line, "screen changed (after %.2f s)", after);
                report().note(line);
                ctx.result.add("after_s", after);
                return;
            }
        }
        s.check_alive();
        clock::time_point now = clock::now();
        // Tested before the deadline, so a screen that reaches its quiet time in the same pass as
        // the time-out still succeeds.
        if (until_stable && now - last_change >= quiet_needed) {
            double after = std::chrono::duration<double>(now - start).count();
            char line[96];
            std::snprintf(line, sizeof line, "screen unchanged for %g s (after %.2f s)", st.seconds,
                          after);
            report().note(line);
            ctx.result.add("after_s", after);
            return;
        }
        if (now >= deadline) {
            std::ostringstream msg;
            if (until_stable) {
                msg << "the screen of " << s.name() << " did not stay unchanged for " << st.seconds
                    << " s within the time-out of " << step_timeout(st, ctx) << " s";
            } else {
                msg << "the screen of " << s.name() << " did not change within "
                    << step_timeout(st, ctx) << " s";
            }
            throw failure(EXIT_TIMEOUT, msg.str());
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// The tolerance holds for each colour channel by itself, not for their sum: with 10, a pixel may
// be off by 10 in red, green and blue at once, but 11 in one of them fails. The top byte of the
// pixel is ignored.
bool close_enough(uint32_t pixel, const uint8_t *rgb, int tolerance) {
    auto near = [tolerance](int a, int b) { return (a > b ? a - b : b - a) <= tolerance; };
    return near((pixel >> 16) & 0xFF, rgb[0]) && near((pixel >> 8) & 0xFF, rgb[1]) &&
           near(pixel & 0xFF, rgb[2]);
}

// Where the picture lies inside area of the live framebuffer, if it does: the first match in
// reading order.
bool find_image(vnc_client *client, const rgb_image &image, const region &area, int tolerance,
                int &found_x, int &found_y) {
    uint32_t *pixels = nullptr;
    int stride = 0, width = 0, height = 0;
    vnc_lock_framebuffer(client, &pixels, &stride, &width, &height);
    bool found = false;
    // Last left and top positions at which the picture still fits, both included: an area from 0
    // with width 100 and a picture 30 wide give 70. If the screen has shrunk below the picture the
    // value falls under the start and the loops do not run.
    const int x_end = std::min(area.x + area.w, width) - image.width;
    const int y_end = std::min(area.y + area.h, height) - image.height;
    const size_t row_bytes = static_cast<size_t>(image.width) * 3;
    for (int y = area.y; pixels != nullptr && !found && y <= y_end; ++y) {
        for (int x = area.x; !found && x <= x_end; ++x) {
            bool match = true;
            // The first pixel that is too far off ends the comparison, so most positions cost
            // little although the whole framebuffer stays locked during the search.
            for (int row = 0; match && row < image.height; ++row) {
                const uint32_t *live = pixels + static_cast<ptrdiff_t>(y + row) * (stride / 4) + x;
                const uint8_t *want = image.rgb.data() + static_cast<size_t>(row) * row_bytes;
                for (int col = 0; match && col < image.width; ++col)
                    match = close_enough(live[col], want + col * 3, tolerance);
            }
            // Setting found stops both outer loops, which makes the topmost match win, and the
            // leftmost within its row.
            if (match) found = true, found_x = x, found_y = y;
        }
    }
    vnc_unlock_framebuffer(client);
    return found;
}

void wait_for_image(const step &written, step_context &ctx) {
    session &s = ctx.s;
    // Copied because the picture may have to be loaded into it, while the caller's step is const.
    step st = written;
    std::string error;
    // A width of 0 means that the picture has not been loaded yet; otherwise the file is not read
    // again.
    if (st.image.width == 0 && !read_png(st.file, st.image, error))
        throw failure(EXIT_FAILED, error);
    const clock::time_point start = clock::now();
    // Taken after the file is read, so a slow read does not shorten the wait.
    const clock::time_point deadline = step_deadline(st, ctx);
    s.wait_first_update(deadline);
    const region area = step_area(st, s);
    // Such a picture could never match, so it is refused at once instead of running into the
    // time-out.
    if (st.image.width > area.w || st.image.height > area.h) {
        throw usage_error(st.file + " (" + std::to_string(st.image.width) + "x" +
                          std::to_string(st.image.height) + ") is larger than the area " +
                          region_text(area) + " it is looked for in");
    }
    clock::time_point last_look{};
    for (;;) {
        int x, y, w, h;
        bool changed = vnc_get_dirty_rect(s.handle(), &x, &y, &w, &h) == 1;
        // The rectangle only says that something changed; the search covers the whole area, since
        // a match may span pixels from several updates.
        if (changed || clock::now() - last_look >= IMAGE_RECHECK_INTERVAL) {
            last_look = clock::now();
            int fx = 0, fy = 0;
            if (find_image(s.handle(), st.image, area, st.tolerance, fx, fy)) {
                double after = std::chrono::duration<double>(clock::now() - start).count();
                report().note("found " + st.file + " at " + std::to_string(fx) + "," +
                              std::to_string(fy));
                ctx.result.add("x", fx)
                    .add("y", fy)
                    .add("width", st.image.width)
                    .add("height", st.image.height)
                    .add("after_s", after);
                return;
            }
        }
        s.check_alive();
        if (clock::now() >= deadline) {
            std::ostringstream msg;
            msg << st.file << " (" << st.image.width << "x" << st.image.height
                << ") did not appear on the screen of " << s.name();
            if (st.area) msg << " in " << region_text(area);
            if (st.tolerance > 0) msg << " (tolerance " << st.tolerance << ")";
            msg << " within " << step_timeout(st, ctx) << " s";
            throw failure(EXIT_TIMEOUT, msg.str());
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

// Alpha-blends the pointer's shape (0xAARRGGBB) into image, which shows the screen's area from
// (ax, ay): its hotspot at the screen position (px, py), clipped to the image.
void paint_cursor(rgb_image &image, int ax, int ay, const std::vector<uint32_t> &shape, int w,
                  int h, int hot_x, int hot_y, int px, int py) {
    // Position of the shape's top left corner within the image; negative when it sticks out there.
    // With hotspot 8, pointer at 5 and area from 0, left is -3 and the loop starts at column 3 of
    // the shape.
    const int left = px - hot_x - ax, top = py - hot_y - ay;
    for (int y = std::max(0, -top); y < std::min(h, image.height - top); ++y) {
        for (int x = std::max(0, -left); x < std::min(w, image.width - left); ++x) {
            const uint32_t p = shape[static_cast<size_t>(y) * w + x];
            const uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t *o = &image.rgb[(static_cast<size_t>(top + y) * image.width + (left + x)) * 3];
            for (int k = 0; k < 3; ++k) {
                const uint32_t c = (p >> (16 - 8 * k)) & 0xFF;
                // Weighted mean of both colours, with 127 added to round to the nearest: colour
                // 200 at alpha 128 over 100 gives (25600 + 12700 + 127) / 255 = 150.
                o[k] = static_cast<uint8_t>((c * a + o[k] * (255 - a) + 127) / 255);
            }
        }
    }
}

// Puts the pointer into a screenshot: painted from the shape the server sent, or, without one,
// already in the picture as the server drew it. What it did, for the report.
std::string add_pointer(session &s, rgb_image &image, const region &area) {
    for (;;) {
        int w = 0, h = 0, hot_x = 0, hot_y = 0;
        if (vnc_get_cursor(s.handle(), nullptr, 0, &w, &h, &hot_x, &hot_y) != 0)
            return "drawn by the server";
        if (w == 0 || h == 0)
            return "not painted: the server's shape is empty (the pointer hidden, drawn by the "
                   "server itself, or its shape not sent yet)";
        std::vector<uint32_t> shape(static_cast<size_t>(w) * h);
        // A larger shape may arrive between the two calls: then ask again.
        if (vnc_get_cursor(s.handle(), shape.data(), static_cast<int>(shape.size()), &w, &h, &hot_x,
                           &hot_y) != 0)
            continue;
        int px = 0, py = 0;
        // Fails instead of leaving the pointer out, because the step asked for a picture that
        // shows it.
        if (vnc_get_pointer_position(s.handle(), &px, &py) != 0) {
            throw failure(EXIT_FAILED,
                          "cannot paint the pointer: its position is not known (the server "
                          "does not report it); move it in an earlier step");
        }
        paint_cursor(image, area.x, area.y, shape, w, h, hot_x, hot_y, px, py);
        return "painted at " + std::to_string(px) + "," + std::to_string(py);
    }
}

void screenshot(const step &st, step_context &ctx) {
    session &s = ctx.s;
    s.wait_first_update(step_deadline(st, ctx));
    const region area = step_area(st, s);
    uint32_t *pixels = nullptr;
    int stride = 0, width = 0, height = 0;
    vnc_lock_framebuffer(s.handle(), &pixels, &stride, &width, &height);
    // step_area checked the size without this lock, so the screen may have shrunk since;
    // copy_region relies on this second check.
    bool inside = pixels != nullptr && area.x + area.w <= width && area.y + area.h <= height;
    rgb_image image;
    if (inside) image = copy_region(pixels, stride, area.x, area.y, area.w, area.h);
    vnc_unlock_framebuffer(s.handle());
    // Thrown only after the unlock, as nothing would release the lock on the way out.
    if (!inside) throw failure(EXIT_FAILED, "the screen changed its size while it was copied");
    std::string pointer;
    // Painted before the file is written; if the pointer's position is unknown, no file is written
    // at all.
    if (st.paint_cursor) pointer = add_pointer(s, image, area);
    std::string error;
    if (!write_png(st.file, image, error)) throw failure(EXIT_FAILED, error);
    if (st.file != "-")
        report().note("wrote " + st.file + " (" + std::to_string(image.width) + "x" +
                      std::to_string(image.height) + ")");
    ctx.result.add("file", st.file).add("width", image.width).add("height", image.height);
    if (st.paint_cursor) {
        report().note("pointer " + pointer);
        ctx.result.add("pointer", pointer);
    }
}

void clipboard_get(const step &st, step_context &ctx) {
    session &s = ctx.s;
    const clock::time_point deadline = step_deadline(st, ctx);
    for (;;) {
        // Without a buffer the call only tells how much text there is. Zero or less keeps the loop
        // waiting, while text that is already there is returned in the first pass.
        int n = vnc_get_clipboard_text(s.handle(), nullptr, 0);
        if (n > 0) {
            std::string text(static_cast<size_t>(n) + 1, '\0');
            int got = vnc_get_clipboard_text(s.handle(), text.data(), n + 1);
            text.resize(static_cast<size_t>(got > 0 ? got : 0));
            std::string utf8 = latin1_to_utf8(text);
            // Within a script the next step's output has to start on its own line, so a missing
            // line end is added. In JSON, or as a single command, the text stays as it was
            // received.
            if (ctx.in_script && !report().options.json && (utf8.empty() || utf8.back() != '\n'))
                utf8 += '\n';
            report().data("text", utf8);
            return;
        }
        s.check_alive();
        if (clock::now() >= deadline) {
            std::ostringstream msg;
            msg << "no clipboard text from " << s.name() << " within " << step_timeout(st, ctx)
                << " s (a server sends it when its clipboard changes)";
            throw failure(EXIT_TIMEOUT, msg.str());
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace

// Picks the step by its exact name. The step functions return normally on success and throw on a
// time-out or another failure, so the caller needs no status; a name outside this list is a
// failure too.
void run_screen_step(const step &st, step_context &ctx) {
    if (st.name == "wait-stable") {
        wait_for_pixels(st, ctx, true);
    } else if (st.name == "wait-change") {
        wait_for_pixels(st, ctx, false);
    } else if (st.name == "wait-image") {
        wait_for_image(st, ctx);
    } else if (st.name == "screenshot") {
        screenshot(st, ctx);
    } else if (st.name == "clipboard-get") {
        clipboard_get(st, ctx);
    } else {
        throw failure(EXIT_FAILED, "no such step: " + st.name);
    }
}

}  // namespace tool
