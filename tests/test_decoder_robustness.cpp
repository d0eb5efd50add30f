// Seeded random and mutated payloads for every drawing encoding, decoded by the real client into
// a framebuffer with guard words on both sides. Each stream is one connection: the peer sends one
// or more updates, then ends its side, so that every stream ends at VNC_STATUS_ERROR whether its
// updates decoded or not. Checked: no crash (and no sanitizer report), the guards intact, the end
// reached with a known text, and unmutated streams drawn exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "client/client.h"
#include "decoder_session.h"

namespace {

using namespace vt;

constexpr int FB_W = 96, FB_H = 80;
constexpr int STREAMS_PER_ENCODING = 300;
constexpr size_t GUARD_WORDS = 256;
constexpr uint32_t GUARD = 0xA5C3E10Fu;

// Takes over the client's framebuffer with one of the same size surrounded by guard words. The
// library releases framebuffers with free, so the original goes with free and a calloc'd buffer
// is handed back at the end.
class GuardedFramebuffer {
   public:
    explicit GuardedFramebuffer(vnc_client *c) : c_(c) {
        std::lock_guard<std::mutex> lock(c->screen.lock);
        pixels_ = static_cast<size_t>(c->screen.width) * c->screen.height;
        block_ = static_cast<uint32_t *>(std::calloc(pixels_ + 2 * GUARD_WORDS, 4));
        for (size_t i = 0; i < GUARD_WORDS; ++i)
            block_[i] = block_[GUARD_WORDS + pixels_ + i] = GUARD ^ static_cast<uint32_t>(i);
        std::free(c->screen.framebuffer);
        c->screen.framebuffer = block_ + GUARD_WORDS;
    }
    ~GuardedFramebuffer() {
        std::lock_guard<std::mutex> lock(c_->screen.lock);
        if (c_->screen.framebuffer == block_ + GUARD_WORDS)
            c_->screen.framebuffer = static_cast<uint32_t *>(std::calloc(pixels_, 4));
        std::free(block_);
    }
    GuardedFramebuffer(const GuardedFramebuffer &) = delete;
    GuardedFramebuffer &operator=(const GuardedFramebuffer &) = delete;

    // Under the lock: the guards are whole and the buffer is still ours.
    std::string damage() const {
        std::lock_guard<std::mutex> lock(c_->screen.lock);
        if (c_->screen.framebuffer != block_ + GUARD_WORDS) return "framebuffer replaced";
        for (size_t i = 0; i < GUARD_WORDS; ++i) {
            if (block_[i] != (GUARD ^ i)) return "write before the framebuffer";
            if (block_[GUARD_WORDS + pixels_ + i] != (GUARD ^ i))
                return "write after the framebuffer";
        }
        return "";
    }

   private:
    vnc_client *c_;
    size_t pixels_ = 0;
    uint32_t *block_ = nullptr;
};

enum class Mutation { none, flip_bytes, truncate, insert_bytes, random_payload, header, tile_data };
const char *mutation_name(Mutation m) {
    const char *names[] = {"none",           "flip_bytes", "truncate", "insert_bytes",
                           "random_payload", "header",     "tile_data"};
    return names[static_cast<int>(m)];
}

// One stream's rectangles, their payloads and the picture an unmutated stream must leave.
class StreamBuilder {
   public:
    StreamBuilder(int32_t encoding, uint32_t seed)
        : enc_(encoding), rng_(seed), want_(FB_W, FB_H) {}

    Mutation mutation() const { return mutation_; }

    // Updates of one to three rectangles each; the chosen mutation hits one rectangle.
    std::vector<Bytes> build() {
        mutation_ = pick_mutation();
        const int updates = 1 + below(2);
        const int victim_update = below(updates);
        std::vector<Bytes> out;
        for (int u = 0; u < updates; ++u) {
            UpdateBuilder b;
            const int rects = 1 + below(3);
            const int victim = u == victim_update ? below(rects) : -1;
            for (int r = 0; r < rects; ++r) add_rect(b, r == victim ? mutation_ : Mutation::none);
            out.push_back(b.bytes());
        }
        return out;
    }

    const Picture &expected() const { return want_; }

   private:
    int below(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    Mutation pick_mutation() {
        const int n = enc_ == ENC_ZRLE ? 7 : 6;
        // A third of the streams stay valid, so that decoding goes deep before the fault.
        return below(3) == 0 ? Mutation::none : static_cast<Mutation>(1 + below(n - 1));
    }

    Picture random_picture(int w, int h) {
        Picture p(w, h);
        const int kind = below(3);
        std::vector<uint32_t> palette(1 + below(kind == 0 ? 1 : 20));
        for (auto &v : palette) v = rng_() & 0x00FFFFFF;
        size_t i = 0;
        while (i < p.px.size()) {
            uint32_t v = kind == 2 ? rng_() & 0x00FFFFFF : palette[below(palette.size())];
            size_t run = kind == 2 ? 1 : 1 + below(40);
            for (size_t k = 0; k < run && i < p.px.size(); ++k) p.px[i++] = v;
        }
        return p;
    }

    void add_rect(UpdateBuilder &b, Mutation m) {
        uint16_t w = static_cast<uint16_t>(below(FB_W + 1)),
                 h = static_cast<uint16_t>(below(FB_H + 1));
        if (below(8) == 0) w = h = 0;
        uint16_t x = static_cast<uint16_t>(below(FB_W - w + 1)),
                 y = static_cast<uint16_t>(below(FB_H - h + 1));
        Picture pic = random_picture(w, h);
        Bytes tiles;
        Bytes payload = encode(pic, x, y, m, tiles);
        if (m != Mutation::none) payload = mutate(m, payload, tiles);
        if (m == Mutation::header) {
            x = static_cast<uint16_t>(below(3) == 0 ? rng_() : below(FB_W + 8));
            y = static_cast<uint16_t>(below(3) == 0 ? rng_() : below(FB_H + 8));
            w = static_cast<uint16_t>(below(3) == 0 ? rng_() : below(FB_W + 8));
            h = static_cast<uint16_t>(below(3) == 0 ? rng_() : below(FB_H + 8));
        }
        b.rect(x, y, w, h, enc_, payload);
    }

    // The payload for the picture at (x, y), and the expected framebuffer after it.
    Bytes encode(const Picture &pic, int x, int y, Mutation m, Bytes &tiles) {
        Picture drawn = pic;
        Bytes payload;
        switch (enc_) {
            case ENC_RAW:
                payload = raw_payload(pic);
                break;
            case ENC_COPYRECT: {
                int sx = below(FB_W - pic.w + 1), sy = below(FB_H - pic.h + 1);
                drawn = want_.crop(sx, sy, pic.w, pic.h);
                payload = copyrect_payload(static_cast<uint16_t>(sx), static_cast<uint16_t>(sy));
                break;
            }
            case ENC_RRE:
                payload = rre_from_picture(pic);
                break;
            case ENC_HEXTILE:
                payload = hextile_from_picture(pic);
                break;
            default:
                tiles = zrle_tiles_from_picture(pic);
                for (auto &v : drawn.px) v = cpixel_value(v);
                // Mutated tile data are compressed in mutate(), through the same stream.
                if (m != Mutation::tile_data) payload = zrle_.payload(tiles);
                break;
        }
        if (m == Mutation::none)
            for (int r = 0; r < pic.h; ++r)
                for (int c = 0; c < pic.w; ++c) want_.set(x + c, y + r, drawn.at(c, r));
        return payload;
    }

    Bytes mutate(Mutation m, Bytes payload, Bytes &tiles) {
        switch (m) {
            case Mutation::flip_bytes:
                if (!payload.empty())
                    for (int k = 0, n = 1 + below(8); k < n; ++k)
                        payload[below(payload.size())] ^= static_cast<uint8_t>(1 + below(255));
                break;
            case Mutation::truncate:
                payload.resize(below(payload.size() + 1));
                break;
            case Mutation::insert_bytes:
                for (int k = 0, n = 1 + below(16); k < n; ++k)
                    payload.insert(payload.begin() + below(payload.size() + 1),
                                   static_cast<uint8_t>(rng_()));
                break;
            case Mutation::random_payload:
                payload.resize(below(2000));
                for (auto &v : payload) v = static_cast<uint8_t>(rng_());
                // A small ZRLE length field reaches the inflate call instead of a long wait.
                if (enc_ == ENC_ZRLE && payload.size() >= 4 && below(2) == 0) {
                    uint32_t n = static_cast<uint32_t>(payload.size() - 4);
                    for (int i = 0; i < 4; ++i)
                        payload[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
                }
                break;
            case Mutation::tile_data:  // valid zlib carrying damaged or random tiles
                if (below(3) == 0) {
                    tiles.resize(below(4000));
                    for (auto &v : tiles) v = static_cast<uint8_t>(rng_());
                } else if (!tiles.empty())
                    for (int k = 0, n = 1 + below(4); k < n; ++k)
                        tiles[below(tiles.size())] = static_cast<uint8_t>(rng_());
                if (below(4) == 0) tiles.resize(below(tiles.size() + 1));
                payload = zrle_.payload(tiles);
                break;
            default:
                break;
        }
        return payload;
    }

    int32_t enc_;
    std::mt19937 rng_;
    Picture want_;
    ZrleStream zrle_;
    Mutation mutation_ = Mutation::none;
};

// The worker's ending texts. A damaged payload may also knock the stream out of step, so that
// its later bytes are read as messages of their own.
bool known_ending(const std::string &text) {
    static const std::set<std::string> fixed = {
        "Failed to decode rect", "Connection lost during framebuffer update",
        "RRE subrect count too large", "ServerCutText too large"};
    const std::string head = "Unsupported encoding ", tail = " from server";
    return fixed.count(text) || (text.size() > head.size() + tail.size() &&
                                 text.starts_with(head) && text.ends_with(tail));
}

struct EncodingCase {
    const char *name;
    int32_t encoding;
};

class DecoderRobustnessTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(DecoderRobustnessTest, SurvivesRandomAndMutatedStreams) {
    const EncodingCase &c = GetParam();
    int valid = 0, applied_mutated = 0;
    for (int i = 0; i < STREAMS_PER_ENCODING; ++i) {
        const uint32_t seed = 1000u * static_cast<uint32_t>(c.encoding + 300) + i;
        StreamBuilder builder(c.encoding, seed);
        std::vector<Bytes> updates = builder.build();
        std::ostringstream trace;
        trace << c.name << " stream " << i << " seed " << seed << " mutation "
              << mutation_name(builder.mutation());
        SCOPED_TRACE(trace.str());

        DecoderSession s(FB_W, FB_H);
        ASSERT_TRUE(s.ready());
        GuardedFramebuffer guard(s.client());
        for (const Bytes &u : updates) s.send(u);
        s.peer().shutdown_write();
        ASSERT_TRUE(s.wait_error(10000)) << "status " << s.status();
        EXPECT_TRUE(known_ending(s.error())) << s.error();
        ASSERT_EQ(guard.damage(), "");

        if (builder.mutation() == Mutation::none) {
            ++valid;
            // One request after each update, besides the first full one.
            ASSERT_TRUE(s.peer().wait_for_count(rfb::UPDATE_REQUEST, updates.size() + 1))
                << s.error();
            ASSERT_EQ(s.framebuffer().px, builder.expected().px);
        } else if (s.requests().size() == updates.size() + 1) {
            ++applied_mutated;
        }
    }
    // The mix is what makes the run worth its time: deep valid streams and refused ones.
    EXPECT_GT(valid, STREAMS_PER_ENCODING / 5);
    EXPECT_LT(applied_mutated, STREAMS_PER_ENCODING - valid);
}

INSTANTIATE_TEST_SUITE_P(Encodings, DecoderRobustnessTest,
                         ::testing::Values(EncodingCase{"raw", ENC_RAW},
                                           EncodingCase{"copyrect", ENC_COPYRECT},
                                           EncodingCase{"rre", ENC_RRE},
                                           EncodingCase{"hextile", ENC_HEXTILE},
                                           EncodingCase{"zrle", ENC_ZRLE}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
