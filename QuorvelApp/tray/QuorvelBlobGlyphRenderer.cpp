#include "tray/QuorvelBlobGlyphRenderer.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

bool showsBadgeState(QuorvelVisualState s) {
    return s == QuorvelVisualState::working || s == QuorvelVisualState::waiting ||
           s == QuorvelVisualState::completed;
}

void drawDisabled(GlyphPainter& p, double lineWidth) {
    p.strokeRoundedRect({2.0, 3.5, 10.0, 9.0}, 3.5, lineWidth);
    p.fillRect({5.0, 6.5, 1.5, 4.0});
    p.fillRect({8.0, 6.5, 1.5, 4.0});
}

// The frame of the disabled glyph crossed from its top-left to its
// bottom-right corner by a bar 1.6 points wide, reaching past the frame.
void drawSwitchedOff(GlyphPainter& p, double lineWidth) {
    p.strokeRoundedRect({2.0, 3.5, 10.0, 9.0}, 3.5, lineWidth);
    // Half the bar's width along the slash's normal, (11, 12) / |(11, 12)|.
    const double nx = 0.59, ny = 0.54;
    const GlyphPoint a{1.5 + nx, 14.0 + ny}, b{1.5 - nx, 14.0 - ny}, c{12.5 - nx, 2.0 - ny}, d{12.5 + nx, 2.0 + ny};
    p.fillTriangle(a, b, c);
    p.fillTriangle(a, c, d);
}

void drawIdle(GlyphPainter& p) {
    p.fillRoundedRect({1.5, 2.5, 12.0, 9.5}, 4.0);
    p.fillRect({2.5, 11.0, 2.0, 2.0});
    p.fillRect({9.5, 11.0, 2.0, 2.0});
    p.fillRect({3.0, 1.5, 2.5, 1.5});
    p.fillRect({8.5, 1.5, 2.5, 1.5});
    p.clearRect({4.0, 7.0, 2.0, 1.2});
    p.clearRect({8.0, 7.0, 2.0, 1.2});
}

void drawWorking(GlyphPainter& p, int64_t phase) {
    const double b = phase == 1 ? 0.8 : 0.0;
    p.fillRoundedRect({1.0, 2.5 + b, 10.5, 10.0}, 3.5);
    p.fillRect({2.0, 11.5 + b, 2.0, 2.0});
    p.fillRect({8.5, 11.5 + b, 2.0, 2.0});
    p.clearRect({3.5, 7.5 + b, 1.8, 1.8});
    p.clearRect({7.0, 7.5 + b, 1.8, 1.8});
    p.fillRect({9.5, 6.0 + b, 3.0, 4.5});
    p.fillRect({8.0, 3.5 + b, 5.0, 1.5});
    if (phase == 0)
        p.fillRect({9.0, 11.0, 1.5, 1.5});
    else if (phase == 1)
        p.fillRect({10.0, 12.3, 1.8, 1.8});
    else
        p.fillRect({8.5, 10.5, 1.5, 1.5});
}

void drawWaiting(GlyphPainter& p, int64_t phase) {
    p.fillRoundedRect({1.5, 2.5, 11.0, 9.5}, 3.5);
    p.clearRect({4.0, 8.5, 1.8, 1.8});
    p.clearRect({7.5, 8.5, 1.8, 1.8});
    if (phase == 0)
        p.fillRect({11.5, 12.5, 1.8, 1.8});
    else
        p.fillRect({10.5, 13.5, 2.2, 2.2});
}

void drawCompleted(GlyphPainter& p, int64_t phase) {
    const double l = phase == 1 ? 2.0 : 0.5;
    p.fillRoundedRect({1.5, 2.5 + l, 11.0, 9.0}, 3.5);
    p.fillRect({0.5, 10.5 + l, 2.0, 2.5});
    p.fillRect({10.5, 10.5 + l, 2.0, 2.5});
    p.clearRect({4.0, 7.0 + l, 2.0, 1.2});
    p.clearRect({7.5, 7.0 + l, 2.0, 1.2});
}

void drawError(GlyphPainter& p) {
    p.fillRoundedRect({1.5, 2.5, 10.0, 9.0}, 3.0);
    p.fillTriangle({12.0, 13.5}, {16.5, 7.5}, {7.5, 7.5});
    p.clearRect({11.5, 9.5, 1.2, 2.2});
    p.clearRect({11.5, 8.0, 1.2, 1.0});
}

constexpr double kBadgeLabelInset = 1.0;

void drawBadge(GlyphPainter& p, int64_t count, double width) {
    const bool large = count > 9;
    const double d = large ? 12.0 : 8.5;
    const GlyphRect circle{width - d - 0.5, kGlyphHeight - d - 0.5, d, d};
    p.fillEllipse(circle);
    const std::string label = count > 99 ? "99+" : std::to_string(count);
    const double fontSize = large ? 7.0 : 6.0;
    const GlyphSize size = p.measureText(label, fontSize);
    // A wide font can make "99+" wider than the disc, and the part outside it
    // would cut nothing; such a label is squeezed to the disc's inner width.
    const double labelWidth = std::min(size.width, d - kBadgeLabelInset);
    p.clearText(label, fontSize,
                {circle.x + (d - labelWidth) / 2, circle.y + (d - size.height) / 2 - 0.3, labelWidth, size.height});
}

} // namespace

double glyphWidth(const GlyphInputs& in) {
    if (in.activeCount > 9) return 26.0;
    if (in.activeCount >= 1 && showsBadgeState(in.state)) return 22.0;
    return 18.0;
}

int64_t glyphPhase(QuorvelVisualState state, int64_t frameIndex) {
    auto mod = [frameIndex](int64_t n) { return ((frameIndex % n) + n) % n; };
    switch (state) {
    case QuorvelVisualState::working: return mod(3);
    case QuorvelVisualState::waiting:
    case QuorvelVisualState::completed: return mod(2);
    case QuorvelVisualState::idle:
    case QuorvelVisualState::error: break;
    }
    return 0;
}

bool glyphHasBadge(const GlyphInputs& in) {
    return !in.isDisabled && in.activeCount >= 1 && showsBadgeState(in.state);
}

void drawGlyph(GlyphPainter& p, const GlyphInputs& in) {
    drawGlyphPose(p, in);
    if (glyphHasBadge(in)) drawBadge(p, in.activeCount, glyphWidth(in));
}

void drawGlyphPose(GlyphPainter& p, const GlyphInputs& in, DisabledGlyphStyle disabled) {
    p.setColorAlpha(in.isDisabled ? disabled.opacity : 1.0);
    if (in.isDisabled) {
        if (disabled.switchedOff)
            drawSwitchedOff(p, disabled.lineWidth);
        else
            drawDisabled(p, disabled.lineWidth);
        return;
    }
    const int64_t phase = glyphPhase(in.state, in.frameIndex);
    switch (in.state) {
    case QuorvelVisualState::idle: drawIdle(p); break;
    case QuorvelVisualState::working: drawWorking(p, phase); break;
    case QuorvelVisualState::waiting: drawWaiting(p, phase); break;
    case QuorvelVisualState::completed: drawCompleted(p, phase); break;
    case QuorvelVisualState::error: drawError(p); break;
    }
}

// --- QPainter canvas -------------------------------------------------------

QPainterGlyphPainter::QPainterGlyphPainter(QPainter& painter, QColor colour, double height)
    : painter_(painter), base_(colour), colour_(colour), height_(height) {
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
}

QRectF QPainterGlyphPainter::toQt(const GlyphRect& r) const {
    return QRectF(r.x, height_ - r.y - r.height, r.width, r.height);
}

QPointF QPainterGlyphPainter::toQt(const GlyphPoint& p) const { return QPointF(p.x, height_ - p.y); }

void QPainterGlyphPainter::setColorAlpha(double alpha) {
    colour_ = base_;
    colour_.setAlphaF(static_cast<float>(base_.alphaF() * alpha));
    painter_.setPen(QPen(colour_, 1.0));
    painter_.setBrush(colour_);
}

void QPainterGlyphPainter::fillRoundedRect(const GlyphRect& rect, double radius) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(toQt(rect), radius, radius);
    painter_.fillPath(path, colour_);
}

void QPainterGlyphPainter::strokeRoundedRect(const GlyphRect& rect, double radius, double lineWidth) {
    QPainterPath path;
    path.addRoundedRect(toQt(rect), radius, radius);
    painter_.strokePath(path, QPen(colour_, lineWidth));
}

void QPainterGlyphPainter::fillRect(const GlyphRect& rect) { painter_.fillRect(toQt(rect), colour_); }

void QPainterGlyphPainter::clearRect(const GlyphRect& rect) {
    // Erases with the shape's coverage, so antialiased edges fade rather than
    // leaving a hard opaque rim.
    painter_.save();
    painter_.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter_.fillRect(toQt(rect), Qt::black);
    painter_.restore();
}

void QPainterGlyphPainter::fillTriangle(const GlyphPoint& a, const GlyphPoint& b, const GlyphPoint& c) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.moveTo(toQt(a));
    path.lineTo(toQt(b));
    path.lineTo(toQt(c));
    path.closeSubpath();
    painter_.fillPath(path, colour_);
}

void QPainterGlyphPainter::fillEllipse(const GlyphRect& rect) {
    QPainterPath path;
    path.addEllipse(toQt(rect));
    painter_.fillPath(path, colour_);
}

QFont QPainterGlyphPainter::badgeFont(double fontSize) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(static_cast<int>(std::lround(fontSize)));
    font.setBold(true);
    return font;
}

GlyphSize QPainterGlyphPainter::measureText(const std::string& text, double fontSize) {
    const QFontMetricsF metrics(badgeFont(fontSize));
    return {metrics.horizontalAdvance(QString::fromStdString(text)), metrics.height()};
}

void QPainterGlyphPainter::clearText(const std::string& text, double fontSize, const GlyphRect& rect) {
    painter_.save();
    painter_.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter_.setFont(badgeFont(fontSize));
    painter_.setPen(Qt::black);
    const QString label = QString::fromStdString(text);
    const QRectF target = toQt(rect);
    const double natural = QFontMetricsF(painter_.font()).horizontalAdvance(label);
    if (natural > target.width() + 1e-6 && target.width() > 0) {
        // Narrower than the text: squeeze it horizontally into the rectangle.
        painter_.translate(target.left(), 0);
        painter_.scale(target.width() / natural, 1.0);
        painter_.drawText(QRectF(0, target.top(), natural, target.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, label);
    } else {
        painter_.drawText(target, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, label);
    }
    painter_.restore();
}

// --- renderer ----------------------------------------------------------------

QuorvelBlobGlyphRenderer& QuorvelBlobGlyphRenderer::shared() {
    static QuorvelBlobGlyphRenderer instance;
    return instance;
}

std::string QuorvelBlobGlyphRenderer::cacheKey(QuorvelVisualState state, int64_t frameIndex, int64_t activeCount,
                                               bool isDisabled) {
    // The phase, not the ever-growing frame index: an animating icon reuses
    // its few images instead of adding one per tick.
    std::string key(rawValue(state));
    key += '_';
    key += std::to_string(glyphPhase(state, frameIndex));
    key += '_';
    key += std::to_string(activeCount);
    key += isDisabled ? "_true" : "_false";
    return key;
}

QImage QuorvelBlobGlyphRenderer::renderImage(const GlyphInputs& inputs, qreal dpr, const QColor& colour) {
    const double width = glyphWidth(inputs);
    QImage image(static_cast<int>(std::ceil(width * dpr)), static_cast<int>(std::ceil(kGlyphHeight * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(dpr);
    QPainter painter(&image);
    QPainterGlyphPainter canvas(painter, colour);
    drawGlyph(canvas, inputs);
    painter.end();
    return image;
}

void QuorvelBlobGlyphRenderer::setForegroundColor(const QColor& colour) {
    std::lock_guard guard(lock_);
    foreground_ = colour;
}

QColor QuorvelBlobGlyphRenderer::foregroundColor() const {
    std::lock_guard guard(lock_);
    if (foreground_.isValid()) return foreground_;
    // Not the application palette: the panel's colour is unknown to it (a light
    // application theme on a dark panel is common). A light glyph with a dark
    // outline reads on light and dark panels alike.
    return kTrayInk;
}

namespace {

// Digits of whole pixels, three wide and five high, for badges too small for
// a font to stay readable: a font's digits squeezed into a few pixels blur
// into one another.
constexpr const char* kPixelGlyphs[] = {
    "111101101101111", "010110010010111", "111001111100111", "111001111001111", "101101111001001",
    "111100111001111", "111100111101111", "111001010010010", "111101111101111", "111101111001111",
    "000010111010000",  // "+"
};
constexpr int kPixelGlyphWidth = 3, kPixelGlyphHeight = 5;

int pixelLabelWidth(const QString& label) { return static_cast<int>(label.size()) * (kPixelGlyphWidth + 1) - 1; }

void drawPixelLabel(QPainter& p, const QString& label, QPoint topLeft, const QColor& colour) {
    for (QChar c : label) {
        const int index = c == QLatin1Char('+') ? 10 : c.digitValue();
        if (index >= 0 && index <= 10)
            for (int y = 0; y < kPixelGlyphHeight; ++y)
                for (int x = 0; x < kPixelGlyphWidth; ++x)
                    if (kPixelGlyphs[index][y * kPixelGlyphWidth + x] == '1')
                        p.fillRect(QRect(topLeft.x() + x, topLeft.y() + y, 1, 1), colour);
        topLeft.rx() += kPixelGlyphWidth + 1;
    }
}

// The image moved by whole pixels so that what it covers sits in the middle.
QImage centred(const QImage& image) {
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(line[x]) > 0) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                                     bottom = std::max(bottom, y);
    }
    if (right < 0) return image;
    const int dx = (image.width() - (right - left + 1)) / 2 - left;
    const int dy = (image.height() - (bottom - top + 1)) / 2 - top;
    QImage out(image.size(), image.format());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawImage(QPoint(dx, dy), image);
    return out;
}

// The badge or the pause mark in the tray glyph's top-right corner: where its
// disc sits and what it shows.
struct CornerMark {
    QRectF disc;  // null: no mark
    double radius = 0;
    QString label;  // the badge's count
    bool pixelDigits = false;
    bool pause = false;
};

CornerMark cornerMark(const GlyphInputs& inputs, int size, double unit, int r) {
    CornerMark mark;
    if (glyphHasBadge(inputs)) {
        mark.label = inputs.activeCount > 99 ? QStringLiteral("99+") : QString::number(inputs.activeCount);
        mark.pixelDigits = size < 20 || (size < 30 && mark.label.size() > 2);
        if (mark.pixelDigits) {
            const int pad = size < 20 ? 1 : 2;
            const int height = kPixelGlyphHeight + 2 * pad;
            const int width = std::max(pixelLabelWidth(mark.label) + 2 * pad, height);
            mark.disc = QRectF(size - width - r, r, width, height);
            // Corners round enough to soften it, not so much that they touch the digits.
            mark.radius = pad + 1.0;
        } else {
            const double d = (mark.label.size() > 1 ? 13.0 : 11.0) * unit;
            mark.disc = QRectF(size - d - r, r, d, d);
        }
    } else if (inputs.isDisabled && inputs.isPaused) {
        mark.pause = true;
        const int d = static_cast<int>(std::lround(11.0 * unit));
        mark.disc = QRectF(size - d - r, r, d, d);
    }
    if (!mark.disc.isNull() && mark.radius == 0) mark.radius = mark.disc.height() / 2;
    return mark;
}

// The mark's disc, ringed in the outline colour (cleared) so it stays apart
// from the body it touches.
void drawCornerDisc(QImage& glyph, const CornerMark& mark, int r, const QColor& colour) {
    QPainter painter(&glyph);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(mark.disc.adjusted(-r, -r, r, r), mark.radius + r, mark.radius + r);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(colour);
    painter.drawRoundedRect(mark.disc, mark.radius, mark.radius);
}

// The glyph over its outline: its shape grown by r pixels, in near black.
QImage withOutline(const QImage& glyph, int r) {
    QImage shade = glyph;
    {
        QPainter p(&shade);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(shade.rect(), QuorvelBlobGlyphRenderer::kTrayOutline);
    }
    QImage out(glyph.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r * r + r) p.drawImage(QPoint(dx, dy), shade);
    p.drawImage(QPoint(0, 0), glyph);
    return out;
}

// What the disc shows, in ink: the pause bars, or the count in pixel digits
// or in the badge font.
void drawCornerContents(QPainter& p, const CornerMark& mark, const QColor& ink) {
    const QRectF& disc = mark.disc;
    if (mark.pause) {
        // Two bars of whole pixels, centred on the disc.
        const int d = static_cast<int>(disc.width());
        const int bar = std::max(1, static_cast<int>(std::lround(d * 0.15)));
        int gap = bar;
        if ((d - 2 * bar - gap) % 2) ++gap;
        int height = static_cast<int>(std::lround(d * 0.5));
        if ((d - height) % 2) ++height;
        const int x = static_cast<int>(disc.left()) + (d - 2 * bar - gap) / 2;
        const int y = static_cast<int>(disc.top()) + (d - height) / 2;
        p.fillRect(QRect(x, y, bar, height), ink);
        p.fillRect(QRect(x + bar + gap, y, bar, height), ink);
    } else if (mark.pixelDigits) {
        const QPoint at(static_cast<int>(disc.left()) + (static_cast<int>(disc.width()) - pixelLabelWidth(mark.label)) / 2,
                        static_cast<int>(disc.top()) + (static_cast<int>(disc.height()) - kPixelGlyphHeight) / 2);
        drawPixelLabel(p, mark.label, at, ink);
    } else if (!mark.label.isEmpty()) {
        // Dark digits on the light disc read on every panel.
        QFont font = QPainterGlyphPainter::badgeFont(1);
        font.setPixelSize(
            std::max(6, static_cast<int>(std::lround(disc.height() * (mark.label.size() > 1 ? 0.62 : 0.78)))));
        p.setFont(font);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setPen(ink);
        const QRectF inner = disc.adjusted(disc.width() * 0.06, 0, -disc.width() * 0.06, 0);
        const double natural = QFontMetricsF(font).horizontalAdvance(mark.label);
        if (natural > inner.width()) {
            // "99+" in a narrow font still fits: squeezed, not cut.
            p.translate(inner.left(), 0);
            p.scale(inner.width() / natural, 1.0);
            p.drawText(QRectF(0, disc.top(), natural, disc.height()), Qt::AlignCenter | Qt::TextDontClip, mark.label);
        } else {
            p.drawText(disc, Qt::AlignCenter | Qt::TextDontClip, mark.label);
        }
    }
}

} // namespace

QImage QuorvelBlobGlyphRenderer::renderTrayImage(const GlyphInputs& inputs, int pixels, const QColor& colour) {
    const int size = std::max(1, pixels);
    const double unit = size / 22.0;  // pixels a point
    const int r = std::max(1, static_cast<int>(std::lround(unit)));
    const CornerMark mark = cornerMark(inputs, size, unit, r);
    QImage glyph(size, size, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    {
        QPainter painter(&glyph);
        // The pose's 18 points stand on the bottom edge; the room above is the badge's.
        painter.translate(0, size - kGlyphHeight * unit);
        painter.scale(unit, unit);
        QPainterGlyphPainter canvas(painter, colour);
        DisabledGlyphStyle disabled = kTrayDisabled;
        disabled.switchedOff = inputs.isDisabled && !inputs.isPaused;
        drawGlyphPose(canvas, inputs, disabled);
    }
    if (mark.disc.isNull()) {
        // Nothing in the corner: the pose alone sits in the middle of its square.
        glyph = centred(glyph);
    } else {
        drawCornerDisc(glyph, mark, r, colour);
    }
    QImage out = withOutline(glyph, r);
    QPainter p(&out);
    drawCornerContents(p, mark, QColor(kTrayOutline.red(), kTrayOutline.green(), kTrayOutline.blue()));
    p.end();
    return out;
}

QIcon QuorvelBlobGlyphRenderer::createStatusIcon(QuorvelVisualState state, int64_t frameIndex, int64_t activeCount,
                                                 bool isDisabled, bool isPaused) {
    isPaused = isPaused && isDisabled;
    const QColor colour = foregroundColor();
    // The colour is part of the key, so a theme change never serves old images
    // (as a number: this runs at every animation frame).
    const std::string key = cacheKey(state, frameIndex, activeCount, isDisabled) + (isPaused ? "_paused_" : "_") +
                            std::to_string(colour.rgba());
    {
        std::lock_guard guard(lock_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    const GlyphInputs inputs{state, glyphPhase(state, frameIndex), activeCount, isDisabled, isPaused};
    QIcon icon;
    for (int pixels : kTrayIconSizes) icon.addPixmap(QPixmap::fromImage(renderTrayImage(inputs, pixels, colour)));
    std::lock_guard guard(lock_);
    cache_.insert_or_assign(key, icon);
    return icon;
}

size_t QuorvelBlobGlyphRenderer::cacheSize() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

} // namespace quorvel
