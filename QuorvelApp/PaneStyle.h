/*
 * Gives the panes fonts sized in pixels, labels that show plain text in one of the palette's
 * colours, and a colour written as a CSS rgba() string. The named text styles below fix the sizes
 * and weights the window uses.
 */
#pragma once
// Small helpers the panes share for fonts and label colours.
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include "QuorvelAppShellView.h"

namespace quorvel::pane {

// Only the pixel size and the weight are set; every other attribute stays as the default font has
// it.
inline QFont pxFont(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// The parent owns the new label and deletes it with itself. With plain text, any markup in the
// label's text is shown as written.
inline QLabel* label(QWidget* parent, const QFont& f, PaletteColor color) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, paletteColor(color));
    l->setPalette(p);
    return l;
}

// Alpha is written as a fraction with three decimals. For example, red at alpha 128 gives
// rgba(255,0,0,0.502), since 128/255 is 0.50196.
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

} // namespace quorvel::pane
