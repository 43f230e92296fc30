/*
 * Builds the fonts, plain-text labels, style-sheet colour strings and rounded agent icons that the
 * panes share. Colours come from paletteColor, so each one is read from the application palette at
 * the moment it is asked for.
 */
#pragma once
#include <QPixmap>
#include <QPainterPath>
#include <QPainter>
#include <QImage>
// Small helpers the panes share for fonts and label colours.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include "window/QuorvelAppShellView.h"

namespace quorvel::pane {

// The size is set in pixels rather than points, so the text styles below are given in the same
// pixel units as the layout.
inline QFont pxFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// The label is created as a child of parent. Plain text format keeps any markup in the text from
// being interpreted. The text colour is resolved once, when the label is made.
inline QLabel* label(QWidget* parent, const QFont& f, PaletteColor color) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, paletteColor(color));
    l->setPalette(p);
    return l;
}

// Alpha is written as a fraction with three decimals, so a red with alpha 128 gives
// rgba(255,0,0,0.502).
inline QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

// Text styles at the sizes the window uses.
inline QFont title2() { return pxFont(20, QFont::Bold); }
inline QFont headline() { return pxFont(13, QFont::Bold); }
inline QFont subheadline() { return pxFont(12); }
inline QFont caption() { return pxFont(11); }


// An agent's icon in a rounded square. A bundled symbol (drawn black, like a
// template image) takes the text colour, its white cut-outs see-through.
inline QPixmap roundedAgentIcon(const QImage& source, int size, int radius) {
    QImage image = source;
    // Only an image carrying a Description text is treated as a bundled symbol and recoloured; any
    // other image is drawn as it is.
    if (!source.text(QStringLiteral("Description")).isEmpty()) {
        image = source.convertToFormat(QImage::Format_ARGB32);
        const QColor ink = paletteColor(PaletteColor::primary);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb px = line[x];
                // Each pixel becomes the ink colour, with alpha scaled by its darkness. An opaque
                // black pixel keeps full alpha, white becomes transparent, and a grey of 128 gives
                // 255 × 0.498 + 0.5, so alpha 127.
                const double darkness = 1.0 - qGray(px) / 255.0;
                const int alpha = static_cast<int>(qAlpha(px) * darkness * ink.alphaF() + 0.5);
                line[x] = qRgba(ink.red(), ink.green(), ink.blue(), alpha);
            }
        }
    }
    // The image is scaled to size × size on a transparent pixmap and clipped to a square with
    // corners of the given radius.
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    painter.setClipPath(path);
    painter.drawImage(QRectF(0, 0, size, size), image);
    return out;
}

} // namespace quorvel::pane
