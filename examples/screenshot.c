/* Connects to a VNC server, waits for its first screen update, prints the screen's size and one
 * pixel, and types a word. Without arguments it starts the library's loopback test server and
 * also prints the key events that server recorded.
 *
 *   screenshot_c [HOST PORT [PASSWORD]]
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <vnc_client.h>

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    const char *host = argc > 2 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 0, own_server = argc <= 2;
    int x, y, w, h, stride, width = 0, height = 0, got = 0;
    uint32_t *pixels, pixel = 0;
    char events[4096];

    if (own_server) { /* on 127.0.0.1, a free port that the system picks */
        if (vnc_test_server_start(0, NULL) != 0) {
            fprintf(stderr, "cannot start the test server\n");
            return 1;
        }
        port = vnc_test_server_port();
    }
    vnc_client *c = vnc_create();
    if (!c || vnc_connect(c, host, port, argc > 3 ? argv[3] : NULL) != 0) {
        fprintf(stderr, "cannot connect to %s port %d: %s\n", host, port, vnc_last_error());
        return 1;
    }
    for (double end = now_s() + 10; !got && now_s() < end; sleep_ms(1))
        got = vnc_get_dirty_rect(c, &x, &y, &w, &h);
    /* A change is reported once the first rectangle of an update is in; the rest of the first
     * update is in once the server has answered a later request. */
    if (got && vnc_sync(c, 10000) != 0) {
        fprintf(stderr, "no whole screen update within 10 s: %s\n", vnc_last_error());
        return 1;
    }
    if (vnc_lock_framebuffer(c, &pixels, &stride, &width, &height) == 0 && got)
        pixel = pixels[3 * (stride / 4) + 5] & 0xFFFFFF;
    vnc_unlock_framebuffer(c); /* always, whatever the lock returned */
    if (!got) {
        fprintf(stderr, "no screen update within 10 s\n");
        return 1;
    }
    printf("screen %dx%d, pixel (5,3) = %06x\n", width, height, (unsigned)pixel);
    printf("typed %d characters\n", (int)vnc_type_text(c, "hi"));
    vnc_destroy(c); /* disconnects after what was sent has been delivered */
    if (own_server) {
        if (vnc_test_server_get_events(events, sizeof events) >= 0) printf("events %s\n", events);
        vnc_test_server_stop();
    }
    return 0;
}
