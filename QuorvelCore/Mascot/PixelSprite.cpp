/*
 * Encodes pixels and frames as JSON, and keeps a frame's pixels consistent with its size. The
 * constructor pads or cuts the list to width × height, while fromJson keeps the decoded sides and
 * list as they are. For that reason pixelAt checks each index against both the sides and the list
 * length.
 */
#include "Mascot/PixelSprite.h"

#include <utility>

namespace quorvel {

namespace {

// The range check comes before the narrowing cast, so 256 throws instead of wrapping to 0.
uint8_t requireChannel(const Json& object, const char* key) {
    int64_t v = json::requireInt64(object, key);
    if (v < 0 || v > 255) throw JsonDecodeError(std::string("Channel out of range for key ") + key);
    return static_cast<uint8_t>(v);
}

int64_t pixelCount(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    int64_t count = 0;
    // __builtin_mul_overflow (GCC/Clang) reports a product that does not fit in int64_t, which is
    // thrown as length_error instead of wrapping.
    if (__builtin_mul_overflow(width, height, &count)) throw std::length_error("PixelSpriteFrame too large");
    return count;
}

} // namespace

Json PixelRGBA::toJson() const {
    Json j = Json::object();
    j["r"] = r;
    j["g"] = g;
    j["b"] = b;
    j["a"] = a;
    return j;
}

PixelRGBA PixelRGBA::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonDecodeError("PixelRGBA is not an object");
    return PixelRGBA{requireChannel(json, "r"), requireChannel(json, "g"), requireChannel(json, "b"),
                     requireChannel(json, "a")};
}

PixelSpriteFrame::PixelSpriteFrame(int64_t width, int64_t height, std::vector<PixelRGBA> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {
    // resize pads with clear pixels or drops the extras. A non-positive side gives 0, so the list
    // is emptied.
    pixels_.resize(static_cast<size_t>(pixelCount(width, height)), PixelRGBA::clear);
}

PixelRGBA PixelSpriteFrame::pixelAt(int64_t x, int64_t y) const {
    if (x < 0 || x >= width_ || y < 0 || y >= height_) return PixelRGBA::clear;
    // In bounds, so y * width + x cannot overflow beyond width × height.
    const auto index = static_cast<uint64_t>(y) * static_cast<uint64_t>(width_) + static_cast<uint64_t>(x);
    // A decoded frame may hold fewer pixels than its sides imply: for a 4 × 4 frame decoded with
    // 10 pixels, (3, 3) is index 15 and comes back clear.
    if (index >= pixels_.size()) return PixelRGBA::clear;
    return pixels_[index];
}

Json PixelSpriteFrame::toJson() const {
    Json j = Json::object();
    j["width"] = width_;
    j["height"] = height_;
    Json list = Json::array();
    for (const PixelRGBA& p : pixels_) list.push_back(p.toJson());
    j["pixels"] = std::move(list);
    return j;
}

PixelSpriteFrame PixelSpriteFrame::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonDecodeError("PixelSpriteFrame is not an object");
    PixelSpriteFrame frame;
    // The sides are taken without checking their sign or the list's length.
    frame.width_ = json::requireInt64(json, "width");
    frame.height_ = json::requireInt64(json, "height");
    const Json& list = json::require(json, "pixels");
    if (!list.is_array()) throw JsonDecodeError("Expected an array for key pixels");
    frame.pixels_.reserve(list.size());
    for (const Json& p : list) frame.pixels_.push_back(PixelRGBA::fromJson(p));
    return frame;
}

} // namespace quorvel
