/*
 * Runs the client's half of a VeNCrypt negotiation on one input and compares it with answers
 * worked out here from the same bytes. The first byte sets the preferences; the rest backs a
 * memory stream that read_offer and then send_choice consume in turn, while a lambda collects what
 * they write. The result is empty when all agrees, else the text of the first mismatch.
 */
#include "vencrypt_runs.h"

#include <memory>
#include <vector>

#include "auth/vencrypt.h"
#include "net/in_stream.h"

namespace vfuzz {

namespace {

// Must hold at least eight lists: run_vencrypt indexes it with three bits and no bounds check.
const std::vector<std::vector<int32_t>> &preference_lists() {
    static const std::vector<std::vector<int32_t>> lists = {
        {261, 262, 260},
        {258, 261},
        {257},
        {262},
        {2, 261},
        {1},
        {259, 258, 257, 262, 261, 260, 2, 1},
        {260, 1, 2},
    };
    return lists;
}

// Big-endian: 00 00 01 05 gives 261. Widening before the shift keeps a top byte of 0x80 or more
// out of the sign bit of an int.
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::string run_vencrypt(const uint8_t *data, size_t n) {
    if (n < 1) return "";
    const std::vector<int32_t> &prefs = preference_lists()[data[0] & 7];
    const bool allow_anonymous = (data[0] & 8) != 0;
    // The stream is large; one per run keeps the runs independent.
    auto in = std::make_unique<vnc_in_stream>();
    in_attach_memory(in.get(), data + 1, n - 1);
    std::vector<uint8_t> written;
    auto write = [&](const void *p, size_t k) {
        const auto *b = static_cast<const uint8_t *>(p);
        written.insert(written.end(), b, b + k);
        return 0;
    };
    std::string error;
    vencrypt::offer offer;
    const int r = vencrypt::read_offer(in.get(), write, &offer, &error);
    // Tested before r, so failed reads are held to it too.
    if (in_offset(in.get()) > n - 1) return "read past the input";
    if (offer.count < 0 || offer.count > 255) return "sub-type count out of range";
    if (r != 0) {
        if (error.empty()) return "offer failed without a text";
        // A failure may come before the version is answered, so no output at all is also accepted.
        if (!written.empty() && written != std::vector<uint8_t>{0, 2})
            return "wrote more than the version";
        return "";
    }
    if (written != std::vector<uint8_t>{0, 2}) return "version answer is not 0.2";
    if (offer.count < 1) return "offer taken without sub-types";
    // The list kept is the one in the input.
    for (int i = 0; i < offer.count; ++i)
        if (offer.subtypes[i] != be32(data + 1 + 4 + 4 * i)) return "sub-type list differs";
    const uint32_t chosen = vencrypt::choose(offer, prefs.data(), static_cast<int>(prefs.size()),
                                             allow_anonymous, &error);
    // The expected choice: the first preference listed and allowed.
    uint32_t expected = 0;
    // The client's order decides, not the server's: with {258, 261}, both listed and anonymous
    // off, 258 is passed over and 261 expected.
    for (int32_t p : prefs) {
        const auto t = static_cast<uint32_t>(p);
        bool listed = false;
        for (int i = 0; i < offer.count; ++i) listed |= offer.subtypes[i] == t;
        if (listed && (allow_anonymous || !vencrypt::is_anonymous(t))) {
            expected = t;
            break;
        }
    }
    if (chosen != expected)
        return "chose " + std::to_string(chosen) + ", not " + std::to_string(expected);
    if (chosen == 0) return error.empty() ? "no choice without a text" : "";
    // Emptied so that the checks below see only what send_choice leaves.
    written.clear();
    error.clear();
    const int sent = vencrypt::send_choice(in.get(), write, chosen, &error);
    if (in_offset(in.get()) > n - 1) return "read past the input";
    const uint8_t msg[4] = {static_cast<uint8_t>(chosen >> 24), static_cast<uint8_t>(chosen >> 16),
                            static_cast<uint8_t>(chosen >> 8), static_cast<uint8_t>(chosen)};
    if (written != std::vector<uint8_t>(msg, msg + 4)) return "sub-type sent is not the one chosen";
    if (sent != 0 && error.empty()) return "acceptance failed without a text";
    if (sent == 0 && vencrypt::is_tls_subtype(chosen)) {
        // Accepted means the byte after the list was 1.
        const size_t at = 1 + 4 + 4 * static_cast<size_t>(offer.count);
        // With two sub-types the acceptance is at index 13, so n must be at least 14.
        if (at >= n || data[at] != 1) return "accepted without a 1";
    }
    return "";
}

}  // namespace vfuzz
