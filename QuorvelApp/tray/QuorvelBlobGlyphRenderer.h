#pragma once
// The tray icon: a small monochrome mascot per visual state with a count
// badge, drawn from vector shapes in the panel's text colour. Cleared shapes
// (eyes, the badge digits) are cut out to transparency.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Sessions/MascotVisualState.h"

class QPainter;

namespace quorvel {

// Glyph coordinates: points, origin at the image's bottom-left, y upward.
struct GlyphRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const GlyphRect&) const = default;
};
struct GlyphPoint {
    double x = 0, y = 0;
    bool operator==(const GlyphPoint&) const = default;
};
struct GlyphSize {
    double width = 0, height = 0;
};

// What the drawing procedure needs of a canvas. "Clear" operations erase to
// transparent; everything else paints in the current colour.
class GlyphPainter {
public:
    virtual ~GlyphPainter() = default;
    // The foreground colour at this opacity (1 normally, 0.4 when disabled).
    virtual void setColorAlpha(double alpha) = 0;
    virtual void fillRoundedRect(const GlyphRect& rect, double radius) = 0;
    virtual void strokeRoundedRect(const GlyphRect& rect, double radius, double lineWidth) = 0;
    virtual void fillRect(const GlyphRect& rect) = 0;
    virtual void clearRect(const GlyphRect& rect) = 0;
    virtual void fillTriangle(const GlyphPoint& a, const GlyphPoint& b, const GlyphPoint& c) = 0;
    virtual void fillEllipse(const GlyphRect& rect) = 0;
    // Bold system font at fontSize points.
    virtual GlyphSize measureText(const std::string& text, double fontSize) = 0;
    // Cuts the text out, its top-left at the rectangle's; a rectangle narrower
    // than the text squeezes it horizontally.
    virtual void clearText(const std::string& text, double fontSize, const GlyphRect& rect) = 0;
};

struct GlyphInputs {
    QuorvelVisualState state = QuorvelVisualState::idle;
    int64_t frameIndex = 0;
    int64_t activeCount = 0;
    bool isDisabled = false;
    // Disabled by a pause that will end (not the master switch): the tray
    // marks it apart from the switch being off.
    bool isPaused = false;
};

inline constexpr double kGlyphHeight = 18.0;

// 26 with a two-digit badge or more (in any state), 22 when an animated state
// shows a one-digit badge, else 18.
double glyphWidth(const GlyphInputs& inputs);
// The part of the frame index a pose depends on: working cycles through 3,
// waiting and completed through 2, the rest have one pose.
int64_t glyphPhase(QuorvelVisualState state, int64_t frameIndex);
bool glyphHasBadge(const GlyphInputs& inputs);
// The whole drawing, in order, for an image glyphWidth(inputs) × 18.
void drawGlyph(GlyphPainter& painter, const GlyphInputs& inputs);
// How the disabled glyph is drawn: the drawing's own 40 % and 1 point, or
// stronger where it must stand out on any panel.
struct DisabledGlyphStyle {
    double opacity = 0.4;
    double lineWidth = 1.0;
    // Switched off rather than paused: the frame crossed by a slash, not the
    // two bars of a pause sign (the tray shows a pause on its own).
    bool switchedOff = false;
};
// The pose alone (no badge).
void drawGlyphPose(GlyphPainter& painter, const GlyphInputs& inputs, DisabledGlyphStyle disabled = {});

// Paints the glyph procedure with QPainter on an image of the glyph's height.
class QPainterGlyphPainter final : public GlyphPainter {
public:
    QPainterGlyphPainter(QPainter& painter, QColor colour, double height = kGlyphHeight);
    void setColorAlpha(double alpha) override;
    void fillRoundedRect(const GlyphRect& rect, double radius) override;
    void strokeRoundedRect(const GlyphRect& rect, double radius, double lineWidth) override;
    void fillRect(const GlyphRect& rect) override;
    void clearRect(const GlyphRect& rect) override;
    void fillTriangle(const GlyphPoint& a, const GlyphPoint& b, const GlyphPoint& c) override;
    void fillEllipse(const GlyphRect& rect) override;
    GlyphSize measureText(const std::string& text, double fontSize) override;
    void clearText(const std::string& text, double fontSize, const GlyphRect& rect) override;

    static QFont badgeFont(double fontSize);

private:
    QRectF toQt(const GlyphRect& r) const;
    QPointF toQt(const GlyphPoint& p) const;

    QPainter& painter_;
    QColor base_;
    QColor colour_;
    double height_;
};

class QuorvelBlobGlyphRenderer {
public:
    static QuorvelBlobGlyphRenderer& shared();

    // The tray icon for these inputs, in the foreground colour: square images
    // of every size in kTrayIconSizes, each drawn at its own size (a panel at
    // twice the scale takes the 44-pixel image instead of enlarging the
    // 22-pixel one). Equal inputs give the same (shared) icon.
    // A disabled icon that is `isPaused` carries the pause mark.
    QIcon createStatusIcon(QuorvelVisualState state, int64_t frameIndex, int64_t activeCount, bool isDisabled,
                           bool isPaused = false);

    // The glyph's colour; by default a light ink, outlined in near black on the tray.
    void setForegroundColor(const QColor& colour);
    QColor foregroundColor() const;

    // state_phase_count_disabled, e.g. "working_1_2_false".
    static std::string cacheKey(QuorvelVisualState state, int64_t frameIndex, int64_t activeCount, bool isDisabled);
    // One image, not cached: size glyphWidth × 18 points at the given ratio.
    static QImage renderImage(const GlyphInputs& inputs, qreal devicePixelRatio, const QColor& colour);
    // The tray's image: pixels × pixels, the pose at pixels / 22 pixels a
    // point, an outline that keeps it legible on any panel colour, and the
    // badge in the top-right corner, its digits in the outline colour: a disc
    // with the font's digits where they can be read, a pill with digits of
    // whole pixels on the small images (16 pixels, and "99+" at 22). Without
    // a badge the pose is centred in the square. A paused glyph carries a
    // disc with two bars where the badge goes; one switched off is a frame
    // crossed by a slash, no pause sign.
    static QImage renderTrayImage(const GlyphInputs& inputs, int pixels, const QColor& colour);

    static constexpr int kTrayIconSizes[] = {16, 22, 32, 44};
    static constexpr QColor kTrayInk{0xf4, 0xf4, 0xf4};
    static constexpr QColor kTrayOutline{0x10, 0x10, 0x12, 235};
    // The disabled glyph on the tray: dimmer than the active glyph, yet clear
    // of a dark panel (the drawing's 40 % and hairline are not).
    static constexpr DisabledGlyphStyle kTrayDisabled{0.75, 1.5};

    size_t cacheSize() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, QIcon> cache_;
    QColor foreground_;
};

} // namespace quorvel
