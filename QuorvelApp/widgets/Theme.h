#pragma once
// The one colour source of the application. Every named colour is derived
// from a palette: the popover follows the desktop's palette, the main window
// and everything it opens (sheets, dialogs, the settings window) always use
// the dark window palette. Views ask for a colour against the palette of the
// widget they draw in, so a theme change reaches them all.
#include <QColor>
#include <QPalette>

#include "widgets/PaletteColor.h"

class QWidget;

namespace quorvel {

// A named colour against the window palette (the main window, its sheets and dialogs).
QColor paletteColor(PaletteColor color, double opacity = 1.0);

} // namespace quorvel

namespace quorvel::theme {

// The dark palette of the main window, its sheets and dialogs.
const QPalette& windowPalette();
// Gives a window opened by the main window (a sheet, a dialog) the window's palette.
void adoptWindowPalette(QWidget* window);

bool isDark(const QPalette& palette);
// A named colour against a palette: primary is the palette's text, secondary
// the text at 60 %, the hues a shade chosen for a light or a dark background.
QColor colour(PaletteColor color, const QPalette& palette, double opacity = 1.0);

// Relative luminance and contrast ratio (1…21) of two opaque colours.
double luminance(const QColor& c);
double contrast(const QColor& a, const QColor& b);
// Text colour c made opaque enough (never less than it is) to reach `minimum`
// contrast on the background; unchanged when it already does, fully opaque
// when even that falls short.
QColor readable(const QColor& c, const QColor& background, double minimum = 4.5);
// Opaque c made darker or lighter in steps (away from `other`, its hue kept)
// until it stands at `minimum` contrast to `other`: a fill under white text,
// a coloured text on a button.
QColor shadedAgainst(QColor c, const QColor& other, double minimum = 4.5);
// c drawn over an opaque background.
QColor over(const QColor& c, const QColor& background);

} // namespace quorvel::theme
