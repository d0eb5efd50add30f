// Tight decoded from memory: every sub-mode against the picture it came from, the four zlib
// streams kept across rectangles and reset by the control byte, the 12-byte rule, 1-bit palette
// rows of every width, the gradient's exactness, JPEG within a bound, and malformed rectangles
// with the texts they end with.
#include <gtest/gtest.h>

#include <cstdlib>

#include "decoder_session.h"
#include "decoders/tight_jpeg.h"
#include "rect_decode.h"
#include "tight_encoder.h"

namespace {

using namespace vt;

// Encodes pictures with a TightEncoder, feeds the bytes to a decoder over a target of this size
// and compares the whole target with an expected picture. Single rectangles go through decode_rect
// on a noise background. Session keeps one decoder for runs whose zlib streams carry over, and
// DecoderSession drives a real client. Encoder and decoder hold matching stream state, so payloads
// must be decoded in the order they were encoded. The target is larger than the pictures drawn:
// the widest, 140 x 80 placed at (5, 7), ends at (145, 87), which leaves a margin where stray
// writes show.
constexpr int FB_W = 150, FB_H = 90;

// Works on a copy, so the source picture can still be encoded or compared afterwards. Decoded
// pixels carry a set top byte that source colours lack, so comparing them without this conversion
// would fail.
Picture framebuffer_of(const Picture &pic) {
    Picture out = pic;
    for (uint32_t &v : out.px) v = cpixel_value(v);
    return out;
}

// A picture of exactly n colours in stripes, with a few odd pixels, so the palette is all used.
Picture colours_picture(int w, int h, int n) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The x * y term breaks up the regular stripes, and the final % n keeps the index in 0
            // to n - 1, so n must not be 0.
            const int i = (x * 7 + y * 3 + (x * y) % 5) % n;
            // 0x010203 is odd, so its multiples for indices 0 to 255 stay distinct in the low 24
            // bits, and the XOR with a constant keeps them distinct. A collision would leave the
            // palette smaller than the case asks for.
            p.set(x, y, 0x010203u * static_cast<uint32_t>(i) ^ 0x00A05000u);
        }
    // Overwrites the first n pixels in row order with colours 0 to n - 1. At width 140, colour 255
    // lands at (115, 1). The second condition stops the loop when the picture has fewer pixels
    // than colours.
    for (int i = 0; i < n && i < w * h; ++i)  // every colour at least once
        p.set(i % w, (i / w) % h, 0x010203u * static_cast<uint32_t>(i) ^ 0x00A05000u);
    return p;
}

// Smooth ramps with a hard edge: the gradient filter's predictions clamp at both ends.
Picture ramps_picture(int w, int h) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Dividing by w - 1 makes the last column exactly 255. A one-column picture divides by
            // 1 instead of 0 and gets red 0. Green does the same down the rows, from 255 to 0.
            const uint32_t r = static_cast<uint32_t>(x * 255 / (w > 1 ? w - 1 : 1));
            const uint32_t g = static_cast<uint32_t>(255 - y * 255 / (h > 1 ? h - 1 : 1));
            // Blue jumps to 255 right of the middle, which is the hard edge; to its left x * y
            // wraps at 256 and adds further jumps.
            const uint32_t b = x > w / 2 ? 255u : static_cast<uint32_t>((x * y) & 255);
            p.set(x, y, r << 16 | g << 8 | b);
        }
    return p;
}

// One picture and the way to encode it: the filter, which of the four zlib streams carries it, and
// whether the filter byte is written even where copy could go without one.
struct ModeCase {
    const char *name;
    Picture pic;
    TightFilter filter;
    int stream;
    bool explicit_filter;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

class TightModes : public ::testing::TestWithParam<std::tuple<ModeCase, Feed>> {};

TEST_P(TightModes, DecodeExactlyToThePicture) {
    const auto &[c, feed] = GetParam();
    TightEncoder enc;
    const Bytes payload = enc.basic(c.pic, c.filter, c.stream, c.explicit_filter);
    // Noise as the background makes a stray write visible, which a flat colour could hide.
    const Picture before = noise_picture(FB_W, FB_H, 3);
    // An origin with different, non-zero x and y exposes a decoder that ignores the offset or
    // swaps the two.
    const rect_area r{5, 7, static_cast<uint16_t>(c.pic.w), static_cast<uint16_t>(c.pic.h)};
    Decoded d = decode_rect(ENC_TIGHT, payload, before, r, feed);
    ASSERT_EQ(d.result, 0) << d.error;
    // A decoder that stops early or reads on would leave the next rectangle starting at the wrong
    // byte, even if this picture came out right.
    EXPECT_EQ(d.consumed, payload.size());
    EXPECT_EQ(d.damage, "");
    // Starts from the background and replaces only the rectangle, so the one comparison below
    // covers the pixels inside and outside.
    Picture want = before;
    for (int y = 0; y < c.pic.h; ++y)
        for (int x = 0; x < c.pic.w; ++x) want.set(r.x + x, r.y + y, cpixel_value(c.pic.at(x, y)));
    EXPECT_TRUE(d.pixels.px == want.px);
}

// The sizes sit around the 12-byte rule and the byte padding. Two colours at width 13 take 2 bytes
// a row, so 30 rows make 60 bytes and are compressed; at 9 x 5 they make 10 bytes and are sent as
// they are. Three colours take one byte a pixel, so 11 x 1 also stays under 12.
const ModeCase MODES[] = {
    {"copy_noise", noise_picture(120, 70, 1), TightFilter::copy, 0, false},
    {"copy_with_filter_byte", noise_picture(33, 5, 2), TightFilter::copy, 3, true},
    // 3 bytes of data: under 12, sent as they are (no length, no zlib).
    {"copy_one_pixel", noise_picture(1, 1, 4), TightFilter::copy, 2, false},
    {"copy_three_pixels_11_bytes_less_two", noise_picture(3, 1, 5), TightFilter::copy, 1, true},
    {"copy_four_pixels_12_bytes_compressed", noise_picture(2, 2, 6), TightFilter::copy, 1, true},
    // Two colours: 1 bit a pixel, each row padded to a byte.
    {"two_colours_width_1", colours_picture(1, 40, 2), TightFilter::palette, 1, true},
    {"two_colours_width_7", colours_picture(7, 30, 2), TightFilter::palette, 1, true},
    {"two_colours_width_8", colours_picture(8, 30, 2), TightFilter::palette, 1, true},
    {"two_colours_width_13", colours_picture(13, 30, 2), TightFilter::palette, 2, true},
    {"two_colours_width_130", colours_picture(130, 60, 2), TightFilter::palette, 0, true},
    {"two_colours_under_12_bytes", colours_picture(9, 5, 2), TightFilter::palette, 1, true},
    {"three_colours", colours_picture(50, 20, 3), TightFilter::palette, 2, true},
    {"three_colours_under_12_bytes", colours_picture(11, 1, 3), TightFilter::palette, 2, true},
    {"256_colours", colours_picture(140, 80, 256), TightFilter::palette, 2, true},
    {"gradient_ramps", ramps_picture(100, 60), TightFilter::gradient, 3, true},
    {"gradient_noise", noise_picture(40, 30, 9), TightFilter::gradient, 3, true},
    {"gradient_one_column", ramps_picture(1, 50), TightFilter::gradient, 0, true},
    {"gradient_under_12_bytes", ramps_picture(3, 1), TightFilter::gradient, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Tight, TightModes,
                         ::testing::Combine(::testing::ValuesIn(MODES),
                                            ::testing::ValuesIn(ALL_FEEDS)),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so case names must keep to that.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(Tight, FillPaintsTheRectangleAndNothingElse) {
    for (const Feed &feed : ALL_FEEDS) {
        TightEncoder enc;
        const Picture before = noise_picture(FB_W, FB_H, 8);
        const Bytes payload = enc.fill(0x102030);
        // A rectangle one row high and 130 wide: painting a second row or running past its right
        // end would change the noise around it.
        Decoded d = decode_rect(ENC_TIGHT, payload, before, {10, 20, 130, 1}, feed);
        ASSERT_EQ(d.result, 0) << d.error;
        // The control byte and three colour bytes, whatever the size of the rectangle.
        EXPECT_EQ(d.consumed, 4u);
        Picture want = before;
        want.fill(10, 20, 130, 1, 0xFF102030);
        EXPECT_TRUE(d.pixels.px == want.px) << feed.name;
        EXPECT_EQ(d.damage, "");
    }
}

TEST(Tight, CompactLengthsOfOneTwoAndThreeBytes) {
    EXPECT_EQ(tight_length(127), (Bytes{0x7F}));
    // Seven bits a byte, lowest first, with the top bit set when another byte follows: 10000 is 78
    // * 128 + 16, so 16 | 0x80 = 0x90 comes first, then 78 = 0x4E.
    EXPECT_EQ(tight_length(10000), (Bytes{0x90, 0x4E}));
    // The third byte has no continuation bit and carries eight bits, so the largest length is 2^22
    // - 1 = 4194303.
    EXPECT_EQ(tight_length(4194303), (Bytes{0xFF, 0xFF, 0xFF}));
    // Noise does not compress: about 3 bytes a pixel, past 16383 bytes, so a 3-byte length.
    TightEncoder enc;
    const Picture pic = noise_picture(140, 60, 11);
    const Bytes payload = enc.basic(pic, TightFilter::copy, 0, false);
    // 140 x 60 pixels are 25200 bytes before compression. The 4 stands for the control byte and
    // the three length bytes.
    ASSERT_GT(payload.size(), 16384u + 4);
    // payload[0] is the control byte and copy is sent without a filter byte here, so the length
    // starts at index 1. Continuation bits in its first two bytes prove it has three.
    EXPECT_EQ(payload[1] & 0x80, 0x80);
    EXPECT_EQ(payload[2] & 0x80, 0x80);
    Decoded d = decode_rect(ENC_TIGHT, payload, Picture(FB_W, FB_H), {0, 0, 140, 60});
    ASSERT_EQ(d.result, 0) << d.error;
    EXPECT_EQ(d.consumed, payload.size());
    EXPECT_TRUE(d.pixels.crop(0, 0, 140, 60).px == framebuffer_of(pic).px);
}

// Rectangles that each draw a picture on one decoder; the expected target is kept alongside.
struct Session {
    // Decoder and expected picture start from equal blank targets, and every change to one has to
    // be mirrored in the other.
    explicit Session(Feed feed) : dec(ENC_TIGHT, Picture(FB_W, FB_H), feed), want(FB_W, FB_H) {}
    Decoded draw(const Picture &pic, int x, int y, const Bytes &payload) {
        const rect_area r{static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                          static_cast<uint16_t>(pic.w), static_cast<uint16_t>(pic.h)};
        Decoded d = dec.decode(r, payload);
        // After a failure the expected picture stays as it was, although the decoder may have
        // drawn part of the rectangle. A test that goes on must redraw that area before it
        // compares the targets.
        if (d.result == 0)
            for (int j = 0; j < pic.h; ++j)
                for (int i = 0; i < pic.w; ++i) want.set(x + i, y + j, cpixel_value(pic.at(i, j)));
        return d;
    }
    RectDecoder dec;
    Picture want;
};

TEST(Tight, FourStreamsRunAcrossRectanglesAndResetWhenTheControlByteSays) {
    for (const Feed &feed : ALL_FEEDS) {
        Session s(feed);
        TightEncoder enc;
        // The same pictures again on each stream: deflate refers back into the earlier
        // rectangle, so a decoder that kept no stream, or mixed them up, fails or draws wrongly.
        const Picture a = noise_picture(40, 30, 21), b = colours_picture(40, 30, 5);
        const Picture c = colours_picture(40, 30, 2), d = ramps_picture(40, 30);
        for (int round = 0; round < 3; ++round) {
            // Bits 0 and 2 of the mask pick the streams, so in the last round streams 1 and 3
            // carry on from earlier rectangles while the other two begin again.
            if (round == 2) enc.reset_streams(0x5);  // streams 0 and 2 start afresh
            const int x = 10 * round;
            // Each round moves 10 pixels to the right and overlaps earlier drawings, so the final
            // picture also depends on the order of the draws.
            ASSERT_EQ(s.draw(a, x, 0, enc.basic(a, TightFilter::copy, 0, false)).result, 0);
            ASSERT_EQ(s.draw(b, x, 30, enc.basic(b, TightFilter::palette, 2)).result, 0);
            ASSERT_EQ(s.draw(c, x + 50, 30, enc.basic(c, TightFilter::palette, 1)).result, 0);
            ASSERT_EQ(s.draw(d, x + 50, 0, enc.basic(d, TightFilter::gradient, 3)).result, 0);
        }
        // Resets ride on fills and JPEG too.
        enc.reset_streams(0xF);
        // A fill uses no zlib data, yet its control byte carries all four resets. The copy
        // rectangle after it starts stream 0 afresh, so it decodes only if the decoder acted on
        // those bits. The picture's colour must equal the fill's for the expected target to match.
        ASSERT_EQ(s.draw(Picture(5, 5, 0x00ABCDEF), 140, 80, enc.fill(0xABCDEF)).result, 0);
        Decoded last = s.draw(a, 100, 60, enc.basic(a, TightFilter::copy, 0, false));
        ASSERT_EQ(last.result, 0) << last.error;
        EXPECT_TRUE(s.dec.target().px == s.want.px) << feed.name;
        EXPECT_EQ(last.damage, "");
    }
}

TEST(Tight, AStreamTheServerResetButTheClientDidNotFails) {
    TightEncoder enc;
    Session s(MEMORY);
    const Picture a = noise_picture(40, 30, 31);
    // Gives stream 1 a history on both sides; on a fresh decoder the lost reset bit would make no
    // difference.
    ASSERT_EQ(s.draw(a, 0, 0, enc.basic(a, TightFilter::copy, 1, false)).result, 0);
    enc.reset_streams(0x2);
    Bytes payload = enc.basic(a, TightFilter::copy, 1, false);
    payload[0] &= 0xF0;  // the reset bit lost: the stream's state no longer matches
    // Clearing the low four bits turns control byte 0x12 into 0x10: still stream 1, but without
    // its reset. The decoder goes on with the old stream and meets the start of a new one.
    Decoded d = s.draw(a, 0, 0, payload);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.error, "Tight: bad zlib data");
    // Once failed, the stream stays failed until a reset.
    d = s.draw(a, 0, 0, enc.basic(a, TightFilter::copy, 1, false));
    EXPECT_EQ(d.error, "Tight: zlib stream used after it failed");
    enc.reset_streams(0x2);
    d = s.draw(a, 0, 0, enc.basic(a, TightFilter::copy, 1, false));
    EXPECT_EQ(d.result, 0) << d.error;
    // The last draw covers the same rectangle as the failed ones, so anything they left there is
    // overwritten before this comparison.
    EXPECT_TRUE(s.dec.target().px == s.want.px);
}

// A photograph-like picture: smooth shading, soft blobs and fine grain.
Picture photo_picture(int w, int h) {
    Picture p(w, h);
    // A fixed seed gives the same grain on each run, so the error bounds are measured against one
    // fixed picture. The unsigned arithmetic may wrap.
    uint32_t seed = 77;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Gives grain from -4 to 4.
            const int grain = static_cast<int>((seed >> 16) % 9) - 4;
            const int dx = x - w / 3, dy = y - h / 2;
            // Brightest at a third of the width and half the height, with 120, and down to 0 where
            // the squared distance reaches 4800, about 69 pixels away.
            const int blob = 120 - (dx * dx + dy * dy) / 40;
            // The terms can add up past 255: in a 96 x 64 picture, (50, 32) gives 80 + 62 + 112 =
            // 254 before grain. Without the clamp the sum would spill into the bits above red.
            const int r = std::clamp(80 + x * 120 / w + (blob > 0 ? blob : 0) + grain, 0, 255);
            const int g = std::clamp(40 + y * 150 / h + grain, 0, 255);
            const int b = std::clamp(200 - x * 100 / w + (blob > 0 ? blob / 2 : 0) + grain, 0, 255);
            p.set(x, y, static_cast<uint32_t>(r << 16 | g << 8 | b));
        }
    return p;
}

TEST(Tight, JpegDecodesIntoTheRectangleWithinABoundedError) {
    // The test needs both directions: the encoder to make the payload and the decoder under test
    // to read it.
    if (!tight_jpeg::available() || !tight_jpeg_encoder_available())
        GTEST_SKIP() << "built without libturbojpeg (libturbojpeg0-dev)";
    const Picture pic = photo_picture(96, 64);
    for (const Feed &feed : ALL_FEEDS) {
        TightEncoder enc;
        const Bytes payload = enc.jpeg(pic, 90);
        ASSERT_FALSE(payload.empty());
        const Picture before = noise_picture(FB_W, FB_H, 41);
        Decoded d = decode_rect(ENC_TIGHT, payload, before, {30, 20, 96, 64}, feed);
        ASSERT_EQ(d.result, 0) << d.error;
        EXPECT_EQ(d.consumed, payload.size());
        EXPECT_EQ(d.damage, "");
        int worst = 0;
        long total = 0;
        for (int y = 0; y < FB_H; ++y)
            for (int x = 0; x < FB_W; ++x) {
                // The 96 x 64 rectangle at (30, 20) ends before x = 126 and y = 84. The loss is
                // tolerated only inside it; outside, the pixels must be unchanged.
                const bool inside = x >= 30 && x < 126 && y >= 20 && y < 84;
                if (!inside) {
                    ASSERT_EQ(d.pixels.at(x, y), before.at(x, y)) << x << "," << y;
                    continue;
                }
                const uint32_t got = d.pixels.at(x, y), want = pic.at(x - 30, y - 20);
                EXPECT_EQ(got >> 24, 0xFFu);
                for (int sh = 0; sh < 24; sh += 8) {
                    const int e = std::abs(static_cast<int>((got >> sh) & 255) -
                                           static_cast<int>((want >> sh) & 255));
                    worst = std::max(worst, e);
                    total += e;
                }
            }
        // Quality 90 with 4:2:0 chroma on this picture: what a lossy picture may differ by.
        EXPECT_LE(worst, 48) << feed.name;
        // The mean over 18432 channel values catches what the worst value lets through: a shift of
        // 10 in every channel would pass the limit of 48 but fail here.
        EXPECT_LE(static_cast<double>(total) / (96 * 64 * 3), 4.0) << feed.name;
    }
}

// A rectangle that must fail: its bytes, the area it claims to cover and the exact error text
// expected.
struct BadCase {
    const char *name;
    Bytes payload;
    rect_area r;
    const char *error;  // "" when the framing names the failure (the bytes ended)
};

void PrintTo(const BadCase &c, std::ostream *os) {
    *os << c.name;
}

using rfb::cat;

// A new encoder each time, so the data begin a zlib stream just as the new decoder in the test
// expects. Anything that goes wrong then comes from the defect built into the case.
Bytes zlib_of(const Bytes &data) {
    TightEncoder enc;
    return enc.compress(0, data);
}

Bytes with_length(const Bytes &z) {
    return cat({tight_length(static_cast<uint32_t>(z.size())), z});
}

std::vector<BadCase> bad_cases() {
    // A copy rectangle of 10 x 4 needs 120 bytes, so the cases below with 119 and 121 bytes miss
    // by one on either side.
    const Bytes rows_10x4(10 * 4 * 3, 0x5A);
    // 0x40 announces a filter byte and 0x20 picks stream 2. Filter 1 is the palette, the count
    // byte 2 means three colours (one less than the number), and nine colour bytes follow.
    Bytes three_colours = {0x40 | 0x20, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<BadCase> cases = {
        {"without_zlib",
         {0xA0, 1, 2, 3},
         {0, 0, 1, 1},
         "Tight: data without zlib, never asked for"},
        {"without_zlib_filter",
         {0xE0, 0},
         {0, 0, 1, 1},
         "Tight: data without zlib, never asked for"},
        {"control_b", {0xB0}, {0, 0, 1, 1}, "Tight: invalid compression control"},
        {"control_f", {0xF3}, {0, 0, 1, 1}, "Tight: invalid compression control"},
        {"unknown_filter", {0x40, 3}, {0, 0, 4, 4}, "Tight: unknown filter"},
        // Three colours, 8-bit indices sent as they are (2 x 2 = 4 bytes): index 3 is outside.
        {"index_out_of_range_raw",
         cat({three_colours, Bytes{0, 1, 2, 3}}),
         {0, 0, 2, 2},
         "Tight: palette index out of range"},
        {"palette_zlib_short",
         cat({three_colours, with_length(zlib_of(Bytes(99, 1)))}),
         {0, 0, 10, 10},
         "Tight: zlib data shorter than the rectangle"},
        {"index_out_of_range_zlib_last_row",
         cat({three_colours, with_length(zlib_of([] {
                  Bytes b(100, 2);
                  b[99] = 200;
                  return b;
              }()))}),
         {0, 0, 10, 10},
         "Tight: palette index out of range"},
        {"zlib_garbage",
         cat({Bytes{0x00}, with_length(Bytes(40, 0xFF))}),
         {0, 0, 10, 4},
         "Tight: bad zlib data"},
        {"zlib_short",
         cat({Bytes{0x00}, with_length(zlib_of(Bytes(119, 1)))}),
         {0, 0, 10, 4},
         "Tight: zlib data shorter than the rectangle"},
        {"zlib_long",
         cat({Bytes{0x00}, with_length(zlib_of(Bytes(121, 1)))}),
         {0, 0, 10, 4},
         "Tight: zlib data longer than the rectangle"},
        {"zlib_empty", {0x00, 0x00}, {0, 0, 10, 4}, "Tight: zlib data shorter than the rectangle"},
        {"cut_in_the_length", {0x00, 0x85}, {0, 0, 10, 4}, ""},
        {"cut_in_the_zlib_data",
         [&] {
             // The length still promises all the compressed data while the last three bytes are
             // missing, so the input ends inside the data.
             Bytes b = cat({Bytes{0x00}, with_length(zlib_of(rows_10x4))});
             b.resize(b.size() - 3);
             return b;
         }(),
         {0, 0, 10, 4},
         ""},
        {"cut_in_the_palette", {0x60, 1, 255, 4, 5, 6, 7}, {0, 0, 4, 4}, ""},
        {"cut_in_the_fill", {0x80, 1, 2}, {0, 0, 4, 4}, ""},
        {"jpeg_garbage", {0x90, 5, 1, 2, 3, 4, 5}, {0, 0, 4, 4}, "Tight: bad JPEG data"},
    };
    if (tight_jpeg_encoder_available()) {
        TightEncoder enc;
        // The image is intact but one row shorter than its rectangle, so only the size check can
        // reject it.
        cases.push_back({"jpeg_of_another_size",
                         enc.jpeg(photo_picture(16, 8), 80),
                         {0, 0, 16, 9},
                         "Tight: JPEG image of another size than its rectangle"});
        Bytes cut = enc.jpeg(photo_picture(32, 32), 80);
        // The entropy-coded data end early (the end marker kept), the length as sent.
        const size_t head = 1 + ((cut[1] & 0x80) ? ((cut[2] & 0x80) ? 3 : 2) : 1);
        // Leaves out the last two bytes, the end marker, so that it can be put back after the cut.
        Bytes body(cut.begin() + static_cast<long>(head), cut.end() - 2);
        body.resize(body.size() * 3 / 4);
        body.insert(body.end(), {0xFF, 0xD9});
        // The length is computed anew for the shortened body. The framing is therefore whole, and
        // the failure has to come from decoding the image instead of from missing bytes.
        cases.push_back({"jpeg_cut_short",
                         cat({Bytes{0x90}, with_length(body)}),
                         {0, 0, 32, 32},
                         "Tight: bad JPEG data"});
    }
    return cases;
}

class TightMalformed : public ::testing::TestWithParam<std::tuple<BadCase, Feed>> {};

TEST_P(TightMalformed, FailsWithItsTextAndWritesNothingOutsideTheRectangle) {
    const auto &[c, feed] = GetParam();
    // The hand-written garbage case is in the list even without an encoder, so JPEG payloads are
    // recognised by their control byte and skipped.
    if (!tight_jpeg::available() && c.payload[0] == 0x90) GTEST_SKIP() << "no JPEG in this build";
    const Picture before = noise_picture(FB_W, FB_H, 51);
    Decoded d = decode_rect(ENC_TIGHT, c.payload, before, c.r, feed);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.error, c.error);
    // Decoding may stop at the fault and leave bytes unread, so this is an upper bound and not an
    // equality.
    EXPECT_LE(d.consumed, c.payload.size());
    EXPECT_EQ(d.damage, "");
    for (int y = 0; y < FB_H; ++y)
        for (int x = 0; x < FB_W; ++x) {
            // The cases all start at (0, 0), so outside means right of or below the rectangle.
            // Pixels inside are not compared, since rows before the fault may already be drawn, as
            // with the bad index in the last row.
            if (x >= c.r.x + c.r.w || y >= c.r.y + c.r.h) {
                ASSERT_EQ(d.pixels.at(x, y), before.at(x, y)) << x << "," << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Tight, TightMalformed,
                         ::testing::Combine(::testing::ValuesIn(bad_cases()),
                                            ::testing::ValuesIn(ALL_FEEDS)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

// Through the real client: Tight is decoded only on a connection that announced it, and the
// first Tight rectangle shows the server speaks it.
TEST(TightSession, AnnouncedTightIsDecodedAndShownInTheServerFeatures) {
    DecoderSession s(64, 48, VNC_FEATURE_TIGHT);
    ASSERT_TRUE(s.ready());
    // Announcing Tight is not enough to set the feature; it appears only after a Tight rectangle
    // has arrived.
    EXPECT_EQ(vnc_get_server_features(s.client()), 0);
    TightEncoder enc;
    const Picture pic = colours_picture(30, 20, 2);
    // Both rectangles travel in one update and the second lies on top of the fill, so the expected
    // picture holds only if they are drawn in order.
    ASSERT_TRUE(s.apply(UpdateBuilder()
                            .rect(0, 0, 64, 48, ENC_TIGHT, enc.fill(0x336699))
                            .rect(3, 4, 30, 20, ENC_TIGHT, enc.basic(pic, TightFilter::palette, 1))
                            .bytes()))
        << s.error();
    EXPECT_EQ(vnc_get_server_features(s.client()), VNC_FEATURE_TIGHT);
    Picture want(64, 48, 0xFF336699);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) want.set(3 + x, 4 + y, cpixel_value(pic.at(x, y)));
    Picture got = s.framebuffer();
    EXPECT_TRUE(got.px == want.px);
}

TEST(TightSession, ATightRectangleToAClientThatDidNotAnnounceItEndsTheConnection) {
    DecoderSession s(64, 48);
    ASSERT_TRUE(s.ready());
    TightEncoder enc;
    // The payload itself is a valid fill, so the refusal rests on the encoding number alone, 7 for
    // Tight.
    s.send(UpdateBuilder().rect(0, 0, 8, 8, ENC_TIGHT, enc.fill(0x336699)).bytes());
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), "Unsupported encoding 7 from server");
    EXPECT_EQ(vnc_get_server_features(s.client()), 0);
}

TEST(TightSession, AFailedTightRectangleEndsTheConnectionWithItsText) {
    DecoderSession s(64, 48, VNC_FEATURE_TIGHT);
    ASSERT_TRUE(s.ready());
    // 0x40 announces a filter byte and 7 is none of copy, palette or gradient. The fault is known
    // after these two bytes, so no further data are needed.
    s.send(UpdateBuilder().rect(0, 0, 8, 8, ENC_TIGHT, Bytes{0x40, 7}).bytes());
    ASSERT_TRUE(s.wait_error());
    EXPECT_EQ(s.error(), "Tight: unknown filter");
}

}  // namespace
