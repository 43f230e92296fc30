/*
 * Shared widget kit: pixel fonts and style-sheet colours, palette-following labels, capsules,
 * dividers, buttons, sliders and toggle switches, inked symbol pixmaps and agent icons, focus
 * rings, and accessibility interfaces. Colours always come from the window's palette.
 * followPalette attaches a PaletteFollower that watches the widget and an application-wide watch,
 * then re-runs a style closure on a later event-loop turn, once the window has taken the new
 * palette and the colours really changed. Focus rings are painted by an event filter after the
 * widget's own paint, only while FocusVisibility says the keyboard was used last.
 * installAccessibility registers a factory once; it picks interfaces from class names plus the
 * properties and child objects set by setExpandable, setDecoration and speakValue. whileShown
 * holds refreshes of hidden views until they are shown.
 */
#include "widgets/Kit.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QApplication>
#include <QSlider>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QToolTip>
#include <QWindow>
#include <cmath>
#include <mutex>

#include "widgets/AgentIconResolver.h"

namespace quorvel::kit {

// The pixel size is kept at 1 or more. Monospace asks for the generic "monospace" family and also
// sets the style hint, so a substitute can be picked when that family is missing.
QFont pxFont(int pixelSize, QFont::Weight weight, bool mono) {
    QFont f;
    if (mono) {
        f.setFamilies({QStringLiteral("monospace")});
        f.setStyleHint(QFont::Monospace);
    }
    f.setPixelSize(std::max(1, pixelSize));
    f.setWeight(weight);
    return f;
}

// Formats a colour for style sheets, with alpha as a 0–1 fraction to three places: (255,0,0,128)
// gives "rgba(255,0,0,0.502)".
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

// A null widget gets the application palette.
QPalette contextPalette(const QWidget* widget) {
    if (!widget) return QApplication::palette();
    // The window's palette: a style sheet on a frame in between may rewrite
    // the palettes below it, the window's own stays what the window is drawn in.
    return widget->window()->palette();
}

QColor colourIn(const QWidget* widget, PaletteColor color, double opacity) {
    return theme::colour(color, contextPalette(widget), opacity);
}

// ---------------------------------------------------------------------------

namespace {

// Contrast ratio aimed at for label text on its background, used by setTextColour and Capsule.
constexpr double kTextContrastAim = 7.0;

// What a widget's colours are computed from: the window's background and text.
std::pair<QRgb, QRgb> paletteKey(const QWidget* widget) {
    const QPalette p = contextPalette(widget);
    return {p.color(QPalette::Window).rgba(), p.color(QPalette::WindowText).rgba()};
}

// Tells when the application's palette changed (set by the application, or
// the platform theme's changed): a widget styled by a style sheet may never
// see a palette change of its own.
class ApplicationPaletteWatch : public QObject {
    Q_OBJECT
public:
    // Made on first use and kept for the process. Its filter is installed only if an application
    // object exists at that moment.
    static ApplicationPaletteWatch& instance() {
        static auto* watch = new ApplicationPaletteWatch;
        return *watch;
    }

signals:
    void changed();

protected:
    // Returns false so the event still reaches every other handler.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) emit changed();
        return false;
    }

private:
    ApplicationPaletteWatch() {
        if (qApp) qApp->installEventFilter(this);
    }
};

class PaletteFollower : public QObject {
public:
    // Parented to the widget, so it goes when the widget does. applied_ starts from the current
    // colours, so a follow that finds them unchanged does not call apply.
    PaletteFollower(QWidget* widget, std::function<void()> apply)
        : QObject(widget), widget_(widget), apply_(std::move(apply)), applied_(paletteKey(widget)) {
        widget->installEventFilter(this);
        connect(&ApplicationPaletteWatch::instance(), &ApplicationPaletteWatch::changed, this,
                [this] { schedule(); });
    }

protected:
    // Only the followed widget's own events schedule a follow; none is consumed.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::PaletteChange:
        case QEvent::ApplicationPaletteChange:
        case QEvent::ThemeChange:
        case QEvent::ParentChange:
        case QEvent::Show:
            if (watched == widget_) schedule();
            break;
        default: break;
        }
        return false;
    }

private:
    // Later, once every window has taken the new palette (Qt hands it on
    // through posted events); a style sheet set by `apply` changes the
    // palette again, and is let be.
    void schedule() {
        // Coalesces a burst of events into one queued follow.
        if (pending_) return;
        pending_ = true;
        // Queued with this as context, so the call is dropped if the follower is destroyed first.
        QMetaObject::invokeMethod(this, [this] { follow(); }, Qt::QueuedConnection);
    }

    void follow() {
        pending_ = false;
        // Told by the application before its windows took the new palette
        // (Qt hands it on later): once they have.
        const QColor window = widget_->window()->palette().color(QPalette::Window);
        // Waits at most 8 further turns. A window whose palette differs from the application's for
        // good is followed anyway after the eighth.
        if (window != QApplication::palette().color(QPalette::Window) && waits_ < 8) {
            ++waits_;
            schedule();
            return;
        }
        waits_ = 0;
        const auto now = paletteKey(widget_);
        // Unchanged colours stop here. This also ends the loop started by the PaletteChange that
        // apply's own style sheet sends.
        if (now == applied_) return;
        applied_ = now;
        apply_();
    }

    QWidget* widget_;
    std::function<void()> apply_;
    std::pair<QRgb, QRgb> applied_;
    bool pending_ = false;
    int waits_ = 0;
};

} // namespace

// Owned by the widget and not returned, so it lasts exactly as long as the widget.
void followPalette(QWidget* widget, std::function<void()> apply) { new PaletteFollower(widget, std::move(apply)); }

// Runs the style once now, then again on each colour change.
void styled(QWidget* widget, std::function<void()> style) {
    style();
    followPalette(widget, std::move(style));
}

// The colour is made readable against the window background. Returning before setPalette when
// nothing changed avoids a PaletteChange that would make a ToneLabel reapply.
void setTextColour(QWidget* label, const QColor& colour) {
    // Aimed above 4.5:1: small antialiased text never reaches its full colour on screen.
    const QColor shown = theme::readable(colour, contextPalette(label).color(QPalette::Window), kTextContrastAim);
    label->setForegroundRole(QPalette::WindowText);
    if (label->palette().color(QPalette::WindowText) == shown) return;
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, shown);
    label->setPalette(p);
}

// Plain text, so markup characters in the text are shown as written.
TextLabel::TextLabel(QWidget* parent, const QString& text) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setForegroundRole(QPalette::WindowText);
}

// Wrapped or multi-line text is never treated as cut; room is the contents width less margins and
// indent.
bool TextLabel::cut() const {
    if (wordWrap() || text().contains(QLatin1Char('\n'))) return false;
    const int room = contentsRect().width() - 2 * margin() - indent();
    return fontMetrics().horizontalAdvance(text()) > room;
}

// For "Settings" the minimum is the width of "Set…" plus margins, never more than QLabel's own
// minimum.
QSize TextLabel::minimumSizeHint() const {
    const QSize full = QLabel::minimumSizeHint();
    if (wordWrap()) return full;
    // A few letters and the ellipsis; the layout gives the whole text when it has room.
    const int few = fontMetrics().horizontalAdvance(text().left(3) + QStringLiteral("\u2026")) +
                    contentsMargins().left() + contentsMargins().right() + 2 * margin();
    return {std::min(full.width(), few), full.height()};
}

// When cut, it paints the frame and the elided text itself with the widget's palette and
// foreground role, so a colour set by setTextColour still applies.
void TextLabel::paintEvent(QPaintEvent* event) {
    if (!cut()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    drawFrame(&p);
    const QRect room = contentsRect().adjusted(margin() + indent(), margin(), -margin(), -margin());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&p, room, QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
}

// The full text shows as a tip only while it is truncated; otherwise any tip showing is hidden.
bool TextLabel::event(QEvent* event) {
    // Asked when shown, so the tip follows both the text and the width.
    if (event->type() == QEvent::ToolTip) {
        if (cut()) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QLabel::event(event);
}

// Applies the tone at once, then follows window and palette changes.
ToneLabel::ToneLabel(QWidget* parent, PaletteColor tone, double opacity)
    : TextLabel(parent), tone_(tone), opacity_(opacity) {
    applyTone();
    // Inside a widget styled by a style sheet it sees no palette change of its own.
    followPalette(this, [this] { applyTone(); });
}

void ToneLabel::setTone(PaletteColor tone, double opacity) {
    tone_ = tone;
    opacity_ = opacity;
    applyTone();
}

void ToneLabel::applyTone() {
    // setTextColour's setPalette sends a PaletteChange into changeEvent; the flag keeps that from
    // triggering another apply.
    applying_ = true;
    setTextColour(this, colourIn(this, tone_, opacity_));
    applying_ = false;
}

void ToneLabel::changeEvent(QEvent* event) {
    TextLabel::changeEvent(event);
    // Moved into another window or the theme changed: the colour follows.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) && !applying_) applyTone();
}

bool ToneLabel::event(QEvent* event) {
    // Built before it was placed in its window: the window is known once shown.
    if (event->type() == QEvent::Show) applyTone();
    return TextLabel::event(event);
}

// An empty text leaves the label's text untouched.
ToneLabel* label(QWidget* parent, const QFont& font, PaletteColor color, double opacity, const QString& text) {
    auto* l = new ToneLabel(parent, color, opacity);
    l->setFont(font);
    if (!text.isEmpty()) l->setText(text);
    return l;
}

// ---------------------------------------------------------------------------

Divider::Divider(QWidget* parent, double opacity) : QWidget(parent), opacity_(opacity) {
    setObjectName(QStringLiteral("divider"));
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Drawn in the secondary colour of the divider's own palette, at the opacity given.
void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::colour(PaletteColor::secondary, palette(), opacity_));
}

// The padding is applied as contents margins, so elision in TextLabel works inside it.
Capsule::Capsule(QWidget* parent, int padX, int padY) : TextLabel(parent) {
    setContentsMargins(padX, padY, padX, padY);
}

// The text colour depends on the fill, so it is recomputed whenever the fill changes.
void Capsule::setFill(const QColor& fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    applyText();
    update();
}

void Capsule::setTextColour(const QColor& colour) {
    wanted_ = colour;
    applyText();
}

void Capsule::applyText() {
    // Nothing happens until a text colour is wanted. The fill is first composited over the window,
    // then the wanted colour over that, then shaded to 7:1 against the result.
    if (!wanted_.isValid()) return;
    // Against the fill it is drawn on, not the window: a tinted fill takes
    // contrast from a text of the same hue.
    const QColor window = contextPalette(this).color(QPalette::Window);
    const QColor background = theme::over(fill_, window);
    const QColor shown = theme::shadedAgainst(theme::over(wanted_, background), background, kTextContrastAim);
    setForegroundRole(QPalette::WindowText);
    if (palette().color(QPalette::WindowText) == shown) return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, shown);
    setPalette(p);
}

void Capsule::paintEvent(QPaintEvent* event) {
    // A radius of half the height gives round ends. A fully transparent fill draws nothing, and
    // the text is painted afterwards, on top.
    if (fill_.alpha() > 0) {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill_);
        const QRectF r = QRectF(rect());
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    TextLabel::paintEvent(event);
}

// The text colour is set before the fill, and setFill recomputes it against the final fill
// whenever the fill changes.
Capsule* capsule(QWidget* parent, const QString& text, const QFont& font, const QColor& textColour,
                 const QColor& fill, int padX, int padY) {
    auto* c = new Capsule(parent, padX, padY);
    c->setFont(font);
    c->setText(text);
    c->setTextColour(textColour);
    c->setFill(fill);
    return c;
}

// The ring is inset 1 px so the 2 px pen stays within the rectangle, and its radius is capped at
// half the height. The inner line sits 1.5 px further in with a radius 1.5 smaller, never
// negative. For a 26 px tall rect and radius 6, the ring is 24 px tall with r 6 and the inner
// radius is 4.5.
void paintFocusRing(QPainter& painter, const QRectF& rect, const QPalette& palette, double radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // An accent ring with a line of the background inside it, so it shows on
    // an accent-filled button as well as on a bare one.
    const QRectF ring = rect.adjusted(1, 1, -1, -1);
    const double r = std::min(radius, ring.height() / 2);
    painter.setPen(QPen(palette.color(QPalette::Window), 1.0));
    painter.drawRoundedRect(ring.adjusted(1.5, 1.5, -1.5, -1.5), std::max(0.0, r - 1.5), std::max(0.0, r - 1.5));
    painter.setPen(QPen(focusRingColour(palette), 2.0));
    painter.drawRoundedRect(ring, r, r);
    painter.restore();
}

// The accent colour, shaded to at least 3:1 against the window.
QColor focusRingColour(const QPalette& palette) {
    return theme::shadedAgainst(theme::colour(PaletteColor::accent, palette), palette.color(QPalette::Window), 3.0);
}

namespace {

// Whether the keyboard was used last: a key press shows the ring, a press of
// the mouse (or a touch) hides it until the next key, wherever the focus
// then moves (a clicked button that hides passes it on without a ring).
class FocusVisibility : public QObject {
public:
    static FocusVisibility& instance() {
        static auto* self = new FocusVisibility;
        return *self;
    }
    // Starts false, so no ring shows until the first key.
    bool visible = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        // ShortcutOverride arrives before a key that may be taken as a shortcut, so that key use
        // counts too.
        case QEvent::ShortcutOverride: set(true); break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin: set(false); break;
        default: break;
        }
        // The base filter returns false, so every event continues to its target.
        return QObject::eventFilter(watched, event);
    }

private:
    FocusVisibility() {
        if (qApp) qApp->installEventFilter(this);
    }
    // Acts only on a change, and repaints the focused widget (and a scroll area's viewport) so its
    // ring appears or vanishes at once.
    void set(bool value) {
        if (visible == value) return;
        visible = value;
        if (QWidget* focus = QApplication::focusWidget()) {
            focus->update();
            if (auto* area = qobject_cast<QAbstractScrollArea*>(focus)) area->viewport()->update();
        }
    }
};

// Paints the ring after the widget painted itself, on the widget (or, for a
// scrolling view, around its viewport, in the margin kept for it).
class FocusRingPainter : public QObject {
public:
    // Owned by the widget. A scroll area's viewport is filtered as well, since that is where its
    // painting happens.
    FocusRingPainter(QWidget* widget, double radius) : QObject(widget), widget_(widget), radius_(radius) {
        widget->installEventFilter(this);
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) area->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Focus changes repaint, since whether the ring shows depends on focus.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            widget_->update();
            if (auto* area = qobject_cast<QAbstractScrollArea*>(widget_)) area->viewport()->update();
        }
        // The event resent below passes through this filter again; the flag lets that pass go
        // through to the widget.
        if (event->type() != QEvent::Paint || painting_) return false;
        auto* target = static_cast<QWidget*>(watched);
        painting_ = true;
        // Through every filter: a scrolling view paints its viewport from the scroll area's own.
        QCoreApplication::sendEvent(target, event);
        painting_ = false;
        auto* area = qobject_cast<QAbstractScrollArea*>(widget_);
        // The ring goes on the viewport of a scroll area, else on the widget. Returning true stops
        // the original paint event from being delivered a second time.
        if (target == (area ? area->viewport() : widget_) && showsFocusRing(widget_)) {
            QPainter painter(target);
            // The window's palette: a filled button's own has its fill as the
            // background, which would hide the line inside the ring.
            paintFocusRing(painter, QRectF(target->rect()), contextPalette(widget_), radius_);
        }
        return true;
    }

private:
    QWidget* widget_;
    double radius_;
    bool painting_ = false;
};

} // namespace

// Creating the watcher is enough: its constructor installs the filter.
void trackFocusVisibility() { FocusVisibility::instance(); }

bool focusVisible() { return FocusVisibility::instance().visible; }

// Sets the flag directly and repaints the focus widget even when the value is unchanged.
void setFocusVisible(bool visible) {
    FocusVisibility& v = FocusVisibility::instance();
    v.visible = visible;
    if (QWidget* focus = QApplication::focusWidget()) focus->update();
}

bool showsFocusRing(const QWidget* widget) { return widget->hasFocus() && focusVisible(); }

// A widget reachable only by click, or not at all, gets StrongFocus: ClickFocus becomes
// StrongFocus, while TabFocus and WheelFocus are kept.
void addFocusRing(QWidget* widget, double radius) {
    trackFocusVisibility();
    if (widget->focusPolicy() == Qt::NoFocus || !(widget->focusPolicy() & Qt::TabFocus))
        widget->setFocusPolicy(Qt::StrongFocus);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        // A plain edge instead of the style's frame (which shows focus its own way); the ring goes inside it.
        auto style = [area] {
            // The style's frame is replaced by a 1 px edge in the control-track colour, recomputed
            // whenever the palette changes.
            area->setStyleSheet(QStringLiteral("%1 { border: 1px solid %2; border-radius: 4px; outline: none; }")
                                    .arg(QLatin1String(area->metaObject()->className()),
                                         rgba(theme::controlTrack(contextPalette(area)))));
        };
        style();
        followPalette(area, style);
    }
    // Owned by the widget.
    new FocusRingPainter(widget, radius);
}

// White text on the prominent fill. When disabled, the fill drops to 40% alpha and the text to
// 150/255. The ring radius of 6 matches the border radius.
QPushButton* prominentButton(QWidget* parent, const QString& text, int pixelSize, PaletteColor fill) {
    auto* b = new QPushButton(text, parent);
    b->setFont(pxFont(pixelSize, QFont::DemiBold));
    b->setCursor(Qt::PointingHandCursor);
    auto style = [b, fill] {
        const QColor background = theme::prominentFill(fill, contextPalette(b));
        QColor disabled = background;
        disabled.setAlphaF(0.4);
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: white; background: %1; border: none; outline: none; border-radius: 6px;"
                           " padding: 5px 14px; } QPushButton:disabled { background: %2; color: %3; }")
                .arg(rgba(background), rgba(disabled), rgba(QColor(255, 255, 255, 150))));
    };
    style();
    followPalette(b, style);
    addFocusRing(b, 6);
    return b;
}

QPushButton* smallButton(QWidget* parent, const QString& text, const char* objectName, bool destructive, int pixelSize) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(objectName));
    b->setFont(pxFont(pixelSize));
    b->setCursor(Qt::PointingHandCursor);
    // The fill is secondary at 18% over the window, and the text is shaded to 5.2:1 against that
    // fill. A pressed button takes the edge colour as its background.
    auto style = [b, destructive] {
        const QPalette palette = contextPalette(b);
        const QColor window = palette.color(QPalette::Window);
        const QColor fill = theme::over(theme::colour(PaletteColor::secondary, palette, 0.18), window);
        // Aimed above 4.5:1: small antialiased text never reaches its full colour on screen.
        const QColor fg = theme::shadedAgainst(
            theme::over(theme::colour(destructive ? PaletteColor::red : PaletteColor::primary, palette), fill), fill, 5.2);
        // The outline stands out from the window as a control's edge does.
        const QColor edge = theme::controlTrack(palette);
        b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; outline: none; border-radius: 5px;"
                                        " padding: 3px 10px; }"
                                        "QPushButton:pressed { background: %3; }"
                                        "QPushButton:disabled { color: %4; }")
                             .arg(rgba(fg), rgba(fill), rgba(edge),
                                  rgba(theme::colour(PaletteColor::secondary, palette, 0.6))));
    };
    style();
    followPalette(b, style);
    addFocusRing(b, 5);
    return b;
}

// The 26 px height leaves room for the 12 px handle with its 2 px border and for the focus ring.
// The groove keeps 4 px margins at both ends.
void styleSlider(QSlider* slider) {
    slider->setMinimumHeight(26);
    auto style = [slider] {
        const QPalette palette = contextPalette(slider);
        const QColor window = palette.color(QPalette::Window);
        const QColor track = theme::controlTrack(palette);
        const QColor fill = theme::shadedAgainst(theme::colour(PaletteColor::accent, palette), window, 3.2);
        slider->setStyleSheet(
            QStringLiteral("QSlider { outline: none; }"
                           "QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; margin: 0 4px; }"
                           "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; margin: 0 0 0 4px; }"
                           "QSlider::add-page:horizontal { background: %1; border-radius: 2px; margin: 0 4px 0 0; }"
                           "QSlider::handle:horizontal { background: %2; border: 2px solid %3; width: 12px; height: 12px;"
                           " margin: -7px 0; border-radius: 8px; }")
                .arg(rgba(track), rgba(fill), rgba(window)));
    };
    style();
    followPalette(slider, style);
    addFocusRing(slider, 8);
}

// ---------------------------------------------------------------------------

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    // Makes sure the keyboard/mouse watcher exists, since paintEvent consults it.
    trackFocusVisibility();
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// A 42×26 size hint.
QSize ToggleSwitch::sizeHint() const { return {42, 26}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    // The track is inset 3 px for the ring. At 42×26 it is 36×20 with r 10, and the knob is 16
    // wide: x 21 when checked, 5 when not.
    const QRectF track = QRectF(rect()).adjusted(3, 3, -3, -3);
    const double r = track.height() / 2;
    if (showsFocusRing(this)) paintFocusRing(painter, QRectF(rect()), pal, height() / 2.0);
    painter.setPen(Qt::NoPen);
    // Both tracks stand out from the window at 3:1, and the white knob from them.
    const QColor window = pal.color(QPalette::Window);
    // On, the track is the accent shaded to 3:1; off, it is the control track. Disabled halves the
    // alpha of either.
    QColor fill = isChecked() ? theme::shadedAgainst(theme::prominentFill(PaletteColor::accent, pal), window, 3.0)
                              : theme::controlTrack(pal);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, r, r);
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// ---------------------------------------------------------------------------

namespace {

// Guards missingSet, which every symbol() miss adds to and missingSymbols copies.
std::mutex missingMutex;
std::set<std::string>& missingSet() {
    static std::set<std::string> names;
    return names;
}

// Uses the widget's ratio, else the application's, else 1.
qreal ratioOf(const QWidget* w) {
    if (w) return w->devicePixelRatioF();
    return qApp ? qApp->devicePixelRatio() : 1.0;
}

// A symbol is drawn in black with see-through cut-outs, like a template
// image: its darkness becomes the ink's coverage, so white parts vanish too.
QImage inked(const QImage& source, const QColor& ink) {
    // Each pixel takes the ink's colour. Its alpha is its own alpha times its darkness times the
    // ink's alpha: opaque black gives full ink, white gives none, and grey 128 with opaque ink
    // gives 127.
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            const double darkness = 1.0 - qGray(px) / 255.0;
            const int alpha = static_cast<int>(qAlpha(px) * darkness * ink.alphaF() + 0.5);
            line[x] = qRgba(ink.red(), ink.green(), ink.blue(), alpha);
        }
    }
    return image;
}

} // namespace

// A ratio of zero or less counts as 1. The symbol is rendered at ceil(size × ratio) device pixels
// (16 at 1.5 gives 24) and tagged with that ratio. A missing name is recorded and returns a null
// pixmap; misses are not cached, so each call tries again.
QPixmap symbol(const QString& name, int size, const QColor& colour, qreal devicePixelRatio) {
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Drawn once per name, size, colour and ratio: parsing the SVG again at
    // every repaint costs more than everything else a refresh does. Qt's
    // pixmap cache bounds it and goes with the application.
    const QString key = QStringLiteral("kit.symbol|") + name + QLatin1Char('|') + QString::number(size) +
                        QLatin1Char('|') + QString::number(colour.rgba(), 16) + QLatin1Char('|') + QString::number(dpr);
    if (QPixmap cached; QPixmapCache::find(key, &cached)) return cached;
    const QImage image = AgentIconResolver::symbolImage(name, static_cast<int>(std::ceil(size * dpr)));
    if (image.isNull()) {
        std::lock_guard lock(missingMutex);
        missingSet().insert(name.toStdString());
        return QPixmap();
    }
    QPixmap out = QPixmap::fromImage(inked(image, colour));
    out.setDevicePixelRatio(dpr);
    QPixmapCache::insert(key, out);
    return out;
}

QPixmap symbol(const QString& name, int size, const QColor& colour, const QWidget* shownIn) {
    return symbol(name, size, colour, ratioOf(shownIn));
}

// A copy taken under the lock.
std::set<std::string> missingSymbols() {
    std::lock_guard lock(missingMutex);
    return missingSet();
}

// Only images with a description, the bundled symbols, are inked; installed application icons keep
// their colours. The result is clipped to a rounded square in device pixels: size 20 at ratio 2
// gives a 40 px square with radius 8.
QPixmap agentIcon(const QImage& resolved, int size, int radius, const QColor& ink, qreal devicePixelRatio) {
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QImage image = resolved;
    if (!resolved.text(QString::fromLatin1(AgentIconResolver::kDescriptionKey)).isEmpty()) image = inked(resolved, ink);
    const int device = static_cast<int>(std::ceil(size * dpr));
    QPixmap out(device, device);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, device, device), radius * dpr, radius * dpr);
    painter.setClipPath(path);
    painter.drawImage(QRectF(0, 0, device, device), image);
    painter.end();
    out.setDevicePixelRatio(dpr);
    return out;
}

// Asks the resolver at device size, so each ratio gets its own cached image. The ink is the
// primary colour of the palette colourIn picks for shownIn.
QPixmap agentIcon(AgentType agent, int size, int radius, const QWidget* shownIn) {
    const qreal dpr = ratioOf(shownIn);
    const QImage image = AgentIconResolver::shared().resolveFamilyIcon(agent, std::ceil(size * dpr));
    return agentIcon(image, size, radius, colourIn(shownIn, PaletteColor::primary), dpr);
}

// ---------------------------------------------------------------------------

SymbolView::SymbolView(QString name, double size, QWidget* parent) : QWidget(parent), name_(std::move(name)), size_(size) {
    // The colour is taken once here; setColour replaces it.
    colour_ = colourIn(this, PaletteColor::primary);
    setFixedSize(sizeHint());
    // A decoration unless given a name of what it means.
    installAccessibility();
}

void SymbolView::setSymbol(const QString& name) {
    if (name_ == name) return;
    name_ = name;
    update();
}

void SymbolView::setColour(const QColor& colour) {
    if (colour_ == colour) return;
    colour_ = colour;
    update();
}

QSize SymbolView::sizeHint() const {
    // The box is 1.2 times the symbol size, at least 4: 16 gives 19.
    const int s = std::max(4, qRound(size_ * 1.2));
    return {s, s};
}

void SymbolView::paintEvent(QPaintEvent*) {
    // Drawn at the widget's width, so the pixmap fills the fixed square.
    const QPixmap pm = symbol(name_, width(), colour_, this);
    if (pm.isNull()) return;
    QPainter p(this);
    p.drawPixmap(QPointF(0, 0), pm);
}

Panel::Panel(QWidget* parent, double radius) : QWidget(parent), radius_(radius) {}

void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset lands a 1 px stroke on whole pixels. A stroke with zero alpha draws no
    // outline.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(stroke.alpha() > 0 ? QPen(stroke, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin) : QPen(Qt::NoPen));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius_, radius_);
}

Dot::Dot(QWidget* parent, QColor colour, int size) : QWidget(parent), colour_(colour) { setFixedSize(size, size); }

void Dot::setColour(const QColor& colour) {
    if (colour_ == colour) return;
    colour_ = colour;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(rect()));
}

// The Ignored horizontal policy lets a layout shrink it to 1 px, where TextLabel elides the text.
ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : TextLabel(parent, text) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setMinimumWidth(1);
}

namespace {

// The application with every top-level window, popups included (Qt leaves them out).
class ApplicationAccessible : public QAccessibleObject {
public:
    // The root: it has no parent, and its children are the top-level windows.
    explicit ApplicationAccessible(QObject* app) : QAccessibleObject(app) {}
    QAccessibleInterface* parent() const override { return nullptr; }
    // The window list is rebuilt on every query, so it follows windows opening and closing.
    int childCount() const override { return static_cast<int>(windows().size()); }
    QAccessibleInterface* child(int index) const override {
        const QObjectList all = windows();
        return index >= 0 && index < all.size() ? QAccessible::queryAccessibleInterface(all.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? static_cast<int>(windows().indexOf(child->object())) : -1;
    }
    // The focused window's accessible root, or null when no window has focus.
    QAccessibleInterface* focusChild() const override {
        QWindow* focus = QGuiApplication::focusWindow();
        return focus ? focus->accessibleRoot() : nullptr;
    }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? QGuiApplication::applicationDisplayName() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Application; }
    QAccessible::State state() const override { return {}; }

private:
    // Skips desktop and tooltip windows and any window whose accessible root has no object.
    static QObjectList windows() {
        QObjectList out;
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->type() == Qt::Desktop || w->type() == Qt::ToolTip) continue;
            if (QAccessibleInterface* root = w->accessibleRoot(); root && root->object()) out.append(root->object());
        }
        return out;
    }
};

// A direct child object holding the formatter. Its presence is what the factory checks for, and it
// goes with the slider.
class SliderSpeech : public QObject {
public:
    SliderSpeech(QSlider* slider, std::function<QString(int)> shown) : QObject(slider), shown(std::move(shown)) {}
    std::function<QString(int)> shown;
};

// A slider that tells the value shown for its position.
class SpokenSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit SpokenSliderAccessible(QSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    // The spoken value is the formatted string for the current position.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return shownAt(slider()->value());
        return QAccessibleWidget::text(t);
    }
    // Numeric values are parsed from the formatted text, so assistive tools see the shown numbers
    // rather than positions.
    QVariant currentValue() const override { return number(slider()->value()); }
    QVariant minimumValue() const override { return number(slider()->minimum()); }
    QVariant maximumValue() const override { return number(slider()->maximum()); }
    QVariant minimumStepSize() const override { return QVariant(); }
    // Scans every position and keeps the current one on ties. With positions 0–2 shown as "0.5",
    // "1" and "2", a request for 1.4 selects position 1.
    void setCurrentValue(const QVariant& value) override {
        // The position whose shown number is nearest.
        const double wanted = value.toDouble();
        int best = slider()->value();
        for (int p = slider()->minimum(); p <= slider()->maximum(); ++p)
            if (std::abs(number(p) - wanted) < std::abs(number(best) - wanted)) best = p;
        slider()->setValue(best);
    }

private:
    QSlider* slider() const { return static_cast<QSlider*>(object()); }
    QString shownAt(int position) const {
        // Only a direct child counts; without one, the raw position is spoken.
        auto* speech = slider()->findChild<SliderSpeech*>(QString(), Qt::FindDirectChildrenOnly);
        return speech ? speech->shown(position) : QString::number(position);
    }
    // Reads the leading number: "1.5 h" gives 1.5, "-3 dB" gives -3, and text with no leading
    // digits, such as "Off", gives 0.
    double number(int position) const {
        const QString text = shownAt(position);
        int end = 0;
        while (end < text.size() && (text.at(end).isDigit() || text.at(end) == QLatin1Char('.') ||
                                     (end == 0 && text.at(end) == QLatin1Char('-'))))
            ++end;
        return text.left(end).toDouble();
    }
};

// Its presence marks a button as a disclosure; its value is whether the part is open.
constexpr const char* kExpandedProperty = "quorvelExpanded";

} // namespace

// "Save && &Quit" gives "Save & Quit"; a trailing lone '&' is dropped.
QString withoutMnemonic(const QString& text) {
    // "&&" is a written ampersand; a single "&" marks the shortcut letter.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&')) {
            out.append(text.at(i));
        } else if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
            out.append(QLatin1Char('&'));
            ++i;
        }
    }
    return out;
}

namespace {

// A button that opens and closes a part of its view: pressed like a button,
// and telling whether that part is open.
class DisclosureAccessible : public QAccessibleWidget {
public:
    explicit DisclosureAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
    // Without an explicit accessible name, the button text is used with its mnemonic marks
    // removed.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return withoutMnemonic(static_cast<QAbstractButton*>(widget())->text());
        return QAccessibleWidget::text(t);
    }
    // Checkable and checked are cleared, so a checkable button reads as a disclosure rather than a
    // toggle.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = widget()->property(kExpandedProperty).toBool();
        s.checkable = false;
        s.checked = false;
        return s;
    }
    // Press is listed first, ahead of the widget's own actions.
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        if (name == pressAction())
            static_cast<QAbstractButton*>(widget())->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

// A dialog, said to be modal while it blocks its window.
class DialogAccessible : public QAccessibleWidget {
public:
    explicit DialogAccessible(QWidget* dialog) : QAccessibleWidget(dialog, QAccessible::Dialog) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.modal = widget()->windowModality() != Qt::NonModal;
        return s;
    }
};

// A picture that only decorates (its meaning is in the text beside it): left
// out of what a screen reader reads.
class DecorationAccessible : public QAccessibleWidget {
public:
    explicit DecorationAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
    // Empty for every kind of text, so nothing of it is read.
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // Hidden from readers, not focusable, and without children.
        s.invisible = true;
        s.focusable = false;
        return s;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

// Returning null leaves the object to Qt's own interfaces. Buttons become disclosures only once
// setExpandable has marked them. SymbolView is a decoration only while it has no accessible name,
// a QLabel only when setDecoration marked it, dialogs and plain widgets only when they are
// windows, and sliders only with a SliderSpeech child.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    // The application object itself gets the root interface that lists popups as well.
    if (object == qApp && className == QLatin1String("QApplication")) return new ApplicationAccessible(object);
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("QAbstractButton") || className == QLatin1String("QToolButton") ||
        className == QLatin1String("QPushButton")) {
        if (widget->property(kExpandedProperty).isValid())
            return new DisclosureAccessible(static_cast<QAbstractButton*>(widget));
        return nullptr;
    }
    if (className == QLatin1String("quorvel::kit::SymbolView") && widget->accessibleName().isEmpty())
        return new DecorationAccessible(widget);
    if (className == QLatin1String("QLabel") && widget->property("quorvelDecoration").toBool())
        return new DecorationAccessible(widget);
    if (className == QLatin1String("QDialog") && widget->isWindow()) return new DialogAccessible(widget);
    if (className == QLatin1String("QWidget") && widget->isWindow())
        return new QAccessibleWidget(widget, QAccessible::Window);
    if (className == QLatin1String("QSlider") &&
        widget->findChild<SliderSpeech*>(QString(), Qt::FindDirectChildrenOnly))
        return new SpokenSliderAccessible(static_cast<QSlider*>(widget));
    return nullptr;
}

class ShownGate : public QObject {
public:
    ShownGate(QWidget* view, std::function<void()> refresh) : QObject(view), view_(view), refresh_(std::move(refresh)) {
        view->installEventFilter(this);
    }
    // A refresh runs only while the view is visible and its window is not minimised; otherwise it
    // is marked stale.
    void request() {
        // A window not shown yet (the popover until its first click) is as
        // hidden as a closed one: it catches up when it is shown.
        // So is a pane of a window that shows another one.
        if (!view_->isVisible() || view_->window()->isMinimized()) {
            stale_ = true;
            return;
        }
        stale_ = false;
        refresh_();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The first show after a skipped refresh catches up once.
        if (watched == view_ && event->type() == QEvent::Show && stale_) {
            stale_ = false;
            refresh_();
        }
        return false;
    }

private:
    QWidget* view_;
    std::function<void()> refresh_;
    bool stale_ = false;
};

} // namespace

// Only a flip of a value already set, while accessibility is active, sends a state change; the
// first call sends none.
void setExpandable(QAbstractButton* button, bool expanded) {
    installAccessibility();
    const QVariant was = button->property(kExpandedProperty);
    button->setProperty(kExpandedProperty, expanded);
    if (!was.isValid()) {
        // An interface made before the button became a disclosure is made anew.
        if (QAccessibleInterface* old = QAccessible::queryAccessibleInterface(button);
            old && !dynamic_cast<DisclosureAccessible*>(old))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(old));
    }
    if (was.isValid() && was.toBool() != expanded && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.expanded = true;
        QAccessibleStateChangeEvent event(button, changed);
        QAccessible::updateAccessibility(&event);
    }
}

// The factory reads this property only for widgets asked about as QLabel.
void setDecoration(QWidget* picture) {
    installAccessibility();
    picture->setProperty("quorvelDecoration", true);
}

// Registers the factory once, however many helpers call this.
void installAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(accessibleFactory); });
}

// The factory looks for the SliderSpeech child when the slider's interface is made, so this needs
// to be called before that happens.
void speakValue(QSlider* slider, std::function<QString(int position)> shown) {
    installAccessibility();
    new SliderSpeech(slider, std::move(shown));
}

// The returned function holds a guarded pointer: once the view, and with it the gate, is deleted,
// calling it does nothing.
std::function<void()> whileShown(QWidget* view, std::function<void()> refresh) {
    QPointer<ShownGate> gate = new ShownGate(view, std::move(refresh));
    return [gate] {
        if (gate) gate->request();
    };
}

BusyIndicator::BusyIndicator(QWidget* parent, int size) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("Busy"));
}

// Ticks every 80 ms only while shown; 12 steps make a turn of about 0.96 s.
void BusyIndicator::showEvent(QShowEvent*) {
    if (!timer_) timer_ = startTimer(80);
}

void BusyIndicator::hideEvent(QHideEvent*) {
    if (timer_) killTimer(timer_), timer_ = 0;
}

void BusyIndicator::timerEvent(QTimerEvent*) {
    step_ = (step_ + 1) % 12;
    update();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Twelve spokes at 30° apart, from 0.45r to 0.9r, with a pen of r/5 and at least 1.5. Spoke
    // step−1 is fully inked and spoke step is faintest, at 0.15 of the ink's alpha.
    p.translate(width() / 2.0, height() / 2.0);
    const double r = std::min(width(), height()) / 2.0;
    const QColor ink = palette().color(QPalette::WindowText);
    for (int i = 0; i < 12; ++i) {
        QColor c = ink;
        c.setAlphaF(ink.alphaF() * (0.15 + 0.85 * ((i + 12 - step_) % 12) / 11.0));
        p.setPen(QPen(c, std::max(1.5, r / 5), Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(i * 30.0);
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.restore();
    }
}

} // namespace quorvel::kit

#include "Kit.moc"
