/*
 * Derives every named colour from a QPalette, choosing the set of hues by whether the palette's
 * window is dark. Contrast helpers use the sRGB relative-luminance formula to shade a colour, or
 * make it more opaque, until it reaches a required ratio. applyColorScheme switches the
 * application palette between the platform's, a built-in dark one and a light one. paletteColor
 * reads whatever the application palette then is, so colours asked for after a switch follow it.
 */
#include "widgets/Theme.h"

#include <QApplication>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <initializer_list>
#include <utility>
#include <cmath>

namespace quorvel::theme {

QPalette windowPalette() { return QApplication::palette(); }

void adoptWindowPalette(QWidget* window) {
    // No palette of its own: a window that sets none follows the desktop's
    // whenever it changes. It paints its background, as a sheet must.
    window->setAutoFillBackground(true);
}

// Secondary at 45 % is first flattened onto the window colour to make it opaque. It is then shaded
// away from the window until the ratio reaches 3.2.
QColor controlTrack(const QPalette& palette) {
    const QColor window = palette.color(QPalette::Window);
    return shadedAgainst(over(colour(PaletteColor::secondary, palette, 0.45), window), window, 3.2);
}

QColor prominentFill(PaletteColor fill, const QPalette& palette) {
    // White text on it at 4.5:1 and more, as rendered; and the fill itself
    // stands out from the window as a control.
    QColor c = shadedAgainst(colour(fill, palette), QColor(255, 255, 255), 4.8);
    // The contrast was measured on RGB alone, which only holds for an opaque fill; a secondary
    // fill otherwise keeps its 0.6 alpha.
    c.setAlphaF(1.0);
    return c;
}

// A lightness below one half counts as dark, so a window of (45,45,45) is dark and one of
// (239,239,239) is light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QPalette darkPalette() {
    QPalette p;
    // Disabled text in all three text roles takes dim.
    const QColor window(45, 45, 45), text(238, 238, 238), base(30, 30, 30), button(53, 53, 53), dim(127, 127, 127);
    for (auto [role, colour] : std::initializer_list<std::pair<QPalette::ColorRole, QColor>>{
             {QPalette::Window, window},
             {QPalette::WindowText, text},
             {QPalette::Base, base},
             {QPalette::AlternateBase, button},
             {QPalette::ToolTipBase, window},
             {QPalette::ToolTipText, text},
             {QPalette::PlaceholderText, QColor(150, 150, 150)},
             {QPalette::Text, text},
             {QPalette::Button, button},
             {QPalette::ButtonText, text},
             {QPalette::BrightText, QColor(255, 105, 97)},
             {QPalette::Light, QColor(75, 75, 75)},
             {QPalette::Midlight, QColor(62, 62, 62)},
             {QPalette::Mid, QColor(40, 40, 40)},
             {QPalette::Dark, QColor(25, 25, 25)},
             {QPalette::Shadow, QColor(10, 10, 10)},
             {QPalette::Link, QColor(90, 165, 255)},
             {QPalette::LinkVisited, QColor(190, 140, 255)},
             {QPalette::Highlight, QColor(42, 110, 200)},
             {QPalette::HighlightedText, Qt::white}})
        p.setColor(role, colour);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    return p;
}

QPalette lightPalette() {
    // The light palette starts from the style's standard palette. It overrides the base roles only
    // when that palette is itself dark.
    QPalette p = QApplication::style()->standardPalette();
    if (isDark(p)) {
        p.setColor(QPalette::Window, QColor(239, 239, 239));
        p.setColor(QPalette::WindowText, Qt::black);
        p.setColor(QPalette::Base, Qt::white);
        p.setColor(QPalette::Text, Qt::black);
        p.setColor(QPalette::Button, QColor(239, 239, 239));
        p.setColor(QPalette::ButtonText, Qt::black);
    }
    return p;
}

void applyColorScheme(ColorSchemePreference preference, const QPalette& platform) {
    const bool wantsDark = preference == ColorSchemePreference::dark;
    const bool wantsLight = preference == ColorSchemePreference::light;
    // A built-in palette is installed only when the wish contradicts the platform. A preference
    // that matches the platform, or any other preference, installs a default-constructed QPalette.
    if (wantsDark && !isDark(platform))
        QApplication::setPalette(darkPalette());
    else if (wantsLight && isDark(platform))
        QApplication::setPalette(lightPalette());
    else
        QApplication::setPalette(QPalette());  // the platform's own, following it again
}

QColor colour(PaletteColor color, const QPalette& palette, double opacity) {
    // Each hue has one shade for dark backgrounds and another for light ones.
    const bool dark = isDark(palette);
    QColor c;
    switch (color) {
    case PaletteColor::primary: c = palette.color(QPalette::WindowText); break;
    case PaletteColor::secondary:
        c = palette.color(QPalette::WindowText);
        // The window's own secondary is a bluish grey, as its primary is white.
        if (dark && c.lightnessF() > 0.9) c = QColor(235, 235, 245);
        c.setAlphaF(0.6);
        break;
    case PaletteColor::accent: c = dark ? QColor(10, 132, 255) : QColor(0, 102, 214); break;
    case PaletteColor::green: c = dark ? QColor(48, 209, 88) : QColor(20, 108, 45); break;
    case PaletteColor::orange: c = dark ? QColor(255, 159, 10) : QColor(160, 80, 0); break;
    case PaletteColor::red: c = dark ? QColor(255, 69, 58) : QColor(200, 30, 30); break;
    case PaletteColor::yellow: c = dark ? QColor(255, 214, 10) : QColor(125, 95, 0); break;
    }
    // Opacity multiplies the alpha the colour already has, so secondary at 0.45 ends at 0.6 × 0.45
    // = 0.27.
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

double luminance(const QColor& c) {
    // Each channel is linearised before weighting; a channel of 0.5 becomes ((0.5 + 0.055) /
    // 1.055)^2.4 ≈ 0.214.
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // The ratio is always at least 1: white on black gives 1.05 / 0.05 = 21, and two equal colours
    // give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& c, const QColor& background) {
    const double a = c.alphaF();
    // The background's own alpha is ignored, and the result is always opaque.
    return QColor::fromRgbF(static_cast<float>(c.redF() * a + background.redF() * (1 - a)),
                            static_cast<float>(c.greenF() * a + background.greenF() * (1 - a)),
                            static_cast<float>(c.blueF() * a + background.blueF() * (1 - a)));
}

QColor shadedAgainst(QColor c, const QColor& other, double minimum) {
    // The direction is fixed once from the starting luminance; equal luminance lightens. At most
    // 64 steps of 4 % are taken, so a colour that cannot reach the minimum stops where the steps
    // end.
    const bool darken = luminance(c) < luminance(other);
    for (int i = 0; i < 64 && contrast(c, other) < minimum; ++i) c = darken ? c.darker(104) : c.lighter(104);
    return c;
}

QColor readable(const QColor& c, const QColor& background, double minimum) {
    // An alpha that already passes on the flattened colour is returned as it is.
    if (contrast(over(c, background), background) >= minimum) return c;
    QColor opaque = c;
    opaque.setAlphaF(1.0);
    // An opaque colour that still falls short is returned, because more opacity cannot help.
    if (contrast(opaque, background) < minimum) return opaque;  // the most it can give
    // The least opacity that reaches it, found by halving.
    double low = c.alphaF(), high = 1.0;
    for (int i = 0; i < 12; ++i) {
        const double mid = (low + high) / 2;
        QColor t = c;
        t.setAlphaF(mid);
        (contrast(over(t, background), background) >= minimum ? high : low) = mid;
    }
    QColor out = c;
    out.setAlphaF(high);
    return out;
}

} // namespace quorvel::theme

namespace quorvel {

// The colour is taken against the application palette, not a widget's own.
QColor paletteColor(PaletteColor color, double opacity) {
    return theme::colour(color, QApplication::palette(), opacity);
}

} // namespace quorvel
