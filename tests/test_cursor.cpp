// The pointer's shape: Cursor and X Cursor payloads decoded from memory (a table of exact
// pixels, the refused sizes and hotspots), then through the real client: the shape kept in the
// handle and replaced by later ones, the framebuffer untouched, the endings, the position kept
// from what the client sent, and a new connection forgetting both.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_probe.h"
#include "decoder_session.h"
#include "decoders/cursor.h"
#include "piece_source.h"
#include "vnc_client.hpp"

namespace {

using namespace vt;

constexpr int32_t ENC_CURSOR = -239;
constexpr int32_t ENC_X_CURSOR = -240;
constexpr uint32_t O = 0xFF000000u;  // opaque

// Cursor payload: the pixels in the client's format, then the mask rows.
Bytes cursor_payload(const std::vector<uint32_t> &pixels, const Bytes &mask) {
    Bytes b;
    for (uint32_t p : pixels) put_pixel(b, p);
    append(b, mask);
    return b;
}

// X Cursor payload: primary and secondary RGB, then the source and mask rows.
Bytes x_cursor_payload(uint32_t primary, uint32_t secondary, const Bytes &source,
                       const Bytes &mask) {
    Bytes b;
    for (uint32_t c : {primary, secondary}) {
        put_u8(b, static_cast<uint8_t>(c >> 16));
        put_u8(b, static_cast<uint8_t>(c >> 8));
        put_u8(b, static_cast<uint8_t>(c));
    }
    append(b, source);
    append(b, mask);
    return b;
}

struct Shape {
    int result = -1;
    std::string text;
    cursor_shape shape;
    uint64_t consumed = 0;
    std::vector<uint32_t> pixels() const {
        return shape.pixels ? std::vector<uint32_t>(
                                  shape.pixels, shape.pixels + size_t(shape.width) * shape.height)
                            : std::vector<uint32_t>{};
    }
    ~Shape() { std::free(shape.pixels); }
};

// Decodes one shape from the bytes, held whole (piece 0) or handed out piece bytes a receive.
std::unique_ptr<Shape> decode(int32_t encoding, const rect_area &r, const Bytes &payload,
                              size_t piece) {
    auto out = std::make_unique<Shape>();
    auto in = std::make_unique<vnc_in_stream>();
    PieceSource source(payload.data(), payload.size(), piece);
    if (piece == 0)
        in_attach_memory(in.get(), payload.data(), payload.size());
    else
        in_attach(in.get(), &source);
    char text[128] = "not written";
    out->result = decode_cursor(in.get(), encoding, r, out->shape, text, sizeof text);
    out->text = text;
    out->consumed = in_offset(in.get());
    return out;
}

struct DecodeCase {
    const char *name;
    int32_t encoding;
    rect_area r;
    Bytes payload;
    std::vector<uint32_t> expected;  // the shape's pixels, width * height
};

const uint32_t A = 0x00112233, B = 0x00A0B0C0, C = 0x00FFFFFF, D = 0x00000000;

const DecodeCase DECODES[] = {
    // Mask 1 0 / 0 1: transparent pixels come out 0 whatever the server put in them.
    {"cursor_2x2",
     ENC_CURSOR,
     {1, 0, 2, 2},
     cursor_payload({A, B, C, D | 0x00010203}, {0x80, 0x40}),
     {O | A, 0, 0, O | 0x00010203}},
    // The byte a pixel sends as unused (the top one) never reaches the alpha.
    {"cursor_unused_byte",
     ENC_CURSOR,
     {0, 0, 1, 1},
     cursor_payload({0x7F123456}, {0x80}),
     {O | 0x00123456}},
    // Nine pixels a row: two mask bytes a row, the ninth pixel in the second byte's top bit.
    {"cursor_9x2_padded_rows",
     ENC_CURSOR,
     {8, 1, 9, 2},
     cursor_payload({A, A, A, A, A, A, A, A, B, C, C, C, C, C, C, C, C, D},
                    {0xAA, 0x80, 0x01, 0x00}),
     {O | A, 0, O | A, 0, O | A, 0, O | A, 0, O | B, 0, 0, 0, 0, 0, 0, 0, O | C, 0}},
    // Source 1 primary, 0 secondary; mask 0 transparent even where the source bit is set.
    {"x_cursor_3x2",
     ENC_X_CURSOR,
     {2, 1, 3, 2},
     x_cursor_payload(0xFF0000, 0x0000FF, {0xA0, 0x60}, {0xE0, 0xA0}),
     {O | 0xFF0000, O | 0x0000FF, O | 0xFF0000, O | 0x0000FF, 0, O | 0xFF0000}},
    {"x_cursor_10x1_padded_row",
     ENC_X_CURSOR,
     {9, 0, 10, 1},
     x_cursor_payload(0x010203, 0xFEFDFC, {0x00, 0x40}, {0x80, 0xC0}),
     {O | 0xFEFDFC, 0, 0, 0, 0, 0, 0, 0, O | 0xFEFDFC, O | 0x010203}},
    // A zero side has no payload in either form: the pointer is hidden.
    {"cursor_empty", ENC_CURSOR, {0, 0, 0, 5}, {}, {}},
    {"x_cursor_empty", ENC_X_CURSOR, {3, 3, 7, 0}, {}, {}},
    // The largest shape taken.
    {"cursor_256x256",
     ENC_CURSOR,
     {255, 255, 256, 256},
     cursor_payload(std::vector<uint32_t>(65536, A), Bytes(32 * 256, 0xFF)),
     std::vector<uint32_t>(65536, O | A)},
};

class CursorDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CursorDecode, ExactPixelsHotspotAndPayloadConsumed) {
    const DecodeCase &dc = GetParam();
    for (size_t piece : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(piece == 0 ? "memory" : "pieces of 7");
        Bytes bytes = dc.payload;
        bytes.push_back(0x5A);  // the next message's first byte, not to be read
        auto got = decode(dc.encoding, dc.r, bytes, piece);
        ASSERT_EQ(got->result, 0) << got->text;
        EXPECT_EQ(got->text, "");
        EXPECT_EQ(got->consumed, dc.payload.size());
        const bool empty = dc.r.w == 0 || dc.r.h == 0;
        EXPECT_EQ(got->shape.width, empty ? 0 : dc.r.w);
        EXPECT_EQ(got->shape.height, empty ? 0 : dc.r.h);
        EXPECT_EQ(got->shape.hot_x, empty ? 0 : dc.r.x);
        EXPECT_EQ(got->shape.hot_y, empty ? 0 : dc.r.y);
        EXPECT_EQ(got->pixels(), dc.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CursorDecode, ::testing::ValuesIn(DECODES),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefuseCase {
    const char *name;
    int32_t encoding;
    rect_area r;
    size_t payload;  // bytes offered
    const char *text;
};

const RefuseCase REFUSALS[] = {
    {"too_wide",
     ENC_CURSOR,
     {0, 0, 257, 1},
     257 * 4 + 33,
     "Cursor shape 257x1 from server exceeds 256x256"},
    {"too_high",
     ENC_X_CURSOR,
     {0, 0, 8, 300},
     6 + 600,
     "Cursor shape 8x300 from server exceeds 256x256"},
    {"largest_announced",
     ENC_CURSOR,
     {0, 0, 65535, 65535},
     64,
     "Cursor shape 65535x65535 from server exceeds 256x256"},
    {"hotspot_right_of_shape",
     ENC_CURSOR,
     {4, 0, 4, 4},
     4 * 4 * 4 + 4,
     "Cursor hotspot 4,0 from server lies outside its 4x4 shape"},
    {"hotspot_below_shape",
     ENC_X_CURSOR,
     {0, 9, 16, 9},
     6 + 2 * 18,
     "Cursor hotspot 0,9 from server lies outside its 16x9 shape"},
    // The payload ends short: no text of its own (the framing names the lost connection).
    {"cursor_cut_short", ENC_CURSOR, {0, 0, 2, 2}, 2 * 2 * 4 + 1, ""},
    {"x_cursor_cut_short", ENC_X_CURSOR, {0, 0, 2, 2}, 5, ""},
};

class CursorRefuse : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(CursorRefuse, FailsWithItsTextAndNoShape) {
    const RefuseCase &rc = GetParam();
    for (size_t piece : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(piece == 0 ? "memory" : "pieces of 7");
        auto got = decode(rc.encoding, rc.r, Bytes(rc.payload, 0xFF), piece);
        EXPECT_EQ(got->result, -1);
        EXPECT_EQ(got->text, rc.text);
        EXPECT_EQ(got->shape.pixels, nullptr);
        EXPECT_EQ(got->shape.width, 0);
        // A refused shape is refused before any of its payload is read.
        if (rc.text[0] != '\0') {
            EXPECT_EQ(got->consumed, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CursorRefuse, ::testing::ValuesIn(REFUSALS),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Through the client ---------------------------------------------------------------------

struct Held {
    int result = -1;
    std::string error;
    int w = -1, h = -1, hx = -1, hy = -1;
    std::vector<uint32_t> pixels;
};

Held held_cursor(vnc_client *c) {
    Held out;
    out.result = vnc_get_cursor(c, nullptr, 0, &out.w, &out.h, &out.hx, &out.hy);
    if (out.result != 0) {
        out.error = client_error(c);
        return out;
    }
    out.pixels.assign(size_t(out.w) * out.h, 0xDEADBEEF);
    int w2, h2, hx2, hy2;
    out.result = vnc_get_cursor(c, out.pixels.data(), static_cast<int>(out.pixels.size()), &w2, &h2,
                                &hx2, &hy2);
    EXPECT_EQ(w2, out.w);
    EXPECT_EQ(h2, out.h);
    EXPECT_EQ(hx2, out.hx);
    EXPECT_EQ(hy2, out.hy);
    return out;
}

TEST(CursorClient, ShapesReplaceEachOtherAndLeaveTheFramebufferAlone) {
    DecoderSession s(40, 30, VNC_FEATURE_CURSOR);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(vnc_get_server_features(s.client()), 0);
    Held none = held_cursor(s.client());
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.error, "No cursor shape from the server");

    const Picture screen = pattern_picture(40, 30);
    ASSERT_TRUE(s.paint(screen));
    // The shapes' rectangles lie over painted pixels, one past the screen's edge.
    ASSERT_TRUE(
        s.apply(UpdateBuilder()
                    .rect(1, 0, 2, 2, ENC_CURSOR, cursor_payload({A, B, C, D}, {0x80, 0x40}))
                    .bytes()))
        << s.error();
    EXPECT_EQ(vnc_get_server_features(s.client()), VNC_FEATURE_CURSOR);
    Held first = held_cursor(s.client());
    ASSERT_EQ(first.result, 0) << first.error;
    EXPECT_EQ(first.w, 2);
    EXPECT_EQ(first.h, 2);
    EXPECT_EQ(first.hx, 1);
    EXPECT_EQ(first.hy, 0);
    EXPECT_EQ(first.pixels, (std::vector<uint32_t>{O | A, 0, 0, O | D}));

    // Two shapes in one update, with a Raw rectangle between them: the last shape stays. Its
    // rectangle reaches past the framebuffer's bottom, which no drawing rectangle may.
    const Picture dot(1, 1, 0x00ABCDEF);
    Bytes source, mask(3 * 20, 0xFF);
    for (int y = 0; y < 20; ++y) append(source, {0xF0, 0x00, 0x00});
    ASSERT_TRUE(s.apply(
        UpdateBuilder()
            .rect(0, 0, 3, 1, ENC_X_CURSOR, x_cursor_payload(0x102030, 0x405060, {0x40}, {0xE0}))
            .rect(5, 6, 1, 1, ENC_RAW, raw_payload(dot))
            .rect(19, 19, 20, 20, ENC_X_CURSOR, x_cursor_payload(0xFFFFFF, 0x000000, source, mask))
            .bytes()))
        << s.error();
    Held second = held_cursor(s.client());
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.w, 20);
    EXPECT_EQ(second.h, 20);
    EXPECT_EQ(second.hx, 19);
    EXPECT_EQ(second.hy, 19);
    ASSERT_EQ(second.pixels.size(), 400u);
    EXPECT_EQ(second.pixels[19 * 20 + 3], O | 0xFFFFFF);
    EXPECT_EQ(second.pixels[19 * 20 + 4], O | 0x000000);
    Picture expected = screen;
    expected.set(5, 6, 0x00ABCDEF);
    EXPECT_EQ(s.framebuffer().px, expected.px) << "a cursor rectangle drew into the framebuffer";
    int dx, dy, dw, dh;
    ASSERT_EQ(vnc_get_dirty_rect(s.client(), &dx, &dy, &dw, &dh), 1);
    EXPECT_EQ(dx, 5);
    EXPECT_EQ(dy, 6);
    EXPECT_EQ(dw, 1);
    EXPECT_EQ(dh, 1);

    // An empty shape hides the pointer.
    ASSERT_TRUE(s.apply(UpdateBuilder().rect(0, 0, 0, 0, ENC_CURSOR).bytes())) << s.error();
    Held hidden = held_cursor(s.client());
    EXPECT_EQ(hidden.result, 0);
    EXPECT_EQ(hidden.w, 0);
    EXPECT_EQ(hidden.h, 0);
    EXPECT_TRUE(hidden.pixels.empty());
    EXPECT_EQ(vnc_get_status(s.client()), VNC_STATUS_CONNECTED);
}

TEST(CursorClient, BufferAndArgumentRules) {
    DecoderSession s(16, 16, VNC_FEATURE_CURSOR);
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(
        s.apply(UpdateBuilder()
                    .rect(0, 1, 3, 2, ENC_CURSOR, cursor_payload({A, A, A, B, B, B}, {0xE0, 0xE0}))
                    .bytes()));
    // Only the size, with every output optional.
    EXPECT_EQ(vnc_get_cursor(s.client(), nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    int w = 0, h = 0;
    EXPECT_EQ(vnc_get_cursor(s.client(), nullptr, -5, &w, nullptr, nullptr, &h), 0);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 1);  // the hotspot's y, written where the height was not asked for
    // One pixel short: nothing copied, the size still told.
    std::vector<uint32_t> px(6, 7);
    w = h = 0;
    EXPECT_EQ(vnc_get_cursor(s.client(), px.data(), 5, &w, &h, nullptr, nullptr), -1);
    EXPECT_EQ(client_error(s.client()), "Cursor buffer too small");
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(px, std::vector<uint32_t>(6, 7));
    EXPECT_EQ(vnc_get_cursor(s.client(), px.data(), -1, &w, &h, nullptr, nullptr), -1);
    EXPECT_EQ(client_error(s.client()), "Invalid cursor buffer");
    EXPECT_EQ(vnc_get_cursor(s.client(), px.data(), 6, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(px, (std::vector<uint32_t>{O | A, O | A, O | A, O | B, O | B, O | B}));
    EXPECT_EQ(vnc_get_cursor(nullptr, px.data(), 6, &w, &h, nullptr, nullptr), -1);
}

struct EndingCase {
    const char *name;
    int32_t features;
    Bytes update;
    const char *text;
    bool close_after = false;  // the peer closes once the bytes are sent
};

class CursorEnding : public ::testing::TestWithParam<EndingCase> {};

// The connection ends with the text, and the shape held before stays readable.
TEST_P(CursorEnding, EndsWithTheTextAndKeepsTheShapeBefore) {
    const EndingCase &ec = GetParam();
    DecoderSession s(32, 32, ec.features);
    ASSERT_TRUE(s.ready());
    if (ec.features != 0) {
        ASSERT_TRUE(s.apply(
            UpdateBuilder().rect(0, 0, 1, 1, ENC_CURSOR, cursor_payload({A}, {0x80})).bytes()));
    }
    if (ec.close_after) {
        s.send(ec.update);
        s.peer().close();
    } else {
        EXPECT_FALSE(s.apply(ec.update));
    }
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), ec.text);
    Held after = held_cursor(s.client());
    if (ec.features != 0) {
        ASSERT_EQ(after.result, 0);
        EXPECT_EQ(after.pixels, std::vector<uint32_t>{O | A});
    } else {
        EXPECT_EQ(after.result, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CursorEnding,
    ::testing::Values(
        EndingCase{
            "oversized", VNC_FEATURE_CURSOR,
            UpdateBuilder().rect(0, 0, 512, 16, ENC_CURSOR, Bytes(512 * 16 * 4 + 1024)).bytes(),
            "Cursor shape 512x16 from server exceeds 256x256"},
        EndingCase{
            "hotspot_outside", VNC_FEATURE_CURSOR,
            UpdateBuilder().rect(16, 16, 16, 16, ENC_X_CURSOR, Bytes(6 + 2 * 2 * 16)).bytes(),
            "Cursor hotspot 16,16 from server lies outside its 16x16 shape"},
        // The payload never comes: the server closed in the middle of it.
        EndingCase{"cut_short", VNC_FEATURE_CURSOR,
                   rfb::cat({rfb::update_header(1), rect_header(0, 0, 8, 8, ENC_CURSOR),
                             Bytes(8 * 8 * 4, 0xFF)}),
                   "Connection lost during framebuffer update", true},
        // Not announced: as for any encoding the client did not ask for.
        EndingCase{
            "not_announced", 0,
            UpdateBuilder().rect(0, 0, 1, 1, ENC_CURSOR, cursor_payload({A}, {0x80})).bytes(),
            "Unsupported encoding -239 from server"},
        EndingCase{"x_not_announced", 0, UpdateBuilder().rect(0, 0, 0, 0, ENC_X_CURSOR).bytes(),
                   "Unsupported encoding -240 from server"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CursorClient, PositionIsWhatWasSentAndANewConnectionForgetsBoth) {
    ScriptedPeer peer;
    Handshake hs;
    script_handshake(peer, hs);
    peer.send(UpdateBuilder().rect(0, 0, 1, 1, ENC_CURSOR, cursor_payload({A}, {0x80})).bytes());
    ClientPtr c = make_client();
    ASSERT_EQ(vnc_set_features(c.get(), VNC_FEATURE_CURSOR), 0);
    int x = -1, y = -1;
    EXPECT_EQ(vnc_get_pointer_position(c.get(), &x, &y), -1);
    ASSERT_TRUE(start_and_connect(peer, c.get())) << global_error();
    EXPECT_EQ(vnc_get_pointer_position(c.get(), &x, &y), -1);
    EXPECT_EQ(client_error(c.get()), "Pointer position not known");
    ASSERT_TRUE(wait_until([&] { return vnc_get_cursor(c.get(), nullptr, 0, 0, 0, 0, 0) == 0; }));

    ASSERT_EQ(vnc_send_pointer(c.get(), 12, 34, 1), 0);
    ASSERT_EQ(vnc_send_pointer(c.get(), 63, 47, 0), 0);
    ASSERT_EQ(vnc_get_pointer_position(c.get(), &x, &y), 0);
    EXPECT_EQ(x, 63);
    EXPECT_EQ(y, 47);
    // As on the wire: 16 bits each.
    ASSERT_EQ(vnc_send_pointer(c.get(), 65536 + 5, -1, 0), 0);
    ASSERT_EQ(vnc_get_pointer_position(c.get(), &x, &y), 0);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 65535);
    ASSERT_TRUE(peer.wait_for_count(rfb::POINTER_EVENT, 3));
    EXPECT_EQ(vnc_get_pointer_position(c.get(), nullptr, &y), -1);
    EXPECT_EQ(client_error(c.get()), "Invalid argument");
    EXPECT_EQ(vnc_get_pointer_position(nullptr, &x, &y), -1);

    // Both stay once the connection is over...
    ASSERT_EQ(vnc_disconnect(c.get()), 0);
    EXPECT_EQ(vnc_get_pointer_position(c.get(), &x, &y), 0);
    EXPECT_EQ(vnc_get_cursor(c.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    // ...until the next one begins.
    ScriptedPeer second;
    script_handshake(second, hs);
    ASSERT_TRUE(start_and_connect(second, c.get())) << global_error();
    EXPECT_EQ(vnc_get_pointer_position(c.get(), &x, &y), -1);
    EXPECT_EQ(vnc_get_cursor(c.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(vnc_get_server_features(c.get()), 0);
}

TEST(CursorCpp, ShapeAndPositionThroughTheWrapper) {
    ScriptedPeer peer;
    Handshake hs;
    script_handshake(peer, hs);
    peer.send(
        UpdateBuilder()
            .rect(2, 0, 3, 1, ENC_X_CURSOR, x_cursor_payload(0x123456, 0x654321, {0x80}, {0xA0}))
            .bytes());
    peer.start();
    vnc::client c;
    EXPECT_FALSE(c.cursor());
    EXPECT_FALSE(c.pointer_position());
    c.set_features(VNC_FEATURE_CURSOR);
    c.connect("127.0.0.1", peer.port());
    ASSERT_TRUE(wait_until([&] { return c.cursor().has_value(); }));
    const vnc::cursor shape = *c.cursor();
    EXPECT_EQ(shape.width, 3);
    EXPECT_EQ(shape.height, 1);
    EXPECT_EQ(shape.hot_x, 2);
    EXPECT_EQ(shape.hot_y, 0);
    EXPECT_EQ(shape.pixels, (std::vector<uint32_t>{O | 0x123456, 0, O | 0x654321}));
    c.send_pointer(9, 8);
    EXPECT_EQ(c.pointer_position(), (vnc::point{9, 8}));
}

// Shapes of two sizes, each one colour, replace each other while another thread reads them: every
// shape read whole is one of the two, never a mix, and the last one stays.
TEST(CursorClient, ShapesReadWhileTheyAreReplaced) {
    DecoderSession s(16, 16, VNC_FEATURE_CURSOR);
    ASSERT_TRUE(s.ready());
    // One update of 200 shapes, so that the client has applied them all when it asks again.
    UpdateBuilder many;
    for (int i = 0; i < 200; ++i) {
        const int side = i % 2 ? 64 : 1;
        many.rect(0, 0, static_cast<uint16_t>(side), static_cast<uint16_t>(side), ENC_CURSOR,
                  cursor_payload(std::vector<uint32_t>(size_t(side) * side, i % 2 ? B : A),
                                 Bytes(size_t((side + 7) / 8) * side, 0xFF)));
    }
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, mixed{0};
    std::thread reader([&] {
        std::vector<uint32_t> px(64 * 64);
        while (!done) {
            int w = 0, h = 0;
            if (vnc_get_cursor(s.client(), px.data(), static_cast<int>(px.size()), &w, &h, nullptr,
                               nullptr) != 0)
                continue;
            ++reads;
            const uint32_t want = w == 1 ? (O | A) : (O | B);
            if ((w != 1 && w != 64) || w != h) ++mixed;
            for (size_t i = 0; i < size_t(w) * h; ++i)
                if (px[i] != want) {
                    ++mixed;
                    break;
                }
        }
    });
    const bool applied = s.apply(many.bytes());
    ASSERT_TRUE(wait_until([&] { return reads.load() > 0; }));
    done = true;
    reader.join();
    ASSERT_TRUE(applied) << s.error();
    EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
    Held last = held_cursor(s.client());
    EXPECT_EQ(last.w, 64);
    EXPECT_EQ(last.pixels, std::vector<uint32_t>(64 * 64, O | B));
}

}  // namespace
