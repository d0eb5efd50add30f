// The test server's message loop for one connection: it reads each client message, records key
// and pointer input, and answers update requests with the default update or a scripted fault.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "server/test_server.h"
#include "vnc_client.h"
#include "rfb/protocol.h"

namespace {

constexpr int MESSAGE_WAIT_MS = 100;
constexpr int BODY_TIMEOUT_MS = 2000;
constexpr int ENCODING_TIMEOUT_MS = 1000;
constexpr size_t CUT_TEXT_DRAIN_PIECE = 4096;
constexpr int TRUNCATED_RAW_PAUSE_MS = 300;
constexpr uint32_t HUGE_CUT_TEXT_LENGTH = 1048576;
constexpr char CUT_TEXT[] = "TarnwickMockCutText";
constexpr int GRADIENT_SIZE = 32;

enum class wait_result { message, idle, ended };

void send_bytes(int fd, const void *buf, uint64_t n) {
    // A connection that has gone shows at the next wait for a message type.
    (void)vnc_sock_write_exact(fd, buf, n);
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

void send_default_update(int fd) {
    static constexpr uint8_t HEADER[4] = {0, 0, 0, 2};
    static constexpr uint8_t RAW_RECT[12] = {0, 0, 0, 0, 0, 32, 0, 32, 0, 0, 0, 0};
    static constexpr uint8_t RRE_RECT[12] = {0, 40, 0, 40, 0, 32, 0, 32, 0, 0, 0, 2};
    // One subrectangle on green; pixels are blue, green, red, unused.
    static constexpr uint8_t RRE_HEADER[8] = {0, 0, 0, 1, 0x00, 0xFF, 0x00, 0xFF};
    static constexpr uint8_t RRE_SUBRECT[12] = {0x00, 0x00, 0xFF, 0xFF, 0, 4, 0, 4, 0, 24, 0, 24};
    // Blue throughout, green growing to the right, red growing downwards.
    uint8_t pixels[GRADIENT_SIZE * GRADIENT_SIZE * 4];
    for (int r = 0; r < GRADIENT_SIZE; ++r) {
        for (int c = 0; c < GRADIENT_SIZE; ++c) {
            uint8_t *p = pixels + (r * GRADIENT_SIZE + c) * 4;
            p[0] = 0xFF;
            p[1] = static_cast<uint8_t>(8 * c);
            p[2] = static_cast<uint8_t>(8 * r);
            p[3] = 0xFF;
        }
    }
    send_bytes(fd, HEADER, sizeof HEADER);
    send_bytes(fd, RAW_RECT, sizeof RAW_RECT);
    send_bytes(fd, pixels, sizeof pixels);
    send_bytes(fd, RRE_RECT, sizeof RRE_RECT);
    send_bytes(fd, RRE_HEADER, sizeof RRE_HEADER);
    send_bytes(fd, RRE_SUBRECT, sizeof RRE_SUBRECT);
}

void send_cut_text(int fd) {
    static constexpr uint8_t HEADER[8] = {3, 0, 0, 0, 0, 0, 0, sizeof CUT_TEXT - 1};
    send_bytes(fd, HEADER, sizeof HEADER);
    send_bytes(fd, CUT_TEXT, sizeof CUT_TEXT - 1);
}

void send_bad_encoding(int fd) {
    static constexpr uint8_t MSG[24] = {0, 0, 0, 1,                          // one rectangle
                                        0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 9,  // 8 x 8, encoding 9
                                        1, 2, 3, 4, 5, 6, 7, 8};
    send_bytes(fd, MSG, sizeof MSG);
}

void send_rre_overflow(int fd) {
    static constexpr uint8_t MSG[24] = {0,    0,    0,    1,  // one rectangle
                                        0,    0,    0,    0,    0, 16, 0, 16, 0, 0, 0, 2,  // RRE
                                        0x00, 0xFF, 0xFF, 0xFF,  // 16,777,215 subrectangles
                                        0x11, 0x22, 0x33, 0xFF};
    send_bytes(fd, MSG, sizeof MSG);
}

void send_huge_cut_text(int fd) {
    static constexpr uint8_t HEADER[8] = {3, 0, 0, 0, 0x00, 0x10, 0x00, 0x00};
    send_bytes(fd, HEADER, sizeof HEADER);
    std::unique_ptr<uint8_t[]> text(new (std::nothrow) uint8_t[HUGE_CUT_TEXT_LENGTH]);
    if (!text) return;
    for (uint32_t i = 0; i < HUGE_CUT_TEXT_LENGTH; ++i) text[i] = static_cast<uint8_t>(i);
    send_bytes(fd, text.get(), HUGE_CUT_TEXT_LENGTH);
}

void send_truncated_raw(int fd) {
    static constexpr uint8_t HEADER[16] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 0, 0, 0};
    // The first 5 of the rectangle's 8 rows, all red.
    uint8_t pixels[40 * 4];
    for (int i = 0; i < 40; ++i) {
        pixels[i * 4 + 0] = 0x00;
        pixels[i * 4 + 1] = 0x00;
        pixels[i * 4 + 2] = 0xFF;
        pixels[i * 4 + 3] = 0xFF;
    }
    send_bytes(fd, HEADER, sizeof HEADER);
    send_bytes(fd, pixels, sizeof pixels);
    // Give the client time to read what came before the connection goes; a stop ends it early.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TRUNCATED_RAW_PAUSE_MS);
    while (mock_server_should_run() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The fault answer of a scripted mode, or false when the mode answers with the default update.
// True in *drop when the connection is to be dropped afterwards.
bool send_fault_answer(int fd, int conn_mode, bool *drop) {
    switch (conn_mode) {
        case VNC_TEST_MODE_BAD_ENCODING:
            send_bad_encoding(fd);
            return true;
        case VNC_TEST_MODE_RRE_OVERFLOW:
            send_rre_overflow(fd);
            return true;
        case VNC_TEST_MODE_HUGE_CUT_TEXT:
            send_huge_cut_text(fd);
            return true;
        case VNC_TEST_MODE_TRUNCATED_RAW:
            send_truncated_raw(fd);
            *drop = true;
            return true;
        default:
            return false;
    }
}

// Reads and drops a ClientCutText text in pieces, whatever its length, so the stream stays in
// step. A piece that does not come in time drops the connection: going on would take the rest of
// the text for messages.
bool consume_cut_text(int fd, uint32_t length) {
    uint8_t piece[CUT_TEXT_DRAIN_PIECE];
    for (uint64_t left = length; left > 0;) {
        const uint64_t n = left < sizeof piece ? left : sizeof piece;
        if (vnc_sock_read_exact(fd, piece, n, BODY_TIMEOUT_MS) != 0) return false;
        left -= n;
    }
    return true;
}

struct connection {
    int fd;
    int mode;
    int updates_sent;
};

// Handles one message after its type byte. False when the connection is to be dropped.
bool handle_message(connection *conn, uint8_t type) {
    const int fd = conn->fd;
    uint8_t body[19];
    switch (type) {
        case 0:  // SetPixelFormat: the server keeps its own format
            return vnc_sock_read_exact(fd, body, 19, BODY_TIMEOUT_MS) == 0;
        case 2: {  // SetEncodings: the server's answers do not depend on it
            if (vnc_sock_read_exact(fd, body, 3, BODY_TIMEOUT_MS) != 0) return false;
            const uint16_t count = rfb::be16(body + 1);
            // A failed read drops the connection: going on would hold the one server thread for
            // up to a second per announced encoding (18 hours for 65535) on a silent client.
            for (uint16_t i = 0; i < count; ++i)
                if (vnc_sock_read_exact(fd, body, 4, ENCODING_TIMEOUT_MS) != 0) return false;
            return true;
        }
        case 3: {  // FramebufferUpdateRequest: the region and incremental flag are not used
            if (vnc_sock_read_exact(fd, body, 9, BODY_TIMEOUT_MS) != 0) return false;
            bool drop = false;
            if (conn->updates_sent == 0 && send_fault_answer(fd, conn->mode, &drop)) return !drop;
            ++conn->updates_sent;
            send_default_update(fd);
            if (conn->updates_sent == 2) send_cut_text(fd);
            return true;
        }
        case 4: {  // KeyEvent
            if (vnc_sock_read_exact(fd, body, 7, BODY_TIMEOUT_MS) != 0) return false;
            const mock_event ev{MOCK_EV_KEY, rfb::be32(body + 3), body[0], 0, 0, 0};
            mock_ev_record(&ev);
            return true;
        }
        case 5: {  // PointerEvent
            if (vnc_sock_read_exact(fd, body, 5, BODY_TIMEOUT_MS) != 0) return false;
            const mock_event ev{MOCK_EV_PTR, 0, 0, rfb::be16(body + 1), rfb::be16(body + 3), body[0]};
            mock_ev_record(&ev);
            return true;
        }
        case 6:  // ClientCutText: read and dropped
            if (vnc_sock_read_exact(fd, body, 7, BODY_TIMEOUT_MS) != 0) return false;
            return consume_cut_text(fd, rfb::be32(body + 3));
        default:  // no such client message: only its type byte is consumed
            return true;
    }
}

}  // namespace

void mock_serve_messages(int fd, int conn_mode) {
    connection conn{fd, conn_mode, 0};
    for (;;) {
        uint8_t type = 0;
        switch (wait_for_message(fd, &type)) {
            case wait_result::ended:
                return;
            case wait_result::idle:
                if (!mock_server_should_run()) return;
                break;
            case wait_result::message:
                if (!handle_message(&conn, type)) return;
                break;
        }
    }
}
