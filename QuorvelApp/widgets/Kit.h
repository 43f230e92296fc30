#pragma once
// The small widget kit every view is built from: fonts in pixels, labels in a
// named colour of the palette they are drawn in, divider, capsule, small
// button, switch with a focus ring, bundled symbols and agent icons rendered
// at the screen's pixel ratio. Colours come from theme:: only.
#include <QAbstractButton>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <set>
#include <string>

#include "Agents/AgentModel.h"
#include "widgets/Theme.h"

class QPainter;
class QPushButton;
class QSlider;

namespace quorvel::kit {

QFont pxFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool mono = false);
// Text styles at the sizes the window uses.
inline QFont title2() { return pxFont(20, QFont::Bold); }
inline QFont headline() { return pxFont(13, QFont::Bold); }
inline QFont subheadline() { return pxFont(12); }
inline QFont caption() { return pxFont(11); }

// "rgba(r,g,b,a)" for style sheets.
QString rgba(const QColor& c);

// The palette a widget is drawn in (its own once it is in a window).
QPalette contextPalette(const QWidget* widget);
QColor colourIn(const QWidget* widget, PaletteColor color, double opacity = 1.0);

// Runs `apply` whenever the palette `widget` is drawn in turns to other
// colours (the desktop switched between light and dark while it is shown):
// for what a widget computed from the palette once, a style sheet or colours
// of its own. Runs once the change has settled, once per change.
void followPalette(QWidget* widget, std::function<void()> apply);
// Runs `style` now and then as followPalette does: how a view gives a widget
// its computed colours (a style sheet, a fill, a tinted picture) so that a
// switch between light and dark restyles it where it is, keeping what the
// user opened, scrolled and typed. `style` may touch only `widget` and what
// lives as long as it.
void styled(QWidget* widget, std::function<void()> style);

// Text drawn in `colour`, raised in opacity where needed to stay readable on
// the background of the window it is in (aimed at 7:1, so that small
// antialiased text still measures 4.5:1 on screen). Drawn in that colour
// wherever the label sits, also inside a button (whose text role it would
// otherwise take).
void setTextColour(QWidget* label, const QColor& colour);

// A plain-text label of the kit: its own colour inside buttons too, and one
// line that does not fit is cut with an ellipsis (the whole text stays its
// accessible name and becomes its tool tip).
class TextLabel : public QLabel {
public:
    explicit TextLabel(QWidget* parent = nullptr, const QString& text = QString());
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool cut() const;
};

// A plain-text label in a named colour; follows palette changes of where it sits.
class ToneLabel : public TextLabel {
public:
    ToneLabel(QWidget* parent, PaletteColor tone, double opacity = 1.0);
    void setTone(PaletteColor tone, double opacity = 1.0);
    PaletteColor tone() const { return tone_; }

protected:
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void applyTone();
    PaletteColor tone_;
    double opacity_;
    bool applying_ = false;
};

ToneLabel* label(QWidget* parent, const QFont& font, PaletteColor color, double opacity = 1.0,
                 const QString& text = QString());

// A hairline separator in the text colour at a low opacity.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent, double opacity = 0.25);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double opacity_;
};

// A label on a filled capsule.
class Capsule : public TextLabel {
public:
    Capsule(QWidget* parent, int padX, int padY);
    void setFill(const QColor& fill);
    void setTextColour(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyText();
    QColor fill_ = Qt::transparent;
    QColor wanted_;
};
Capsule* capsule(QWidget* parent, const QString& text, const QFont& font, const QColor& textColour,
                 const QColor& fill, int padX, int padY);

// The one focus ring of the kit: an accent outline around `rect`, at 3:1 and
// more against the window, with a line of the window inside it.
void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, double radius);
QColor focusRingColour(const QPalette& palette);
// Whether a focused control shows its ring: only once the keyboard was used,
// never after a press of the mouse (until the next key), as desktops do.
// Tracking starts with the first control of the kit.
void trackFocusVisibility();
bool focusVisible();
void setFocusVisible(bool visible);
bool showsFocusRing(const QWidget* widget);
// Draws the ring on a widget that does not draw one itself (a flat or
// style-sheet button, a slider, a scrolling text view) over what it painted,
// while it has the focus and the keyboard is in use. Makes it a Tab stop.
void addFocusRing(QWidget* widget, double radius = 6.0);

// The prominent push button, filled with the accent (red for a destructive
// one), white text on it at 4.5:1 and more.
QPushButton* prominentButton(QWidget* parent, const QString& text, int pixelSize = 13,
                             PaletteColor fill = PaletteColor::accent);

// A compact push button with a tinted background and an edge; red text when destructive.
QPushButton* smallButton(QWidget* parent, const QString& text, const char* objectName, bool destructive = false,
                         int pixelSize = 11);

// A slider in the kit's colours (track and handle at 3:1 and more against the
// window) with the kit's focus ring.
void styleSlider(QSlider* slider);

// A switch-style toggle: reachable with Tab, flipped with Space, a focus ring while focused.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A bundled symbol in one colour at logical size × size, drawn at the pixel
// ratio; a null pixmap when there is no such symbol (it is then recorded).
QPixmap symbol(const QString& name, int size, const QColor& colour, qreal devicePixelRatio);
QPixmap symbol(const QString& name, int size, const QColor& colour, const QWidget* shownIn);
// Every symbol name asked for that has no bundled image.
std::set<std::string> missingSymbols();

// An agent's icon in a rounded square at the pixel ratio of where it is shown:
// an application icon as it is, a bundled symbol in the text colour of the palette.
QPixmap agentIcon(AgentType agent, int size, int radius, const QWidget* shownIn);
QPixmap agentIcon(const QImage& resolved, int size, int radius, const QColor& ink, qreal devicePixelRatio);

// A bundled symbol as a widget, recoloured in place; a decoration for
// assistive technologies unless given an accessible name.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(QString name, double size, QWidget* parent = nullptr);
    void setSymbol(const QString& name);
    void setColour(const QColor& colour);
    QString symbolName() const { return name_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString name_;
    double size_;
    QColor colour_;
};

// A rounded panel with a fill and an optional outline.
class Panel : public QWidget {
public:
    Panel(QWidget* parent, double radius);
    QColor fill = Qt::transparent;
    QColor stroke = Qt::transparent;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double radius_;
};

// A small filled circle.
class Dot : public QWidget {
public:
    Dot(QWidget* parent, QColor colour, int size = 5);
    void setColour(const QColor& colour);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor colour_;
};

// One line of text, cut with an ellipsis when it does not fit, and free to
// shrink to nothing in its layout.
class ElidedLabel : public TextLabel {
public:
    ElidedLabel(const QString& text, QWidget* parent);
    QString fullText() const { return text(); }
};

// What assistive technologies are told beyond the widgets' own: a plain
// top-level window is a window (not a filler), the application lists its
// popups (the tray popover) among its windows, and sliders set up with
// speakValue tell the value shown. Installed once; calling again does nothing.
void installAccessibility();
// A button's text as said aloud: "&&" is an ampersand, a single "&" only
// marks the shortcut letter ("Diagnostics && IPC" is "Diagnostics & IPC").
QString withoutMnemonic(const QString& text);
// A button that shows or hides part of its view (a row's details, a
// disclosure): told as expandable, and whether it is expanded now.
void setExpandable(QAbstractButton* button, bool expanded);
// A picture (a label with a pixmap) that only decorates: hidden from screen
// readers. A SymbolView is one unless it is given an accessible name.
void setDecoration(QWidget* picture);
// The slider's value is told as shown for a position ("15%"), not as its step
// index; its number is the one the text begins with. Called right after the
// slider is made, before anything announces it (a name, a range).
void speakValue(QSlider* slider, std::function<QString(int position)> shown);

// Wraps a view's refresh for its subscriptions: it runs at once while the
// view is on screen; while it is not (its window closed or minimised, or
// another pane shown in its place) it runs once, when the view is shown
// again. Nothing works for a hidden view.
std::function<void()> whileShown(QWidget* view, std::function<void()> refresh);

// A small spinning busy indicator.
class BusyIndicator : public QWidget {
public:
    explicit BusyIndicator(QWidget* parent, int size = 14);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    int size_;
    int step_ = 0;
    int timer_ = 0;
};

} // namespace quorvel::kit

namespace quorvel {
using kit::SymbolView;
using kit::ToggleSwitch;
} // namespace quorvel
