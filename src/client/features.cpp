// The opt-in extensions: which ones the next connection announces, and which ones its server has
// shown it speaks.
#include "client/client.h"
#include "decoders/tight_jpeg.h"

namespace {

// Checks and stores the caller's choice of extensions and Tight levels, and reports what the
// server has shown. Setters only change settings; open_and_greet copies them into the connection
// when a connect starts, so a change made later waits for the next one. Unknown bits are refused,
// and so is Tight JPEG without Tight.
bool valid_features(int32_t features) {
    if ((features & ~VNC_FEATURES_ALL) != 0) return false;
    return (features & VNC_FEATURE_TIGHT_JPEG) == 0 || (features & VNC_FEATURE_TIGHT) != 0;
}

}  // namespace

extern "C" {

int32_t vnc_set_features(vnc_client *client, int32_t features) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    if (!valid_features(features)) {
        set_error(client, "Invalid features");
        return -1;
    }
    // Checked after the mask, so a malformed mask is reported as invalid even where the JPEG
    // decoder is absent.
    if ((features & VNC_FEATURE_TIGHT_JPEG) && !tight_jpeg::available()) {
        set_error(client, "Tight JPEG is not available in this build");
        return -1;
    }
    client->settings.features = features;
    return 0;
}

int32_t vnc_set_tight_levels(vnc_client *client, int32_t compress_level, int32_t jpeg_quality) {
    if (client == nullptr) {
        set_error(nullptr, "Invalid client handle");
        return -1;
    }
    // Both levels take -1 to 9, and both are checked before either is stored.
    if (compress_level < -1 || compress_level > 9 || jpeg_quality < -1 || jpeg_quality > 9) {
        set_error(client, "Invalid Tight levels");
        return -1;
    }
    client->settings.tight_compress_level = compress_level;
    client->settings.tight_jpeg_quality = jpeg_quality;
    return 0;
}

int32_t vnc_get_features(const vnc_client *client) {
    if (client == nullptr) return -1;
    return client->settings.features.load();
}

// Zeroed as the next handshake starts.
int32_t vnc_get_server_features(const vnc_client *client) {
    if (client == nullptr) return -1;
    return client->conn.server_features.load();
}

}  // extern "C"
