// The test server's message loop for one connection: it reads each client message, records key
// and pointer input, and answers update requests with the default update or a scripted fault.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "rfb/protocol.h"
#include "server/test_server.h"
#include "vnc_client.h"

namespace {

constexpr int MESSAGE_WAIT_MS = 100;
constexpr size_t CUT_TEXT_DRAIN_PIECE = 4096;
constexpr int TRUNCATED_RAW_PAUSE_MS = 300;
constexpr uint32_t HUGE_CUT_TEXT_LENGTH = 1048576;
constexpr char CUT_TEXT[] = "TarnwickMockCutText";
constexpr int GRADIENT_SIZE = 32;
constexpr size_t PIXEL_SIZE = 4;
// The encoding number of the bad-encoding fault: none that the client knows.
constexpr int32_t UNKNOWN_ENCODING = 9;

enum class wait_result { message, idle, ended };

void send_bytes(int fd, const void *buf, uint64_t n) {
    // A connection that has gone shows at the next wait for a message type.
    (void)vnc_sock_write_exact(fd, buf, n);
}

// Writes a FramebufferUpdate header announcing rects rectangles; returns the end.
uint8_t *put_update_header(uint8_t *p, uint16_t rects) {
    p[0] = rfb::FRAMEBUFFER_UPDATE;
    p[1] = 0;
    rfb::put16(p + 2, rects);
    return p + rfb::UPDATE_HEADER_SIZE;
}

// Writes a rectangle header; returns the end.
uint8_t *put_rect(uint8_t *p, uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    rfb::put16(p, x);
    rfb::put16(p + 2, y);
    rfb::put16(p + 4, w);
    rfb::put16(p + 6, h);
    rfb::put32(p + 8, static_cast<uint32_t>(encoding));
    return p + rfb::RECT_HEADER_SIZE;
}

// Writes a pixel in the server's format (blue, green, red, unused); returns the end.
uint8_t *put_pixel(uint8_t *p, uint8_t red, uint8_t green, uint8_t blue) {
    p[0] = blue;
    p[1] = green;
    p[2] = red;
    p[3] = 0xFF;
    return p + PIXEL_SIZE;
}

// Waits for the next message-type byte. The exact read alone cannot tell a quiet client from a
// closed one, so the wait is a poll of its own.
wait_result wait_for_message(int fd, uint8_t *type) {
    // A signal resumes the wait with the time that is left, so the run flag is still looked at.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(MESSAGE_WAIT_MS);
    pollfd pfd{fd, POLLIN, 0};
    int r;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        r = poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) return wait_result::ended;
    if (r == 0) return wait_result::idle;
    return vnc_sock_read_exact(fd, type, 1, 0) == 0 ? wait_result::message : wait_result::ended;
}

// A 32 x 32 Raw gradient (blue throughout, green growing to the right, red growing downwards),
// and a green 32 x 32 RRE rectangle with one red 24 x 24 subrectangle.
void send_default_update(int fd) {
    constexpr size_t RAW_PIXELS = GRADIENT_SIZE * GRADIENT_SIZE * PIXEL_SIZE;
    constexpr size_t RRE_BODY = 4 + PIXEL_SIZE + PIXEL_SIZE + 8;
    uint8_t msg[rfb::UPDATE_HEADER_SIZE + 2 * rfb::RECT_HEADER_SIZE + RAW_PIXELS + RRE_BODY];
    uint8_t *p = put_update_header(msg, 2);
    p = put_rect(p, 0, 0, GRADIENT_SIZE, GRADIENT_SIZE, rfb::ENCODING_RAW);
    for (int r = 0; r < GRADIENT_SIZE; ++r) {
        for (int c = 0; c < GRADIENT_SIZE; ++c)
            p = put_pixel(p, static_cast<uint8_t>(8 * r), static_cast<uint8_t>(8 * c), 0xFF);
    }
    p = put_rect(p, 40, 40, 32, 32, rfb::ENCODING_RRE);
    rfb::put32(p, 1);  // subrectangles
    p = put_pixel(p + 4, 0x00, 0xFF, 0x00);
    p = put_pixel(p, 0xFF, 0x00, 0x00);
    for (uint16_t v : {4, 4, 24, 24}) {
        rfb::put16(p, v);
        p += 2;
    }
    send_bytes(fd, msg, static_cast<uint64_t>(p - msg));
}

void send_cut_text(int fd) {
    uint8_t header[rfb::CUT_TEXT_HEADER_SIZE];
    rfb::make_cut_text_header(header, rfb::SERVER_CUT_TEXT, sizeof CUT_TEXT - 1);
    send_bytes(fd, header, sizeof header);
    send_bytes(fd, CUT_TEXT, sizeof CUT_TEXT - 1);
}

// One 8 x 8 rectangle in an encoding that the client does not know, and 8 bytes of payload.
void send_bad_encoding(int fd) {
    uint8_t msg[rfb::UPDATE_HEADER_SIZE + rfb::RECT_HEADER_SIZE + 8];
    uint8_t *p = put_rect(put_update_header(msg, 1), 0, 0, 8, 8, UNKNOWN_ENCODING);
    for (uint8_t i = 1; i <= 8; ++i) *p++ = i;
    send_bytes(fd, msg, sizeof msg);
}

// One 16 x 16 RRE rectangle that announces 16,777,215 subrectangles and sends none.
void send_rre_overflow(int fd) {
    uint8_t msg[rfb::UPDATE_HEADER_SIZE + rfb::RECT_HEADER_SIZE + 4 + PIXEL_SIZE];
    uint8_t *p = put_rect(put_update_header(msg, 1), 0, 0, 16, 16, rfb::ENCODING_RRE);
    rfb::put32(p, 0x00FFFFFF);
    put_pixel(p + 4, 0x33, 0x22, 0x11);
    send_bytes(fd, msg, sizeof msg);
}

void send_huge_cut_text(int fd) {
    uint8_t header[rfb::CUT_TEXT_HEADER_SIZE];
    rfb::make_cut_text_header(header, rfb::SERVER_CUT_TEXT, HUGE_CUT_TEXT_LENGTH);
    send_bytes(fd, header, sizeof header);
    std::unique_ptr<uint8_t[]> text(new (std::nothrow) uint8_t[HUGE_CUT_TEXT_LENGTH]);
    if (!text) return;
    for (uint32_t i = 0; i < HUGE_CUT_TEXT_LENGTH; ++i) text[i] = static_cast<uint8_t>(i);
    send_bytes(fd, text.get(), HUGE_CUT_TEXT_LENGTH);
}

// The first 5 of an 8 x 8 Raw rectangle's 8 rows, all red, then a pause; the caller drops the
// connection after it. The pause gives the client time to read what came before the connection
// goes; a stop ends it early.
void send_truncated_raw(int fd, const test_server &server) {
    constexpr int SENT_PIXELS = 5 * 8;
    uint8_t msg[rfb::UPDATE_HEADER_SIZE + rfb::RECT_HEADER_SIZE + SENT_PIXELS * PIXEL_SIZE];
    uint8_t *p = put_rect(put_update_header(msg, 1), 0, 0, 8, 8, rfb::ENCODING_RAW);
    for (int i = 0; i < SENT_PIXELS; ++i) p = put_pixel(p, 0xFF, 0x00, 0x00);
    send_bytes(fd, msg, sizeof msg);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TRUNCATED_RAW_PAUSE_MS);
    while (server.running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads and drops a ClientCutText text in pieces, whatever its length, so the stream stays in
// step. A piece that does not come in time drops the connection: going on would take the rest of
// the text for messages.
bool consume_cut_text(int fd, uint32_t length, int wait_ms) {
    uint8_t piece[CUT_TEXT_DRAIN_PIECE];
    for (uint64_t left = length; left > 0;) {
        const uint64_t n = left < sizeof piece ? left : sizeof piece;
        if (vnc_sock_read_exact(fd, piece, n, wait_ms) != 0) return false;
        left -= n;
    }
    return true;
}

// Reads the rest of a fixed-size client message of the given whole size into body.
bool read_body(int fd, uint8_t *body, size_t message_size, int wait_ms) {
    return vnc_sock_read_exact(fd, body, message_size - 1, wait_ms) == 0;
}

class connection {
   public:
    connection(int fd, int mode, test_server &server)
        : fd_(fd), mode_(mode), server_(server), waits_(server.waits()) {}

    // Handles one message after its type byte. False when the connection is to be dropped.
    bool handle_message(uint8_t type) {
        uint8_t body[rfb::SET_PIXEL_FORMAT_SIZE];
        switch (type) {
            case rfb::SET_PIXEL_FORMAT:  // the server keeps its own format
                return read_body(fd_, body, rfb::SET_PIXEL_FORMAT_SIZE, waits_.body_ms);
            case rfb::SET_ENCODINGS: {  // the server's answers do not depend on it
                if (vnc_sock_read_exact(fd_, body, 3, waits_.body_ms) != 0) return false;
                const uint16_t count = rfb::be16(body + 1);
                // A failed read drops the connection: going on would hold the server's one thread
                // for up to a second per announced encoding (18 hours for 65535) on a silent
                // client.
                for (uint16_t i = 0; i < count; ++i)
                    if (vnc_sock_read_exact(fd_, body, 4, waits_.encoding_ms) != 0) return false;
                return true;
            }
            case rfb::UPDATE_REQUEST: {  // the region and incremental flag are not used
                if (!read_body(fd_, body, rfb::UPDATE_REQUEST_SIZE, waits_.body_ms)) return false;
                bool drop = false;
                if (updates_sent_ == 0 && send_fault_answer(&drop)) return !drop;
                ++updates_sent_;
                send_default_update(fd_);
                if (updates_sent_ == 2) send_cut_text(fd_);
                return true;
            }
            case rfb::KEY_EVENT: {
                if (!read_body(fd_, body, rfb::KEY_EVENT_SIZE, waits_.body_ms)) return false;
                server_.events().record(
                    {TEST_SERVER_EVENT_KEY, rfb::be32(body + 3), body[0], 0, 0, 0});
                return true;
            }
            case rfb::POINTER_EVENT: {
                if (!read_body(fd_, body, rfb::POINTER_EVENT_SIZE, waits_.body_ms)) return false;
                server_.events().record({TEST_SERVER_EVENT_POINTER, 0, 0, rfb::be16(body + 1),
                                         rfb::be16(body + 3), body[0]});
                return true;
            }
            case rfb::CLIENT_CUT_TEXT:  // read and dropped
                if (!read_body(fd_, body, rfb::CUT_TEXT_HEADER_SIZE, waits_.body_ms)) return false;
                return consume_cut_text(fd_, rfb::be32(body + 3), waits_.body_ms);
            default:  // no such client message: only its type byte is consumed
                return true;
        }
    }

   private:
    // The fault answer of a scripted mode, or false when the mode answers with the default
    // update. True in *drop when the connection is to be dropped afterwards.
    bool send_fault_answer(bool *drop) {
        switch (mode_) {
            case VNC_TEST_MODE_BAD_ENCODING:
                send_bad_encoding(fd_);
                return true;
            case VNC_TEST_MODE_RRE_OVERFLOW:
                send_rre_overflow(fd_);
                return true;
            case VNC_TEST_MODE_HUGE_CUT_TEXT:
                send_huge_cut_text(fd_);
                return true;
            case VNC_TEST_MODE_TRUNCATED_RAW:
                send_truncated_raw(fd_, server_);
                *drop = true;
                return true;
            default:
                return false;
        }
    }

    int fd_;
    int mode_;
    test_server &server_;
    const test_server_waits waits_;
    int updates_sent_ = 0;
};

}  // namespace

void test_server::serve_messages(int fd, int conn_mode) {
    connection conn(fd, conn_mode, *this);
    for (;;) {
        uint8_t type = 0;
        switch (wait_for_message(fd, &type)) {
            case wait_result::ended:
                return;
            case wait_result::idle:
                if (!running()) return;
                break;
            case wait_result::message:
                if (!conn.handle_message(type)) return;
                break;
        }
    }
}
