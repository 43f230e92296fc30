#pragma once
// The one colour source of the application. Every named colour is derived
// from a palette, and every window (the popover, the main window and what it
// opens: sheets, dialogs, the settings window) follows the desktop's palette,
// light or dark. Views ask for a colour against the palette of the widget
// they draw in.
#include <QColor>
#include <QPalette>

#include "Platform/ColorScheme.h"
#include "widgets/PaletteColor.h"

class QWidget;

namespace quorvel {

// A named colour against the desktop's palette (the application's).
QColor paletteColor(PaletteColor color, double opacity = 1.0);

} // namespace quorvel

namespace quorvel::theme {

// The palette of every window: the desktop's (the application's).
QPalette windowPalette();
// Makes a window (the main window, a sheet, a dialog) paint its background in
// the desktop's palette, following it when it changes.
void adoptWindowPalette(QWidget* window);

bool isDark(const QPalette& palette);

// The palettes the application takes when the desktop's colour scheme asks
// for dark or light windows and the platform's palette is the other one
// (Qt here does not follow the settings portal's scheme by itself).
QPalette darkPalette();
QPalette lightPalette();
// Sets the application's palette for a colour scheme preference, given the
// platform's own palette: the platform's unless the preference wants the
// other brightness. Every window follows (Qt sends each a palette change).
void applyColorScheme(ColorSchemePreference preference, const QPalette& platform);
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
// The opaque track of a control (a slider's groove, a switch that is off),
// standing out from the palette's window at 3:1 and more.
QColor controlTrack(const QPalette& palette);
// The opaque fill of a prominent button in `fill` (accent, red), carrying
// white text at 4.5:1 and more on every palette.
QColor prominentFill(PaletteColor fill, const QPalette& palette);

} // namespace quorvel::theme
