#pragma once
// The mascot's sprite model: RGBA pixels, 2-D frames of them, and the
// interface every mascot provider implements.
#include <cstdint>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Foundation/Json.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

// Straight (not premultiplied) alpha.
struct PixelRGBA {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;

    static const PixelRGBA clear;
    static const PixelRGBA white;
    static const PixelRGBA black;
    static const PixelRGBA blobCyan;
    static const PixelRGBA terminalCyan;
    static const PixelRGBA blobCyanDark;
    static const PixelRGBA blobCyanGlow;
    static const PixelRGBA terminalGreen;
    static const PixelRGBA agentPurple;
    static const PixelRGBA amber;
    static const PixelRGBA red;
    static const PixelRGBA skinTone;
    static const PixelRGBA hairDark;
    static const PixelRGBA deskWood;
    static const PixelRGBA laptopSilver;
    static const PixelRGBA chairGrey;

    constexpr bool operator==(const PixelRGBA&) const = default;

    Json toJson() const;
    // Requires all four keys, each an integer 0…255.
    static PixelRGBA fromJson(const Json& json);
};

inline constexpr PixelRGBA PixelRGBA::clear{0, 0, 0, 0};
inline constexpr PixelRGBA PixelRGBA::white{255, 255, 255, 255};
inline constexpr PixelRGBA PixelRGBA::black{15, 17, 23, 255};
inline constexpr PixelRGBA PixelRGBA::blobCyan{0, 242, 254, 255};
inline constexpr PixelRGBA PixelRGBA::terminalCyan{0, 242, 254, 255};
inline constexpr PixelRGBA PixelRGBA::blobCyanDark{0, 180, 216, 255};
inline constexpr PixelRGBA PixelRGBA::blobCyanGlow{114, 239, 255, 180};
inline constexpr PixelRGBA PixelRGBA::terminalGreen{0, 255, 163, 255};
inline constexpr PixelRGBA PixelRGBA::agentPurple{147, 51, 234, 255};
inline constexpr PixelRGBA PixelRGBA::amber{251, 191, 36, 255};
inline constexpr PixelRGBA PixelRGBA::red{239, 68, 68, 255};
inline constexpr PixelRGBA PixelRGBA::skinTone{255, 219, 172, 255};
inline constexpr PixelRGBA PixelRGBA::hairDark{55, 65, 81, 255};
inline constexpr PixelRGBA PixelRGBA::deskWood{120, 80, 50, 255};
inline constexpr PixelRGBA PixelRGBA::laptopSilver{180, 190, 205, 255};
inline constexpr PixelRGBA PixelRGBA::chairGrey{75, 85, 99, 255};

// Pixels in row-major order, row 0 at the top.
class PixelSpriteFrame {
public:
    PixelSpriteFrame() = default;
    // Pads with clear pixels or cuts so that exactly width × height remain
    // (a non-positive side gives no pixels).
    PixelSpriteFrame(int64_t width, int64_t height, std::vector<PixelRGBA> pixels);

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    const std::vector<PixelRGBA>& pixels() const { return pixels_; }

    // Clear outside the frame, and for positions a decoded list does not reach.
    PixelRGBA pixelAt(int64_t x, int64_t y) const;

    bool operator==(const PixelSpriteFrame&) const = default;

    Json toJson() const;
    // Takes width, height and the pixel list as they are, without padding.
    static PixelSpriteFrame fromJson(const Json& json);

private:
    int64_t width_ = 0;
    int64_t height_ = 0;
    std::vector<PixelRGBA> pixels_;
};

// A mascot: frames per visual state, generated or stored as the provider likes.
class PixelAvatarProvider {
public:
    virtual ~PixelAvatarProvider() = default;

    virtual std::string id() const = 0;
    virtual std::string displayName() const = 0;
    virtual std::string author() const = 0;
    virtual std::string version() const = 0;

    virtual PixelSpriteFrame frame(QuorvelVisualState state, int64_t frameIndex) const = 0;
    virtual int64_t frameCount(QuorvelVisualState state) const = 0;
    virtual double frameDuration(QuorvelVisualState state) const = 0;

    // By default a session state is shown as its visual state.
    virtual PixelSpriteFrame frame(AgentState state, int64_t frameIndex) const {
        return frame(visualStateFrom(state), frameIndex);
    }
    virtual int64_t frameCount(AgentState state) const { return frameCount(visualStateFrom(state)); }
    virtual double frameDuration(AgentState state) const { return frameDuration(visualStateFrom(state)); }
};

} // namespace quorvel
