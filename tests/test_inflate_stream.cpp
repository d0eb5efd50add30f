// The inflate stream behind ZRLE, for every implementation the build has (ISA-L's and zlib's, or
// zlib's alone): pieces on sync flushes that refer back into earlier pieces, pieces that do not
// end on a flush, the output cap, damaged streams, the end of a stream and a restart; the two
// implementations agreeing byte for byte on damaged input; and the ZRLE decoder over each, across
// connections and at its cap.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "decoders/inflate_stream.h"
#include "rect_decode.h"

namespace {

using vt::Bytes;

std::vector<inflate_kind> built_kinds() {
    std::vector<inflate_kind> kinds;
    for (inflate_kind k : {inflate_kind::zlib, inflate_kind::isal})
        if (inflate_available(k)) kinds.push_back(k);
    return kinds;
}

std::string kind_name(inflate_kind k) {
    return k == inflate_kind::isal ? "isal" : "zlib";
}

// A deflating server: one zlib stream, each piece ended with the given flush.
class Deflater {
   public:
    Deflater() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    Bytes piece(const Bytes &data, int flush = Z_SYNC_FLUSH) {
        Bytes out(deflateBound(&z_, data.size()) + 64);
        z_.next_in = const_cast<uint8_t *>(data.data());
        z_.avail_in = static_cast<uInt>(data.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, flush);
        out.resize(out.size() - z_.avail_out);
        return out;
    }

   private:
    z_stream z_{};
};

// Text-like data that compresses well, with some noise that does not.
Bytes sample(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = rng() % 5 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>('a' + i % 7);
    return b;
}

// The output of one inflate call, or nullopt for -1.
struct Made {
    int64_t result;
    Bytes bytes;
};

Made feed(inflate_stream &s, const Bytes &in, size_t cap) {
    Bytes out(cap + 16, 0xEE);
    const int64_t r = s.inflate(in.data(), in.size(), out.data(), cap);
    for (size_t i = cap; i < out.size(); ++i)
        if (out[i] != 0xEE) ADD_FAILURE() << "wrote past the cap at " << i;
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return {r, out};
}

class InflateStreamTest : public ::testing::TestWithParam<inflate_kind> {
   protected:
    std::unique_ptr<inflate_stream> fresh() {
        auto s = make_inflate_stream(GetParam());
        EXPECT_TRUE(s && s->restart());
        return s;
    }
};

TEST_P(InflateStreamTest, PiecesOnSyncFlushesReferBackIntoEarlierOnes) {
    auto s = fresh();
    Deflater d;
    // The same block three times: the later pieces are back-references into the first, and
    // one long piece that crosses the 32 KiB window.
    const Bytes block = sample(5000, 1), big = sample(100000, 2);
    const Bytes first = d.piece(block), second = d.piece(block), third = d.piece(big);
    ASSERT_LT(second.size() * 10, first.size());
    for (const auto &[in, want] : {std::pair{first, block}, {second, block}, {third, big}}) {
        const Made m = feed(*s, in, want.size() + 100);
        ASSERT_EQ(m.result, static_cast<int64_t>(want.size()));
        EXPECT_EQ(m.bytes, want);
    }
}

// A piece must end where a flush leaves the stream: the header alone does, a full flush does, a
// cut inside the header or a block does not (the two implementations would give different
// amounts of such a piece before the rest came).
TEST_P(InflateStreamTest, APieceMustEndOnAFlush) {
    Deflater d;
    const Bytes data = sample(20000, 4);
    const Bytes all = d.piece(data);
    {
        auto s = fresh();
        EXPECT_EQ(feed(*s, Bytes(all.begin(), all.begin() + 2), 100).result, 0);
        const Made m = feed(*s, Bytes(all.begin() + 2, all.end()), data.size());
        ASSERT_EQ(m.result, static_cast<int64_t>(data.size()));
        EXPECT_EQ(m.bytes, data);
        // A sync flush with nothing before it makes nothing, even into no room at all; a full
        // flush ends a piece too.
        EXPECT_EQ(feed(*s, d.piece({}), 0).result, 0);
        EXPECT_EQ(feed(*s, d.piece(data, Z_FULL_FLUSH), data.size()).bytes, data);
    }
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{17}, all.size() / 3, all.size() / 2,
                       all.size() - 5, all.size() - 1}) {
        SCOPED_TRACE(cut);
        auto s = fresh();
        EXPECT_EQ(feed(*s, Bytes(all.begin(), all.begin() + cut), data.size()).result, -1);
    }
}

// The caller's cap: output that fills it exactly is whole, one byte more is damage, and the
// stream refuses everything after until a restart.
TEST_P(InflateStreamTest, OutputCap) {
    const Bytes data = sample(40000, 5);
    for (size_t cap : {data.size() + 1, data.size(), data.size() - 1, size_t{1000}, size_t{0}}) {
        SCOPED_TRACE(cap);
        auto s = fresh();
        Deflater d;
        const Bytes in = d.piece(data);
        const Made m = feed(*s, in, cap);
        if (cap >= data.size()) {
            ASSERT_EQ(m.result, static_cast<int64_t>(data.size()));
            EXPECT_EQ(m.bytes, data);
            EXPECT_EQ(feed(*s, d.piece(data), data.size()).bytes, data);
        } else {
            EXPECT_EQ(m.result, -1);
            EXPECT_EQ(feed(*s, d.piece({}), 100).result, -1) << "a failed stream went on";
            ASSERT_TRUE(s->restart());
            Deflater again;
            EXPECT_EQ(feed(*s, again.piece(data), data.size()).bytes, data);
        }
    }
}

struct Damage {
    const char *name;
    Bytes stream;
};

// Damaged streams; each starts (where it has one) with a valid header, 0x78 0x9C.
std::vector<Damage> damages() {
    Deflater d;
    const Bytes good = d.piece(sample(2000, 6));
    Bytes flipped = good;
    flipped[10] ^= 0xFF;
    return {
        {"header_check_bits", {0x78, 0x9D, 0x03, 0x00}},
        {"not_deflate", {0x79, 0x18, 0x03, 0x00}},
        {"window_above_32k", {0x88, 0x1C, 0x03, 0x00}},
        {"preset_dictionary", {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}},
        {"block_type_3", {0x78, 0x9C, 0x06, 0x00}},
        {"stored_length_check", {0x78, 0x9C, 0x00, 0x05, 0x00, 0x05, 0x00, 1, 2, 3, 4, 5}},
        // A fixed-code block whose first symbol is a match 1 back, before any output.
        {"distance_before_the_stream", {0x78, 0x9C, 0x02, 0x02, 0x00}},
        {"bytes_flipped", flipped},
    };
}

TEST_P(InflateStreamTest, DamagedStreamsAreRefused) {
    for (const Damage &c : damages()) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        EXPECT_EQ(feed(*s, c.stream, 1 << 20).result, -1);
        EXPECT_EQ(feed(*s, {0x03, 0x00}, 100).result, -1) << "a failed stream went on";
    }
}

// The end of a stream (a final block and its checksum) is damage: ZRLE's stream runs as long as
// the connection, and a server that ends it cannot go on.
TEST_P(InflateStreamTest, TheEndOfTheStreamIsRefused) {
    auto s = fresh();
    Deflater d;
    const Bytes data = sample(1000, 7);
    EXPECT_EQ(feed(*s, d.piece(data), data.size()).bytes, data);
    EXPECT_EQ(feed(*s, d.piece(data, Z_FINISH), data.size()).result, -1);
}

// A restart begins a new stream: the new connection's header and data decode, the old one's
// dictionary is gone, and released memory comes back with the next restart.
TEST_P(InflateStreamTest, RestartBeginsANewStream) {
    auto s = fresh();
    const Bytes data = sample(4000, 8);
    Deflater old_connection;
    ASSERT_EQ(feed(*s, old_connection.piece(data), data.size()).bytes, data);
    const Bytes back_reference = old_connection.piece(data);
    ASSERT_TRUE(s->restart());
    EXPECT_EQ(feed(*s, back_reference, data.size()).result, -1) << "no header in a new stream";
    s->release();
    EXPECT_FALSE(s->holds_resources());
    EXPECT_EQ(feed(*s, {0x78, 0x9C}, 100).result, -1);
    ASSERT_TRUE(s->restart());
    EXPECT_TRUE(s->holds_resources());
    Deflater new_connection;
    EXPECT_EQ(feed(*s, new_connection.piece(data), data.size()).bytes, data);
}

INSTANTIATE_TEST_SUITE_P(Built, InflateStreamTest, ::testing::ValuesIn(built_kinds()),
                         [](const auto &info) { return kind_name(info.param); });

// With both implementations built: streams with bytes changed at random, fed in the pieces a
// server sent, give the same result and the same bytes from both, piece after piece.
TEST(InflateStreams, BothImplementationsAgreeOnDamagedInput) {
    if (!inflate_available(inflate_kind::isal)) GTEST_SKIP() << "built without ISA-L (libisal-dev)";
    Deflater d;
    std::vector<Bytes> pieces, data;
    for (uint32_t i = 0; i < 4; ++i) {
        data.push_back(sample(3000 + 1000 * i, 20 + i));
        pieces.push_back(d.piece(data.back()));
    }
    std::mt19937 rng(99);
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<Bytes> damaged = pieces;
        for (int k = 0; k < 1 + round % 3; ++k) {
            Bytes &p = damaged[rng() % damaged.size()];
            p[rng() % p.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        auto a = make_inflate_stream(inflate_kind::zlib),
             b = make_inflate_stream(inflate_kind::isal);
        ASSERT_TRUE(a->restart() && b->restart());
        for (size_t i = 0; i < damaged.size(); ++i) {
            const Made ma = feed(*a, damaged[i], 8192), mb = feed(*b, damaged[i], 8192);
            ASSERT_EQ(ma.result, mb.result) << "round " << round << ", piece " << i;
            ASSERT_EQ(ma.bytes, mb.bytes) << "round " << round << ", piece " << i;
            if (ma.result < 0) {
                ++refused;
                break;
            }
        }
    }
    // About a quarter of the damaged streams are refused; the rest decode to other bytes.
    EXPECT_GT(refused, 500) << "the damage was mostly not seen: the test is not testing";
}

// The ZRLE decoder over each implementation (the choice is read when a connection begins).
class ZrleOverInflate : public ::testing::TestWithParam<inflate_kind> {
   protected:
    void SetUp() override { saved_ = inflate_choice.exchange(static_cast<int>(GetParam())); }
    void TearDown() override { inflate_choice.store(saved_); }

   private:
    int saved_ = 0;
};

// A new connection starts a new stream, and may do so with the other implementation.
TEST_P(ZrleOverInflate, ConnectionsEachStartTheirOwnStream) {
    using namespace vt;
    const Picture pic = noise_picture(20, 20, 11);
    const Bytes tiles = zrle_tiles_from_picture(pic);
    const Picture before = pattern_picture(60, 30);
    RectDecoder decoder(ENC_ZRLE, before);
    for (int connection = 0; connection < 3; ++connection) {
        SCOPED_TRACE(connection);
        // The middle connection runs on the other implementation when there is one.
        if (connection == 1 && inflate_available(inflate_kind::isal))
            inflate_choice.store(GetParam() == inflate_kind::zlib ? 1 : 0);
        if (connection == 2) inflate_choice.store(static_cast<int>(GetParam()));
        decoder.reset();
        ZrleStream z;
        ASSERT_EQ(decoder.decode({0, 0, 20, 20}, z.payload(tiles)).result, 0);
        const Decoded d = decoder.decode({30, 5, 20, 20}, z.payload(tiles));
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pixels.crop(30, 5, 20, 20).px, d.pixels.crop(0, 0, 20, 20).px);
    }
}

// The most tile data a rectangle can hold: a 1-pixel-wide column of tiles, each with a
// 127-entry palette and every pixel a run of one sent with a length byte, takes 510 bytes a
// 64-pixel tile, past 4 bytes a pixel and the 64 KiB of slack. Data beyond what the tiles can
// hold (with that slack) fail the rectangle.
TEST_P(ZrleOverInflate, CapIsWhatTheTilesCanHold) {
    using namespace vt;
    constexpr uint16_t H = 64 * 300;
    std::vector<uint32_t> palette;
    Bytes tile = {0x80 | 127};
    for (uint32_t i = 0; i < 127; ++i) {
        palette.push_back(0x030201 * (i + 1));
        put_cpixel(tile, palette.back());
    }
    for (int i = 0; i < 64; ++i) append(tile, {static_cast<uint8_t>(0x80 | i), 0});
    ASSERT_EQ(tile.size(), 510u);
    Bytes column;
    for (int t = 0; t < H / 64; ++t) append(column, tile);
    const Picture before = pattern_picture(2, H);
    ZrleStream z;
    const Decoded d = decode_rect(ENC_ZRLE, z.payload(column), before, {0, 0, 1, H});
    ASSERT_EQ(d.result, 0);
    for (int y = 0; y < H; y += 997) EXPECT_EQ(d.pixels.at(0, y), cpixel_value(palette[y % 64]));

    constexpr size_t CAP_4X4 = 4 * 16 + (1 + 127 * 3) + 65536;
    const Picture small = pattern_picture(8, 8);
    for (size_t size : {CAP_4X4, CAP_4X4 + 1}) {
        SCOPED_TRACE(size);
        Bytes data = zrle_solid_tile(0x102030);
        data.resize(size, 0);
        ZrleStream zs;
        EXPECT_EQ(decode_rect(ENC_ZRLE, zs.payload(data), small, {0, 0, 4, 4}).result,
                  size == CAP_4X4 ? 0 : -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Built, ZrleOverInflate, ::testing::ValuesIn(built_kinds()),
                         [](const auto &info) { return kind_name(info.param); });

}  // namespace
