/*
 * Turns argument text into checked numbers and regions, and regions and durations into text. Bad
 * input leaves as a thrown failure with EXIT_USAGE, so a caller that gets a value can rely on its
 * range. parse_region checks its items through parse_int.
 */
#include "cli.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace tool {

int parse_int(std::string_view text, int min, int max, std::string_view what) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The comparison with end rejects trailing text: from "12px" from_chars alone would read 12.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        throw usage_error("invalid " + std::string(what) + " '" + std::string(text) +
                          "' (expected a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ")");
    }
    return value;
}

double parse_seconds(std::string_view text, double min, double max, std::string_view what) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", and a nan would pass both range comparisons.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < min || value > max) {
        throw usage_error("invalid " + std::string(what) + " '" + std::string(text) +
                          "' (expected seconds from " + std::to_string(static_cast<int>(min)) +
                          " to " + std::to_string(static_cast<int>(max)) + ")");
    }
    return value;
}

region parse_region(const std::string &text) {
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(parse_int(item, 0, 65535, "region value"));
    // getline gives no empty item after a final comma, so "1,2,3,4," also yields four values and
    // needs the second test. Empty text yields none, so back() is not reached for it.
    if (values.size() != 4 || text.back() == ',')
        throw usage_error("invalid region '" + text + "' (expected X,Y,W,H)");
    if (values[2] == 0 || values[3] == 0)
        throw usage_error("region '" + text + "' is empty (W and H must be at least 1)");
    return region{values[0], values[1], values[2], values[3]};
}

std::string region_text(const region &r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h);
}

std::string seconds_text(double s) {
    std::ostringstream out;
    out << s << " s";
    return out.str();
}

}  // namespace tool
