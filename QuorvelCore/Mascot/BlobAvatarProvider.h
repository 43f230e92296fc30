#pragma once
// The built-in mascot: a cyan blob whose frames are painted by code on every
// call (nothing is stored or cached).
#include "Mascot/PixelSprite.h"

namespace quorvel {

class QuorvelBlobAvatarProvider final : public PixelAvatarProvider {
public:
    static const QuorvelBlobAvatarProvider& shared();

    std::string id() const override { return "com.quorvel.avatar.blob"; }
    std::string displayName() const override { return "The Quorvel Blob"; }
    std::string author() const override { return "Quorvel Core"; }
    std::string version() const override { return "1.1.0"; }

    using PixelAvatarProvider::frame;
    using PixelAvatarProvider::frameCount;
    using PixelAvatarProvider::frameDuration;

    // The index is reduced modulo the state's frame count.
    PixelSpriteFrame frame(QuorvelVisualState state, int64_t frameIndex) const override;
    int64_t frameCount(QuorvelVisualState state) const override;
    double frameDuration(QuorvelVisualState state) const override;
    int64_t frameCount(AgentState state) const override;
    double frameDuration(AgentState state) const override;

    static constexpr int64_t kSpriteWidth = 16;
    static constexpr int64_t kSpriteHeight = 16;
};

} // namespace quorvel
