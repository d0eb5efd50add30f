// One zlib-format stream (a 2-byte header, then deflate blocks) kept for a whole connection and
// fed piece by piece, each piece ending on a flush, as ZRLE (and Tight, with several streams)
// sends it. Two implementations: ISA-L's inflate where the build found it, zlib's everywhere.
// Both give the same bytes for the same input and refuse the same damage, but for one kind: a
// dynamic block whose code lengths make an incomplete code set, which zlib refuses and ISA-L
// decodes as long as no code outside the set comes (what it then makes is all the block can
// mean; a server's deflate never sends such a block). They also differ in how much of a piece
// cut inside a block they give before the rest arrives, so a piece must end where a sync or full
// flush leaves the stream (between blocks, on a byte boundary), and the end of the stream (a
// final block) is damage: these streams never end. Neither compares the stream's checksum, which
// only the end would carry (see the file of each).
#ifndef VNCDRIVE_DECODERS_INFLATE_STREAM_H
#define VNCDRIVE_DECODERS_INFLATE_STREAM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#define VNC_INFLATE_API __attribute__((visibility("hidden")))

enum class inflate_kind : int { zlib = 0, isal = 1 };

class inflate_stream {
   public:
    // The most output one call may be asked to make room for.
    static constexpr size_t MAX_OUTPUT = 0xFFFFFFFEu;

    virtual ~inflate_stream() = default;
    // Starts a new stream (a connection begins, or the server reset the stream). false without
    // memory, and then every inflate call fails until a restart succeeds.
    virtual bool restart() = 0;
    // Inflates all of in[0, in_len) into out[0, cap) and gives the count of bytes made, or -1 when
    // the data are damaged, ask for a preset dictionary, stand for more than cap bytes (the
    // caller knows how much one piece can need), do not end on a flush or end the stream. After
    // -1 the stream refuses everything until restart.
    virtual int64_t inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t cap) = 0;
    // Gives back the stream's memory; restart makes it again.
    virtual void release() = 0;
    virtual bool holds_resources() const = 0;
    virtual inflate_kind kind() const = 0;
};

// Whether this build has the implementation.
VNC_INFLATE_API bool inflate_available(inflate_kind kind);
// A stream of that implementation (restart it before use), or null when the build lacks it.
VNC_INFLATE_API std::unique_ptr<inflate_stream> make_inflate_stream(inflate_kind kind);

// The implementation a decoder's stream is made with when a connection begins: the build's
// default (ISA-L when found), which tests and the benchmark change to run the other one.
extern std::atomic<int> inflate_choice VNC_INFLATE_API;
VNC_INFLATE_API inflate_kind inflate_build_default();

#endif
