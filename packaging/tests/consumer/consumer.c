/* Checks an installed vncdrive from C: version, test server, connection and one pixel. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <vnc_client.h>

#ifndef VNCDRIVE_EXPECTED_VERSION
#error "build with -DVNCDRIVE_EXPECTED_VERSION=\"x.y.z\""
#endif

/* Reads the monotonic clock, so a change of the system time can neither cut short nor stretch the
   wait in main. Only the difference between two results has a meaning. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(void) {
    int port = -1, x, y, w, h, stride, width, height, got = 0, ok;
    uint32_t *pixels = NULL, pixel = 0;
    double deadline;
    vnc_client *client;

    if (strcmp(vnc_version(), VNCDRIVE_EXPECTED_VERSION) != 0) {
        fprintf(stderr, "unexpected version %s\n", vnc_version());
        return 1;
    }
    /* A failed start leaves port at -1, so the single check below catches both that and a negative
       port from the server. */
    if (vnc_test_server_start(0, NULL) == 0) port = vnc_test_server_port();
    if (port < 0) {
        fprintf(stderr, "cannot start the test server\n");
        return 1;
    }
    client = vnc_create();
    if (client == NULL || vnc_connect(client, "127.0.0.1", port, NULL) != 0) {
        fprintf(stderr, "connect failed: %s\n", vnc_last_error());
        return 1;
    }
    deadline = now_s() + 10;
    /* Polls until a first update arrives. On time-out got stays 0, which is reported only after
       the teardown. */
    while (!got && now_s() < deadline) {
        got = vnc_get_dirty_rect(client, &x, &y, &w, &h);
        if (!got) usleep(1000);
    }
    ok = vnc_lock_framebuffer(client, &pixels, &stride, &width, &height) == 0;
    /* The test server's gradient: red 8 * row, green 8 * column, blue 255. */
    if (ok) pixel = pixels[3 * (stride / 4) + 5] & 0xFFFFFFu;
    vnc_unlock_framebuffer(client);
    vnc_destroy(client);
    vnc_test_server_stop();
    /* Row 3, column 5 gives red 8 * 3 = 0x18 and green 8 * 5 = 0x28, hence 0x1828FF. Testing ok
       before width and height matters, as they have no initial values. */
    if (!got || !ok || width != 640 || height != 480 || pixel != 0x1828FFu) {
        fprintf(stderr, "unexpected screen: update %d, %dx%d, pixel %06x\n", got, width, height,
                (unsigned)pixel);
        return 1;
    }
    printf("consumer_c ok: %dx%d, pixel (5,3) = %06x\n", width, height, (unsigned)pixel);
    return 0;
}
