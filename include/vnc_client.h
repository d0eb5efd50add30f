/* vncdrive: an RFB (VNC) client library with a loopback test server.
 *
 * Every function returns a signed 32-bit result: 0 for success and -1 for
 * failure unless its comment says otherwise. Failures leave a short English
 * text readable through vnc_last_error(). */
#ifndef VNC_CLIENT_H
#define VNC_CLIENT_H

#include <stdint.h>

#if defined(__GNUC__)
#define VNC_API __attribute__((visibility("default")))
#else
#define VNC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque client handle; one connection at a time. */
typedef struct vnc_client vnc_client;

/* Connection status, the result of vnc_get_status. */
#define VNC_STATUS_DISCONNECTED 0
#define VNC_STATUS_CONNECTING 1
#define VNC_STATUS_CONNECTED 2
#define VNC_STATUS_ERROR (-1)

/* Scripted behaviours of the loopback test server (vnc_test_server_set_mode). */
#define VNC_TEST_MODE_NORMAL 0
#define VNC_TEST_MODE_BAD_ENCODING 1
#define VNC_TEST_MODE_RRE_OVERFLOW 2
#define VNC_TEST_MODE_HUGE_CUT_TEXT 3
#define VNC_TEST_MODE_ZERO_SIZE 4
#define VNC_TEST_MODE_TRUNCATED_RAW 5

/* Handle, status and errors. */
VNC_API vnc_client *vnc_create(void);
VNC_API void vnc_destroy(vnc_client *client);
VNC_API int32_t vnc_get_status(const vnc_client *client);
/* The most recent error of any client in this process. The returned text is a
 * snapshot that stays valid and unchanged until this thread calls
 * vnc_last_error again. */
VNC_API const char *vnc_last_error(void);
VNC_API const char *vnc_version(void);
VNC_API int32_t vnc_platform_net_init(void);
VNC_API void vnc_platform_net_cleanup(void);

/* Exact-length transfer on a blocking socket. timeout_ms bounds each wait for
 * data; a negative value waits without limit. */
VNC_API int32_t vnc_sock_read_exact(int sock, void *buffer, uint64_t length, int timeout_ms);
VNC_API int32_t vnc_sock_write_exact(int sock, const void *buffer, uint64_t length);

/* Connection. password may be NULL or empty for none.
 *
 * vnc_disconnect delivers what was sent before it: it stops sending, waits until
 * the server has read everything and closed its side, and only then closes.
 * The wait is bounded: a healthy idle server answers at once, and a server that
 * never closes costs at most VNC_DISCONNECT_WAIT_MS more. The worker's own
 * endings, vnc_destroy and a reconnect close the same way.
 *
 * Any thread may call vnc_connect and vnc_disconnect at any time: a second
 * vnc_connect while one runs fails, and a vnc_disconnect during a vnc_connect
 * cancels it (the connect returns -1). vnc_destroy must not race other calls
 * on the same handle. */
VNC_API int32_t vnc_connect(vnc_client *client, const char *host, int port, const char *password);
VNC_API int32_t vnc_disconnect(vnc_client *client);

#define VNC_DISCONNECT_WAIT_MS 1000
#define VNC_DEFAULT_CONNECT_TIMEOUT_MS 30000
#define VNC_DEFAULT_MAX_FRAMEBUFFER_PIXELS (8192 * 8192)

/* Settings of a handle, each taking effect from the next vnc_connect.
 *
 * The whole of vnc_connect (resolution, TCP connection and handshake) ends
 * within timeout_ms, default VNC_DEFAULT_CONNECT_TIMEOUT_MS; 1 or more. */
VNC_API int32_t vnc_set_connect_timeout(vnc_client *client, int timeout_ms);
/* A ServerInit or DesktopSize larger than max_pixels (width x height) ends the
 * connection. Default VNC_DEFAULT_MAX_FRAMEBUFFER_PIXELS (256 MiB of pixels);
 * 1 or more. */
VNC_API int32_t vnc_set_max_framebuffer_pixels(vnc_client *client, int32_t max_pixels);
/* With refuse nonzero, a vnc_connect without a password to a server that
 * offers only VNC Authentication fails with "Server requires a password"
 * instead of answering the challenge with the empty password. Default 0. */
VNC_API int32_t vnc_set_refuse_empty_password(vnc_client *client, int refuse);

/* Waits until the server has handled everything sent before: it asks for a
 * whole-screen update and returns 0 once the server's answer has arrived.
 * Servers handle one client's messages in order, so the input sent before the
 * request has then reached the server's application (a server that queues
 * input for later may still be applying it). -1 when not connected, when the
 * connection ends or after timeout_ms ("Timed out waiting for the server"). */
VNC_API int32_t vnc_sync(vnc_client *client, int timeout_ms);

/* This handle's own most recent error text, a server's refusal reason such as
 * "Too many security failures" included; empty when there was none. A
 * per-thread snapshot, valid until this thread calls vnc_client_error again. */
VNC_API const char *vnc_client_error(const vnc_client *client);
/* The system error number (errno) behind this handle's most recent failure to
 * resolve or connect (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH...), 0 if none. */
VNC_API int32_t vnc_client_os_error(const vnc_client *client);

/* What the server said in the handshake of the current or most recent
 * connection, as far as it got. The caller sets size to sizeof(vnc_server_info)
 * so that later versions can append fields. */
typedef struct vnc_server_info {
    int32_t size;
    char greeting[13];            /* the server's version text, without its line end */
    int32_t version_minor;        /* version both sides speak: 3, 7 or 8 */
    int32_t security_type_count;  /* types offered (3.3: the one the server chose) */
    uint8_t security_types[255];
    int32_t security_type;        /* the type used, 0 before the choice */
    int32_t width;                /* from ServerInit, 0 before it */
    int32_t height;
    /* The server's own pixel format from ServerInit (the client asks for its own). */
    int32_t bits_per_pixel;
    int32_t depth;
    int32_t big_endian;
    int32_t true_colour;
    int32_t red_max, green_max, blue_max;
    int32_t red_shift, green_shift, blue_shift;
    char desktop_name[128];       /* at most 127 bytes */
} vnc_server_info;
/* 0 when the handle has a greeting to report (info filled), else -1. */
VNC_API int32_t vnc_get_server_info(const vnc_client *client, vnc_server_info *info);

/* Framebuffer: 32-bit pixels 0xXXRRGGBB, row after row, stride = width * 4.
 * vnc_lock_framebuffer returns with the lock held whatever its result (unless
 * an argument is NULL); always follow it with vnc_unlock_framebuffer. */
VNC_API int32_t vnc_get_dimensions(vnc_client *client, int *width, int *height);
VNC_API int32_t vnc_lock_framebuffer(vnc_client *client, uint32_t **pixels, int *stride, int *width,
                                     int *height);
VNC_API void vnc_unlock_framebuffer(vnc_client *client);
/* 1 when a changed rectangle was pending (written and cleared), else 0. */
VNC_API int32_t vnc_get_dirty_rect(vnc_client *client, int *x, int *y, int *w, int *h);

/* Input. vnc_release_all_keys and vnc_type_text return counts. */
VNC_API int32_t vnc_send_pointer(vnc_client *client, int x, int y, int buttons);
VNC_API int32_t vnc_send_key(vnc_client *client, uint32_t keysym, int down);
VNC_API int32_t vnc_release_all_keys(vnc_client *client);
VNC_API int32_t vnc_type_text(vnc_client *client, const char *text);
/* Keys by name: an X keysym name ("Page_Down", "KP_Enter", "XF86AudioMute"; exact
 * case first, then any case), one UTF-8 character ("a", "A", a letter with an accent), "0x" and a
 * hexadecimal keysym, or a short alias (shift, ctrl, alt, meta, super, win,
 * altgr, enter, esc, del, ins, pgup, pgdn, backspace, space...). Returns the
 * keysym, or -1 with a text for an unknown name. */
VNC_API int32_t vnc_keysym_from_name(const char *name);
/* A combination of names joined by '-' or '+' ("ctrl-alt-del", "ctrl+shift+t",
 * "shift-a", "f1"); a last lone '-' or '+' is the key itself ("ctrl+-"). Every
 * name but the last must be a modifier. Presses the keys in order and releases
 * them in reverse; with Shift among the modifiers the key goes as its upper-case
 * keysym ("shift-a" sends Shift and "A"). With client NULL it only checks the
 * combination (0, or -1 with the text), sending nothing. */
VNC_API int32_t vnc_send_key_combo(vnc_client *client, const char *combo);

/* Clipboard. vnc_get_clipboard_text returns the number of bytes copied, or the
 * stored length when buf is NULL. */
VNC_API int32_t vnc_send_client_cut_text(vnc_client *client, const char *text, int length);
VNC_API int32_t vnc_get_clipboard_text(vnc_client *client, char *buf, int size);

/* VNC Authentication: the 16-byte response to a 16-byte challenge. */
VNC_API void vnc_des_encrypt_challenge(const uint8_t *challenge, const char *password,
                                       uint8_t *response);

/* Loopback test server on 127.0.0.1, one connection at a time. */
VNC_API int32_t vnc_test_server_start(int port, const char *password);
VNC_API int32_t vnc_test_server_stop(void);
VNC_API int32_t vnc_test_server_set_mode(int mode);
/* Recorded key and pointer events as a JSON array; returns its length. */
VNC_API int32_t vnc_test_server_get_events(char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* VNC_CLIENT_H */
