/*
 * Builds a pane that stays fixed after construction: a title and intro, a divider, a mascot card
 * outlined in the accent colour with a check mark, and one row of animated previews. Each entry of
 * appearanceStatePreviews gets its own card. Colours are set in lambdas handed to styled, and
 * these read the palette each time they run. Every mascot view gets the same reduceMotion pointer.
 * The card mascot is kept in cardMascot_ and each preview mascot in previews_.
 */
#include "window/panes/AppearancePane.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "widgets/Kit.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "window/QuorvelAppShellView.h"

namespace quorvel {

using namespace kit;

AppearancePane::AppearancePane(const ReduceMotionSetting* reduceMotion, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("appearancePane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    QLabel* title = label(this, title2(), PaletteColor::primary);
    title->setText(QString::fromUtf8(kAppearanceTitle));
    header->addWidget(title);
    QLabel* intro = label(this, subheadline(), PaletteColor::secondary);
    intro->setText(QString::fromUtf8(kAppearanceIntro));
    intro->setWordWrap(true);
    header->addWidget(intro);
    layout->addLayout(header);

    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("divider"));
    line->setFixedHeight(1);
    // The lambda captures the widget pointer by value, so it stays usable after the constructor
    // returns. The divider is the secondary colour at a quarter opacity.
    styled(line, [=] {
        line->setStyleSheet(QStringLiteral("QFrame#divider { background: %1; }")
                                .arg(rgba(paletteColor(PaletteColor::secondary, 0.25))));
    });
    layout->addWidget(line);

    // The mascot card, outlined in the accent colour.
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("mascotCard"));
    styled(card, [=] {
        // The same accent colour at two strengths: 0.06 for the fill and 0.2 for the one-pixel
        // border.
        card->setStyleSheet(QStringLiteral("QFrame#mascotCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                                .arg(rgba(paletteColor(PaletteColor::accent, 0.06)),
                                     rgba(paletteColor(PaletteColor::accent, 0.2))));
    });
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(14, 14, 14, 14);
    h->setSpacing(12);
    auto* mascotFrame = new QFrame(card);
    mascotFrame->setObjectName(QStringLiteral("mascotFrame"));
    styled(mascotFrame, [=] {
        mascotFrame->setStyleSheet(QStringLiteral("QFrame#mascotFrame { background: %1; border-radius: 10px; }")
                                       .arg(rgba(paletteColor(PaletteColor::accent, 0.12))));
    });
    auto* mascotLayout = new QHBoxLayout(mascotFrame);
    mascotLayout->setContentsMargins(6, 6, 6, 6);
    // The card always shows the working state, unlike the previews, which follow their models.
    cardMascot_ = new PixelWorkerAnimationView(QuorvelVisualState::working, 40, nullptr, reduceMotion, mascotFrame);
    mascotLayout->addWidget(cardMascot_);
    h->addWidget(mascotFrame, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch(1);
    QLabel* cardTitle = label(card, headline(), PaletteColor::primary);
    cardTitle->setText(QString::fromUtf8(kMascotCardTitle));
    // The labels sit inside the tinted card, so their own background and border are cleared to let
    // the card show through.
    cardTitle->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    texts->addWidget(cardTitle);
    QLabel* cardSubtitle = label(card, caption(), PaletteColor::secondary);
    cardSubtitle->setObjectName(QStringLiteral("mascotCardSubtitle"));
    cardSubtitle->setText(QString::fromUtf8(kMascotCardSubtitle));
    cardSubtitle->setWordWrap(true);
    cardSubtitle->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    texts->addWidget(cardSubtitle);
    texts->addStretch(1);
    h->addLayout(texts, 1);
    auto* check = new QLabel(card);
    check->setObjectName(QStringLiteral("mascotCheck"));
    kit::setDecoration(check);
    check->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    styled(check, [=] {
        // The check pixmap is rebuilt inside the styled lambda, so it follows the current accent
        // colour rather than one fixed at construction.
        check->setPixmap(tintedSymbol("checkmark.circle.fill", 18, paletteColor(PaletteColor::accent)));
    });
    h->addWidget(check, 0, Qt::AlignVCenter);
    layout->addWidget(card);

    // Live previews, all five in one row.
    auto* previews = new QVBoxLayout;
    previews->setSpacing(10);
    QLabel* heading = label(this, headline(), PaletteColor::primary);
    heading->setText(QString::fromUtf8(kPreviewsHeading));
    previews->addWidget(heading);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    // Every preview goes in row 0, so the five previews fill columns 0 to 4.
    int column = 0;
    for (const StatePreviewModel& preview : appearanceStatePreviews()) {
        grid->addWidget(statePreviewCard(this, preview, reduceMotion), 0, column);
        // Equal stretch shares the width evenly. Together with the small minimum widths here and
        // on each card, this lets the row narrow with the window instead of forcing it wider.
        grid->setColumnStretch(column, 1);
        grid->setColumnMinimumWidth(column, 10);
        ++column;
    }
    previews->addLayout(grid);
    layout->addLayout(previews);
    // The trailing stretch keeps the content at the top when the pane is taller than it.
    layout->addStretch(1);
}

// Appends each mascot view to previews_, so calling this adds a member entry as well as returning
// the card.
QWidget* AppearancePane::statePreviewCard(QWidget* parent, const StatePreviewModel& preview,
                                          const ReduceMotionSetting* reduceMotion) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("statePreviewCard"));
    card->setMinimumWidth(10);
    styled(card, [=] {
        card->setStyleSheet(QStringLiteral("QFrame#statePreviewCard { background: %1; border-radius: 8px; }")
                                .arg(rgba(paletteColor(PaletteColor::secondary, 0.05))));
    });
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(8);
    auto* mascotBox = new QWidget(card);
    // A fixed-height box with the mascot centred keeps titles aligned across cards.
    mascotBox->setFixedHeight(48);
    auto* boxLayout = new QHBoxLayout(mascotBox);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* mascot = new PixelWorkerAnimationView(preview.state, 40, nullptr, reduceMotion, mascotBox);
    boxLayout->addWidget(mascot, 0, Qt::AlignCenter);
    previews_.push_back(mascot);
    v->addWidget(mascotBox);
    QLabel* title = label(card, pxFont(11, QFont::Bold), PaletteColor::primary);
    title->setObjectName(QStringLiteral("previewLabel"));
    title->setText(QString::fromStdString(preview.label));
    title->setAlignment(Qt::AlignHCenter);
    v->addWidget(title);
    QLabel* subtitle = label(card, pxFont(9), PaletteColor::secondary);
    subtitle->setObjectName(QStringLiteral("previewSubtitle"));
    subtitle->setText(QString::fromStdString(preview.subtitle));
    subtitle->setAlignment(Qt::AlignHCenter);
    // Wrapping lets subtitles such as "Thinking 2.2 FPS" fit when columns become narrow.
    subtitle->setWordWrap(true);
    v->addWidget(subtitle);
    return card;
}

} // namespace quorvel
