// Known answers for the test-side encoders, where a fault would make the decoder tests lie.
#include <gtest/gtest.h>
#include <zlib.h>

#include "encoders.h"

namespace {

using vt::Bytes;

// Inflates one rectangle's compressed bytes through a stream that lives across rectangles.
Bytes inflate_step(z_stream &z, const Bytes &in) {
    Bytes out(1 << 20);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int r = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END) << r;
    EXPECT_EQ(z.avail_in, 0u);
    const size_t produced = out.size() - z.avail_out;
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
}

TEST(Encoders, ZrleStreamFlushesEachRectangleAndKeepsItsDictionary) {
    Bytes first(5000), second(5000);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7919 >> 3);
    second = first;  // a server's repeat of the same picture
    vt::ZrleStream s;
    Bytes c1 = s.compress(first);
    Bytes c2 = s.compress(second);
    Bytes c3 = s.compress({});  // an empty rectangle still sends bytes
    Bytes c4 = s.compress(first);
    ASSERT_FALSE(c1.empty());
    ASSERT_FALSE(c3.empty());
    // The second rectangle leans on the first one's output instead of carrying the data again.
    EXPECT_LT(c2.size(), c1.size() / 4);

    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    EXPECT_EQ(inflate_step(z, c1), first);
    EXPECT_EQ(inflate_step(z, c2), second);
    EXPECT_EQ(inflate_step(z, c3), Bytes{});
    EXPECT_EQ(inflate_step(z, c4), first);
    inflateEnd(&z);

    Bytes p = vt::ZrleStream().payload(first);
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3], p.size() - 4);
}

TEST(Encoders, KnownBytes) {
    struct Case {
        const char *what;
        Bytes got, want;
    } cases[] = {
        {"run 1", vt::zrle_run_length(1), {0}},
        {"run 255", vt::zrle_run_length(255), {254}},
        {"run 256", vt::zrle_run_length(256), {255, 0}},
        {"run 514", vt::zrle_run_length(514), {255, 255, 3}},
        {"cpixel is blue, green, red", vt::zrle_solid_tile(0x00302010), {1, 0x10, 0x20, 0x30}},
        // 1 bit per index, width 3: one byte per row, the top three bits used.
        {"packed n=2 w=3",
         vt::zrle_packed_tile({0x000001, 0x000002}, {1, 0, 1, 0, 1, 1}, 3),
         {2, 1, 0, 0, 2, 0, 0, 0xA0, 0x60}},
        // 4 bits per index, width 3: two bytes per row.
        {"packed n=5 w=3",
         vt::zrle_packed_tile({0, 0, 0, 0, 0}, {1, 2, 3}, 3),
         {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x30}},
        {"palette rle: bare index for a run of 1",
         vt::zrle_palette_rle_tile({0x0000FF}, {{0, 1}, {0, 3}}),
         {129, 0xFF, 0, 0, 0x00, 0x80, 0x02}},
        {"hextile subrect with colour",
         vt::hextile_tile({vt::HT_ANY_SUBRECTS | vt::HT_COLOURED,
                           0,
                           0,
                           {vt::hextile_subrect(15, 0, 4, 1, 0x11223344)},
                           {}}),
         {0x18, 1, 0x44, 0x33, 0x22, 0x11, 0xF0, 0x30}},
        {"rect header with DesktopSize",
         vt::rect_header(1, 2, 800, 600, vt::ENC_DESKTOP_SIZE),
         {0, 1, 0, 2, 0x03, 0x20, 0x02, 0x58, 0xFF, 0xFF, 0xFF, 0x21}},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
