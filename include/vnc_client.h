/** @file vnc_client.h
 * vncdrive: an RFB (VNC) client library with a loopback test server.
 *
 * Every function returns a signed 32-bit result: 0 for success and -1 for
 * failure unless its comment says otherwise. Most failures leave a short
 * English text readable through vnc_last_error() (and, for a handle's own
 * failures, vnc_client_error()); the comments give the texts. A failure whose
 * comment gives none (a send or a query that finds no connection or a NULL
 * argument, the test server's calls) leaves both texts as they were. No
 * function throws or lets a C++ exception out.
 *
 * Threads: any thread may call any function on any handle, except that
 * vnc_destroy must not race other calls on the same handle, and a thread that
 * holds the framebuffer lock (vnc_lock_framebuffer) must release it before it
 * calls vnc_connect, vnc_disconnect, vnc_destroy, vnc_probe_security or a
 * call that waits for the lock (vnc_get_dimensions, vnc_get_dirty_rect,
 * vnc_get_clipboard_text, vnc_get_clipboard_utf8) on that handle. A
 * connection's receive thread, or the thread that draws its ZRLE rectangles
 * while it streams them (see VNCDRIVE_DRAW_THREAD in the README), holds the
 * framebuffer lock while it applies one rectangle. */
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

/** Opaque client handle; one connection at a time. */
typedef struct vnc_client vnc_client;

/** @name Connection status, the result of vnc_get_status
 * @{ */
#define VNC_STATUS_DISCONNECTED 0
#define VNC_STATUS_CONNECTING 1
#define VNC_STATUS_CONNECTED 2
#define VNC_STATUS_ERROR (-1)
/** @} */

/** @name Scripted behaviours of the loopback test server (vnc_test_server_set_mode)
 * @{ */
#define VNC_TEST_MODE_NORMAL 0
#define VNC_TEST_MODE_BAD_ENCODING 1
#define VNC_TEST_MODE_RRE_OVERFLOW 2
#define VNC_TEST_MODE_HUGE_CUT_TEXT 3
#define VNC_TEST_MODE_ZERO_SIZE 4
#define VNC_TEST_MODE_TRUNCATED_RAW 5
/** @} */

/* Handle, status and errors. */
/** A new handle, disconnected; NULL with "Out of memory creating VNC client". */
VNC_API vnc_client *vnc_create(void);
/** Disconnects (as vnc_disconnect) and frees the handle; NULL is ignored. Must
 * not race any other call on the same handle, and the calling thread must not
 * hold its framebuffer lock. */
VNC_API void vnc_destroy(vnc_client *client);
/** VNC_STATUS_DISCONNECTED, _CONNECTING, _CONNECTED, or VNC_STATUS_ERROR after
 * a connection ended on a failure (also -1 for a NULL handle). Any thread. */
VNC_API int32_t vnc_get_status(const vnc_client *client);
/** The most recent error of any client in this process. The returned text is a
 * snapshot that stays valid and unchanged until this thread calls
 * vnc_last_error again. Texts include "Invalid client handle",
 * "Invalid connection arguments", "Failed to resolve host", "Could not connect
 * to VNC server", "Server requires a password", "VNC Authentication failed",
 * "No compatible RFB security type supported by server" (a server's own
 * refusal reason goes to vnc_client_error only), "Connection lost during
 * framebuffer update", "Unsupported encoding N from server", "RRE subrect
 * count too large", "ServerCutText too large", "Server reported a zero-size
 * framebuffer" and "Out of memory allocating framebuffer". */
VNC_API const char *vnc_last_error(void);
/** The library's version, such as "1.4.0"; a static string. */
VNC_API const char *vnc_version(void);
/** Process-wide network set-up; nothing to do on Linux (always 0). */
VNC_API int32_t vnc_platform_net_init(void);
/** Counterpart of vnc_platform_net_init; nothing to do on Linux. */
VNC_API void vnc_platform_net_cleanup(void);

/** Exact-length read on a blocking socket: 0 once all length bytes arrived,
 * -1 when the peer closed, an error occurred or a wait timed out (an
 * interrupted call is resumed). timeout_ms bounds each wait for data; a
 * negative value waits without limit. No error text is set. */
VNC_API int32_t vnc_sock_read_exact(int sock, void *buffer, uint64_t length, int timeout_ms);
/** Exact-length write on a blocking socket: 0 once all was sent, else -1. No
 * error text is set. */
VNC_API int32_t vnc_sock_write_exact(int sock, const void *buffer, uint64_t length);

/** @name Connection
 * password may be NULL or empty for none.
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
 * on the same handle.
 * @{ */
/** Connects to host:port (a name, IPv4 or IPv6 address) and runs the whole
 * handshake (RFB 3.3, 3.7 or 3.8; security None or VNC Authentication, or
 * what vnc_set_security_types chose, VeNCrypt over TLS included), then
 * starts the receive worker and asks for the first update. Blocks until done
 * or failed; 0 when connected, else -1 with the reason (see vnc_last_error;
 * a server's refusal reason is in vnc_client_error only), and
 * vnc_client_os_error for a failed TCP connection or a time-out. A
 * connected handle is disconnected first. password may be NULL or empty for
 * none. A NULL host, or a port outside 1 to 65535, is refused with "Invalid
 * connection arguments" and leaves an existing connection alone. */
VNC_API int32_t vnc_connect(vnc_client *client, const char *host, int port, const char *password);
/** Releases held keys and ends the connection; 0, or -1 for a NULL handle. */
VNC_API int32_t vnc_disconnect(vnc_client *client);
/** @} */

/** Longest extra wait of a disconnect for a server that never closes. */
#define VNC_DISCONNECT_WAIT_MS 1000
/** Default bound of a whole vnc_connect (vnc_set_connect_timeout). */
#define VNC_DEFAULT_CONNECT_TIMEOUT_MS 30000
/** Default largest framebuffer (vnc_set_max_framebuffer_pixels). */
#define VNC_DEFAULT_MAX_FRAMEBUFFER_PIXELS (8192 * 8192)

/* Settings of a handle, each taking effect from the next vnc_connect; -1 with
 * "Invalid connect timeout" or "Invalid framebuffer limit" for a value below
 * 1 or a NULL handle ("Invalid client handle" for the empty-password one). */
/** The whole of vnc_connect (resolution, TCP connection and handshake) ends
 * within timeout_ms, default VNC_DEFAULT_CONNECT_TIMEOUT_MS; 1 or more. */
VNC_API int32_t vnc_set_connect_timeout(vnc_client *client, int timeout_ms);
/** A ServerInit or DesktopSize larger than max_pixels (width x height) ends the
 * connection. Default VNC_DEFAULT_MAX_FRAMEBUFFER_PIXELS (64 Mi pixels, a
 * framebuffer of 256 MiB); 1 or more. */
VNC_API int32_t vnc_set_max_framebuffer_pixels(vnc_client *client, int32_t max_pixels);
/** With refuse nonzero, a vnc_connect without a password to a server that
 * offers only VNC Authentication fails with "Server requires a password"
 * instead of answering the challenge with the empty password. Default 0. */
VNC_API int32_t vnc_set_refuse_empty_password(vnc_client *client, int refuse);

/** @name Opt-in protocol extensions (vnc_set_features)
 * With none enabled, the default, the client speaks the base protocol only and
 * sends exactly the bytes it always has. An enabled extension is announced to
 * the server in the connection's SetEncodings (its pseudo-encodings after the
 * base list); the server may ignore it, see vnc_get_server_features.
 * @{ */
/** The pointer's shape comes separately (Cursor and X Cursor pseudo-encodings)
 * and is left out of the framebuffer. */
#define VNC_FEATURE_CURSOR 0x01
/** UTF-8 clipboard text both ways, and reading the current clipboard (Extended
 * Clipboard); Latin-1 cut text remains the fallback. */
#define VNC_FEATURE_EXTENDED_CLIPBOARD 0x02
/** Keys as scancodes (QEMU Extended Key Event). */
#define VNC_FEATURE_QEMU_KEYS 0x04
/** The screen layout, and resizing the remote screen (ExtendedDesktopSize). */
#define VNC_FEATURE_DESKTOP_RESIZE 0x08
/** The Tight encoding, preferred over the others; lossless. */
#define VNC_FEATURE_TIGHT 0x10
/** With VNC_FEATURE_TIGHT: JPEG allowed for photographic areas (lossy). */
#define VNC_FEATURE_TIGHT_JPEG 0x20
/** Every feature this version knows. */
#define VNC_FEATURES_ALL 0x3F
/** @} */

/** Chooses the extensions (VNC_FEATURE_* ORed) the next vnc_connect announces;
 * 0, the default, announces none. -1 with "Invalid features" for a bit this
 * version does not know or JPEG without Tight. */
VNC_API int32_t vnc_set_features(vnc_client *client, int32_t features);
/** The features chosen with vnc_set_features; -1 for a NULL handle. */
VNC_API int32_t vnc_get_features(const vnc_client *client);
/** The chosen features that the server of the current (or most recent)
 * connection has shown it speaks, as far as it has shown them: a feature
 * counts once the server has used it or acknowledged it (a cursor shape, the
 * clipboard's capabilities, the scancode or screen-layout acknowledgement, a
 * Tight rectangle). -1 for a NULL handle. */
VNC_API int32_t vnc_get_server_features(const vnc_client *client);

/** @name Security types (vnc_set_security_types)
 * The RFB security types and the VeNCrypt (type 19) sub-types a client can
 * ask for. The TLS sub-types encrypt everything after the choice; those named
 * X509 check the server's certificate, those named TLS use anonymous
 * Diffie-Hellman: encryption without knowing who the server is.
 * @{ */
#define VNC_SECURITY_NONE 1
#define VNC_SECURITY_VNC_AUTH 2
#define VNC_SECURITY_VENCRYPT 19 /* reported in vnc_server_info, not chosen itself */
#define VNC_SECURITY_TLS_NONE 257
#define VNC_SECURITY_TLS_VNC 258
#define VNC_SECURITY_TLS_PLAIN 259
#define VNC_SECURITY_X509_NONE 260
#define VNC_SECURITY_X509_VNC 261
#define VNC_SECURITY_X509_PLAIN 262
/** @} */

/** Chooses the security the next vnc_connect accepts, in order of preference:
 * VNC_SECURITY_NONE, VNC_SECURITY_VNC_AUTH and the VNC_SECURITY_TLS_* and
 * VNC_SECURITY_X509_* sub-types, at most 16, each once. The first entry the
 * server allows is used; a sub-type counts as allowed when the server offers
 * VeNCrypt, and once VeNCrypt is chosen the first of the listed sub-types that
 * the server lists is used (or the connect fails with "No compatible VeNCrypt
 * sub-type offered by server"). The anonymous TLS_* sub-types count only when
 * vnc_set_tls_options allows them. A VNC sub-type answers with vnc_connect's
 * password, a Plain one sends vnc_set_credentials's user name and password.
 * A failed certificate check ends the connect with "TLS certificate
 * verification failed: " and what failed (unknown issuer, host name
 * mismatch, expired...). count 0 (types may be NULL), the default, restores
 * the choice vnc_connect describes, which never uses VeNCrypt. -1 with
 * "Invalid security types" for an unknown or repeated type or a count out of
 * range. */
VNC_API int32_t vnc_set_security_types(vnc_client *client, const int32_t *types, int count);
/** Copies up to size of the chosen types into types and returns how many were
 * chosen (0: the default); -1 for a NULL handle or invalid buffer. */
VNC_API int32_t vnc_get_security_types(const vnc_client *client, int32_t *types, int size);
/** The user name and password of the Plain sub-types (TLSPlain, X509Plain);
 * password NULL: vnc_connect's password is sent. NULL for both forgets them.
 * The library keeps copies, never writes them to any log or error text, and
 * overwrites them when replaced and at vnc_destroy. -1 with "Invalid
 * credentials" for a text longer than 1024 bytes. */
VNC_API int32_t vnc_set_credentials(vnc_client *client, const char *user, const char *password);
/** TLS options of the next vnc_connect. ca_file: a PEM file of the authorities
 * trusted for the X509 sub-types (NULL or empty: the system's trust store).
 * server_name: the name (or address) the server's certificate must be for
 * (NULL or empty: vnc_connect's host). allow_anonymous nonzero lets the TLS_*
 * sub-types be used; by default they never are. */
VNC_API int32_t vnc_set_tls_options(vnc_client *client, const char *ca_file,
                                    const char *server_name, int allow_anonymous);
/** Learns what security a server offers without authenticating: connects,
 * reads the server's version and security types and, when VeNCrypt is
 * offered, its VeNCrypt version and sub-types, then closes (a connected
 * handle is disconnected first). The result is in vnc_get_server_info; the
 * handle is left disconnected. 0 when the offer was read, else -1 with the
 * reason, as vnc_connect. */
VNC_API int32_t vnc_probe_security(vnc_client *client, const char *host, int port);
/** Tight's levels for the next vnc_connect, sent as hints with VNC_FEATURE_TIGHT:
 * compress_level 0 (fastest) to 9 (fewest bytes) or -1, the default, to leave
 * the zlib effort to the server; jpeg_quality 0 (fewest bytes) to 9 (best) or
 * -1, announced only with VNC_FEATURE_TIGHT_JPEG (default 8). A server sends
 * JPEG only when a quality is announced, so without VNC_FEATURE_TIGHT_JPEG, or
 * with -1, Tight stays lossless. -1 with "Invalid Tight levels" for a level
 * out of range. */
VNC_API int32_t vnc_set_tight_levels(vnc_client *client, int32_t compress_level,
                                     int32_t jpeg_quality);

/** Waits until the server has handled everything sent before: it asks for a
 * whole-screen update and returns 0 once an update that the server wrote
 * after the request arrived has been applied. Servers handle one client's
 * messages in order, so the input sent before the request has then reached
 * the server's application (a server that queues input for later may still
 * be applying it). An update still on its way from the server when the
 * request was sent (in its queue or the network) may be taken for the answer;
 * over TLS, so may one whose records had arrived but were not yet decrypted.
 * -1 when not connected ("Not connected"), when the connection ends, or after
 * timeout_ms ("Timed out waiting for the server"), also when another thread's
 * send or framebuffer lock holds it up. Any thread. */
VNC_API int32_t vnc_sync(vnc_client *client, int timeout_ms);

/** This handle's own most recent error text, a server's refusal reason such as
 * "Too many security failures" included; empty when there was none. The
 * receive worker empties it before each rectangle it decodes, so an older
 * text is gone once updates arrive. A per-thread snapshot, valid until this
 * thread calls vnc_client_error again. */
VNC_API const char *vnc_client_error(const vnc_client *client);
/** The system error number (errno) behind this handle's most recent failure to
 * connect (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH...), 0 if none. A resolution
 * that ran out of time gives ETIMEDOUT; any other failed resolution, 0. */
VNC_API int32_t vnc_client_os_error(const vnc_client *client);

/** What the server said in the handshake of the current or most recent
 * connection, as far as it got. The caller sets size to sizeof(vnc_server_info)
 * so that later versions can append fields. */
typedef struct vnc_server_info {
    int32_t size;
    char greeting[13];           /* the server's version text, without its line end */
    int32_t version_minor;       /* version both sides speak: 3, 7 or 8 */
    int32_t security_type_count; /* types offered (3.3: the one the server chose) */
    uint8_t security_types[255];
    int32_t security_type; /* the type used, 0 before the choice */
    int32_t width;         /* from ServerInit, 0 before it */
    int32_t height;
    /* The server's own pixel format from ServerInit (the client asks for its own). */
    int32_t bits_per_pixel;
    int32_t depth;
    int32_t big_endian;
    int32_t true_colour;
    int32_t red_max, green_max, blue_max;
    int32_t red_shift, green_shift, blue_shift;
    char desktop_name[128]; /* at most 127 bytes */
    /* VeNCrypt, when security type 19 was chosen (all 0 otherwise). */
    int32_t vencrypt_version_major; /* the server's highest version */
    int32_t vencrypt_version_minor;
    int32_t vencrypt_subtype_count; /* sub-types the server lists */
    uint32_t vencrypt_subtypes[255];
    uint32_t vencrypt_subtype; /* the sub-type used, 0 before the choice */
    /* The TLS session's protocol, key exchange and cipher, such as
     * "(TLS1.3)-(ECDHE-SECP256R1)-(RSA-PSS-RSAE-SHA256)-(AES-256-GCM)";
     * empty without TLS. */
    char tls_session[128];
} vnc_server_info;
/** 0 when the handle has a greeting to report (info filled), else -1. */
VNC_API int32_t vnc_get_server_info(const vnc_client *client, vnc_server_info *info);

/* Framebuffer: 32-bit pixels 0xXXRRGGBB, row after row, stride = width * 4. */
/** The framebuffer's size (0 x 0 before the first connection); -1 when an
 * argument is NULL. Waits for the framebuffer lock: not from a thread that
 * holds it. */
VNC_API int32_t vnc_get_dimensions(vnc_client *client, int *width, int *height);
/** Locks the framebuffer and reports its pixels, stride in bytes and size: 0,
 * or -1 when there is no framebuffer yet (pixels NULL). Returns with the lock
 * held whatever its result (unless an argument is NULL, -1 without locking);
 * always follow it with vnc_unlock_framebuffer, from the same thread. The
 * pixels stay valid and unchanged until then; keep the lock briefly, as the
 * receive worker waits for it. */
VNC_API int32_t vnc_lock_framebuffer(vnc_client *client, uint32_t **pixels, int *stride, int *width,
                                     int *height);
/** Releases the lock taken by vnc_lock_framebuffer; NULL is ignored. */
VNC_API void vnc_unlock_framebuffer(vnc_client *client);
/** 1 when a changed rectangle was pending (written and cleared), else 0: the
 * union of what the updates since the last call changed. */
VNC_API int32_t vnc_get_dirty_rect(vnc_client *client, int *x, int *y, int *w, int *h);

/* The pointer. With VNC_FEATURE_CURSOR a server that speaks it leaves the
 * pointer out of the framebuffer and sends its shape instead; the client
 * draws nothing itself, so a caller that wants the pointer in a picture
 * paints the shape at the position (see vnc_get_cursor). */
/** Copies the pointer's shape, the last one the server sent on the current
 * (or most recent) connection: width * height pixels 0xAARRGGBB, row after
 * row (stride width * 4), with alpha 0xFF where the pointer is drawn and the
 * whole pixel 0 where it is transparent (alpha is only ever 0 or 0xFF). The
 * hotspot, the pixel of the shape that sits at the pointer's position, lies
 * inside it. A shape of 0 x 0 means the client is not to draw the pointer: the
 * server hides it, or draws it into the framebuffer itself (some servers do
 * so whenever the pointer was last moved by another client or a program on
 * the remote desktop, until this client moves it again). Any of
 * width, height, hot_x and hot_y may be NULL. With pixels NULL only the size
 * and hotspot are reported (capacity_pixels is ignored): call once for the
 * size, then with a buffer of at least width * height pixels. 0 on success;
 * -1 with "No cursor shape from the server" when none has arrived (the
 * feature is off or the server does not speak it; the framebuffer then holds
 * whatever the server painted), with "Cursor buffer too small" when
 * capacity_pixels is below width * height (the size is still reported), and
 * for a NULL handle. Shapes are at most 256 x 256 pixels: a larger one, or a
 * hotspot outside the shape, ends the connection with a text saying so. */
VNC_API int32_t vnc_get_cursor(vnc_client *client, uint32_t *pixels, int capacity_pixels,
                               int *width, int *height, int *hot_x, int *hot_y);
/** The pointer's last known position: where the last vnc_send_pointer of the
 * current (or most recent) connection put it, as sent (16 bits each). The
 * base protocol and the Cursor pseudo-encodings do not report moves made at
 * the server's side (another client, a program on the remote desktop). 0, or
 * -1 with "Pointer position not known" before any position on this
 * connection, "Invalid argument" for a NULL x or y and "Invalid client
 * handle" for a NULL handle. */
VNC_API int32_t vnc_get_pointer_position(vnc_client *client, int *x, int *y);

/* Input. vnc_release_all_keys and vnc_type_text return counts. Any thread;
 * each message goes out whole, never interleaved with another thread's. */
/** A PointerEvent: position and button mask (bit 0 button 1, ...); -1 when not
 * connected or the send failed. */
VNC_API int32_t vnc_send_pointer(vnc_client *client, int x, int y, int buttons);
/** A KeyEvent for an X keysym, down nonzero for a press; pressed keys are
 * remembered for vnc_release_all_keys. -1 when not connected or the send
 * failed. */
VNC_API int32_t vnc_send_key(vnc_client *client, uint32_t keysym, int down);
/** Releases every key still held, ordinary keys first and modifiers last;
 * returns how many (0 when not connected), -1 for a NULL handle. */
VNC_API int32_t vnc_release_all_keys(vnc_client *client);
/** Types UTF-8 text as a press and release per character (a line feed as
 * Return); returns the characters typed, -1 when not connected, the send
 * failed or with "Invalid UTF-8 in vnc_type_text". */
VNC_API int32_t vnc_type_text(vnc_client *client, const char *text);
/** The keysym of a key name: an X keysym name ("Page_Down", "KP_Enter",
 * "XF86AudioMute"; exact case first, then any case), one UTF-8 character ("a",
 * "A", a letter with an accent: Latin-1 as itself, others in the Unicode form
 * that vnc_type_text sends), "0x" and a hexadecimal keysym, or a short alias
 * (shift, ctrl, alt, meta, super, win, altgr, enter, esc, del, ins, pgup, pgdn,
 * backspace, space...). -1 with "unknown key 'NAME'" for anything else. */
VNC_API int32_t vnc_keysym_from_name(const char *name);
/** Presses a combination of names joined by '-' or '+' ("ctrl-alt-del",
 * "ctrl+shift+t", "shift-a", "f1"; a last lone '-' or '+' is the key itself,
 * "ctrl+-"): every name but the last must be a modifier. The keys go down in
 * order and up in reverse; with Shift among the modifiers the key goes as its
 * upper-case keysym ("shift-a" sends Shift and "A"). With client NULL it only
 * checks the combination, sending nothing. 0, or -1 with the text for a bad
 * combination, when not connected or when a send failed. */
VNC_API int32_t vnc_send_key_combo(vnc_client *client, const char *combo);

/* Scancodes (QEMU Extended Key Event, VNC_FEATURE_QEMU_KEYS). A server that
 * turns keysyms into key presses through a keyboard layout of its own (a
 * virtual machine's) can take the key's XT scancode with the keysym instead,
 * so that what the guest sees depends on the guest's layout only. The server
 * acknowledges the feature in an update; from then on
 * vnc_get_server_features reports it. The acknowledgement comes with the
 * first updates: vnc_sync after vnc_connect waits for it. Scancodes are XT
 * scan code set 1 make codes; a two-byte code 0xE0 NN goes as 0x80 | NN (Right
 * is 0xE0 0x4D, sent as 0xCD); Pause goes as 0xC6 and Print as 0x54. */
/** Sends a key as its keysym and scancode (1 to 255, see above); the key is
 * remembered as held, and vnc_release_all_keys releases it the same way. -1
 * with "Invalid scancode", "Not connected", or "Server has not accepted
 * scancodes" before the server acknowledged the feature (or when it was not
 * enabled with vnc_set_features). */
VNC_API int32_t vnc_send_key_scancode(vnc_client *client, uint32_t keysym, uint32_t scancode,
                                      int down);
/** The scancode of a keysym on a US (ANSI) PC keyboard, as vnc_send_key_scancode
 * takes it; *shift (when not NULL) is set to 1 when the keysym needs Shift
 * held on that layout ("A", "!", ISO_Left_Tab), else 0. Letters, digits,
 * the printable ASCII characters, Return, Tab, BackSpace, Escape, Delete,
 * Insert, Home, End, the arrows and page keys, F1 to F12, the keypad, the
 * modifiers (Shift, Control, Alt, Super, AltGr as the right Alt), the lock
 * keys, Menu, Print, Pause and the volume and media keys have one. -1 with
 * "No scancode for keysym 0xNNNN" for any other. */
VNC_API int32_t vnc_scancode_from_keysym(uint32_t keysym, int *shift);
/** With on nonzero, vnc_type_text and vnc_send_key_combo send the keys of this
 * handle as QEMU Extended Key Events with the scancodes of
 * vnc_scancode_from_keysym, pressing Shift around a character or key that
 * needs it (unless the combination holds Shift already); a key without a
 * scancode still goes as a KeyEvent, as the protocol wants. While it is on
 * they fail with "Server has not accepted scancodes" as long as the server
 * has not acknowledged the feature. Off (the default) they send KeyEvents
 * only. vnc_send_key always sends a KeyEvent. Takes effect at once and holds
 * across connections; -1 for a NULL handle. */
VNC_API int32_t vnc_set_scancode_typing(vnc_client *client, int on);

/* Screen layout and resizing (ExtendedDesktopSize, VNC_FEATURE_DESKTOP_RESIZE).
 * The server reports the framebuffer's size with its screens (the monitors
 * shown in it) when the connection starts and whenever they change; the
 * framebuffer follows a new size as with DesktopSize (a new, zeroed one with
 * the whole screen dirty), and a change of the screens alone keeps it. A
 * layout that does not fit (a screen outside the framebuffer, none at all, a
 * size above vnc_set_max_framebuffer_pixels) ends the connection with
 * "Invalid screen layout from server" or the size's text. */
/** One screen of the layout: the server's id, its area in the framebuffer
 * and its flags (kept as the server sent them). */
typedef struct vnc_screen {
    uint32_t id;
    int32_t x, y, width, height;
    uint32_t flags;
} vnc_screen;
/** @name Results of vnc_request_desktop_size: the server's status code
 * @{ */
#define VNC_RESIZE_OK 0
#define VNC_RESIZE_PROHIBITED 1
#define VNC_RESIZE_OUT_OF_RESOURCES 2
#define VNC_RESIZE_INVALID_LAYOUT 3
/** The server passed the request on (a virtual machine's display): the new
 * size, if it comes, arrives later as a change of the framebuffer. */
#define VNC_RESIZE_FORWARDED 4
/** @} */
/** Copies up to capacity screens of the layout the server last reported into
 * screens and returns how many the layout has (more than capacity when cut
 * short; screens may be NULL with capacity 0 to ask for the count). 0 until
 * the server has reported a layout on this connection; -1 for a NULL handle
 * or a negative capacity. */
VNC_API int32_t vnc_get_screen_layout(vnc_client *client, vnc_screen *screens, int capacity);
/** Asks the server to change the framebuffer to width x height (1 to 65535
 * each) with SetDesktopSize and waits up to timeout_ms for its answer. The
 * request carries the current layout fitted to the new size: a single
 * screen (the usual case, or when the server reported none) covers the whole
 * new framebuffer, keeping its id and flags; of several, each is cut to the
 * new size and those left empty are dropped (the first then covers it all
 * when none is left). Returns the server's status code, VNC_RESIZE_OK or
 * another VNC_RESIZE_* value (codes the protocol may add later come as they
 * are). When it is VNC_RESIZE_OK the framebuffer has the new size already.
 * -1 with "Invalid desktop size", "Not connected", "Server has not accepted
 * desktop resizing" (it has reported no layout yet, or the feature was not
 * enabled), "Timed out waiting for the server's answer to the resize" or the
 * connection's text when it ended. One request at a time per handle: a
 * second caller waits for the first one's answer within its own time-out. */
VNC_API int32_t vnc_request_desktop_size(vnc_client *client, int width, int height, int timeout_ms);

/* Clipboard (RFB carries Latin-1). */
/** Sends length bytes of text as ClientCutText; -1 when not connected, an
 * argument is invalid or the send failed. */
VNC_API int32_t vnc_send_client_cut_text(vnc_client *client, const char *text, int length);
/** Copies the last ServerCutText, cut to size - 1 bytes and NUL-terminated,
 * into buf and returns the number of bytes copied; with buf NULL returns the
 * stored length; -1 for a NULL handle or size below 1. */
VNC_API int32_t vnc_get_clipboard_text(vnc_client *client, char *buf, int size);

/* Clipboard as UTF-8. With VNC_FEATURE_EXTENDED_CLIPBOARD announced and the
 * server's caps received (vnc_get_server_features reports the feature), text
 * goes both ways as UTF-8 and the current clipboard can be asked for, as long
 * as the caps take text and notify; with any other server these calls fall back
 * to the Latin-1 messages above (x11vnc 0.9.16 announces the extension without
 * notify and was seen to apply none of its text). Text is exchanged with LF
 * line ends: the extension's CR LF is converted both ways (a LF sent goes as CR
 * LF, a CR LF received reads as LF; a lone CR stays). */
/** The largest text vnc_send_clipboard_utf8 takes, in bytes; the largest a
 * server may send is alike (8 MiB on the wire, NUL included), and a larger one
 * ends the connection with "Extended clipboard text too large". */
#define VNC_CLIPBOARD_UTF8_MAX (4 * 1024 * 1024)
/** vnc_send_clipboard_utf8 flag: in the Latin-1 fallback, refuse text with
 * characters outside Latin-1 instead of sending them as '?'. */
#define VNC_CLIPBOARD_EXACT 0x01
/** Puts length bytes of UTF-8 text (length -1: up to its NUL) on the server's
 * clipboard. Over the extension the client announces the text (notify) and
 * sends it (provide) when it fits the size the server's caps accept, else
 * when the server asks for it; it keeps
 * the text for the server's requests until it sets another or the connection
 * ends. Otherwise the text goes as Latin-1 ClientCutText: each character above
 * U+00FF as '?', LF as it is. Right after vnc_connect the call first waits
 * (at most 5 s) until the server has shown whether it speaks the extension.
 * Returns the number of characters sent as '?' (0 over the extension), or -1
 * with "Not connected", "Invalid clipboard arguments", "Invalid UTF-8 in
 * vnc_send_clipboard_utf8", "NUL in clipboard text", "Clipboard text too
 * long" (above VNC_CLIPBOARD_UTF8_MAX), "Clipboard text outside Latin-1"
 * (VNC_CLIPBOARD_EXACT; nothing sent) or when the send failed. flags: 0 or
 * VNC_CLIPBOARD_EXACT. */
VNC_API int32_t vnc_send_clipboard_utf8(vnc_client *client, const char *text, int length,
                                        int flags);
/** Copies the server's last clipboard text as UTF-8 into buf, NUL-terminated
 * and cut to at most size - 1 bytes between characters (never inside one),
 * and returns the number of bytes copied; with buf NULL returns the length of
 * the whole text. Text that came as UTF-8 is returned as it came (LF line
 * ends; bytes that were not valid UTF-8 as U+FFFD); Latin-1 ServerCutText is
 * converted, each byte its character. -1 for a NULL handle or size below 1.
 * vnc_get_clipboard_text returns the same text as Latin-1: when it came as
 * UTF-8, each character above U+00FF reads there as '?'. */
VNC_API int32_t vnc_get_clipboard_utf8(vnc_client *client, char *buf, int size);
/** Counts the clipboard texts stored from the server on this handle (both
 * forms, an emptied clipboard included), from 0 at vnc_create; it changes
 * whenever the text readable through the getters may have changed. -1 for a
 * NULL handle. */
VNC_API int32_t vnc_get_clipboard_serial(const vnc_client *client);
/** Asks the server for its current clipboard text and waits up to timeout_ms
 * until a new text has been stored (the clipboard serial changed). It sends a
 * peek, which the server answers with a notify of its formats and the client
 * with a request for text (a request at once when the server takes no peek). 0,
 * and the text is readable with vnc_get_clipboard_utf8 (empty when the server's
 * clipboard holds no text). Right after vnc_connect it first waits, within the
 * same time, until the server has shown whether it speaks the extension. With
 * timeout_ms 0 it waits for neither: it sends the request and returns 0 without
 * the answer once the server has shown that, and before then fails with "Timed
 * out waiting for the clipboard". 1 when the extension is not in use (not
 * announced, or the server's caps lack text, notify, or both peek and request):
 * nothing is sent, and a server sends Latin-1 ServerCutText when its clipboard
 * changes. -1 with "Not connected", "Invalid time-out", "Timed out waiting for
 * the clipboard", "Connection ended while waiting" or when the send failed. */
VNC_API int32_t vnc_request_clipboard(vnc_client *client, int timeout_ms);

/** VNC Authentication: the 16-byte response to a 16-byte challenge (the
 * password's first 8 bytes are the key). */
VNC_API void vnc_des_encrypt_challenge(const uint8_t *challenge, const char *password,
                                       uint8_t *response);

/* Loopback test server on 127.0.0.1, one per process, one connection at a
 * time, served by a thread of its own. */
/** Starts it on port (a running one is stopped first; port 0 lets the system
 * pick a free one, see vnc_test_server_port), with VNC Authentication when
 * password is non-empty; -1 when the port cannot be bound. Clears the
 * recorded events. */
VNC_API int32_t vnc_test_server_start(int port, const char *password);
/** Stops it and waits for its thread; 0 also when none runs. */
VNC_API int32_t vnc_test_server_stop(void);
/** The port it listens on while it runs (the one the system picked for a start
 * on port 0), -1 when it does not run. */
VNC_API int32_t vnc_test_server_port(void);
/** The scripted behaviour of the next connections (VNC_TEST_MODE_*); -1 for an
 * unknown mode. */
VNC_API int32_t vnc_test_server_set_mode(int mode);
/** Recorded key and pointer events as a JSON array, such as
 * [{"t":"key","ks":97,"d":1},{"t":"ptr","x":1,"y":2,"b":0}]; returns its
 * length, -1 when buf is too small. Taken events are cleared. */
VNC_API int32_t vnc_test_server_get_events(char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif /* VNC_CLIENT_H */
