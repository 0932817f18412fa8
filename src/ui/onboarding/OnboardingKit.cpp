/*
 * Builds the widgets the onboarding pages share and, in AskStep, stacks them into one column whose
 * button runs the callback it was given. The painted pieces look their colours up through
 * onboardingColor at each paint, while the labels and the link button take theirs once, when they
 * are made. A widget made here belongs to the parent passed in.
 */
#include "ui/onboarding/OnboardingKit.h"

#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/OnboardingPages.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

// The icon on its pale circle.
class IconDisc : public QWidget {
public:
    IconDisc(VelmoraIconKind kind, QWidget* parent)
        : QWidget(parent)
        , m_kind(kind) {
        setFixedSize(76, 76);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(onboardingColor(OnboardingColor::paleTint));
        painter.drawEllipse(rect());
        // The large icon, scaled by 1.25 about the centre.
        const double side = VelmoraIcons::size(VelmoraIconTier::l);
        // With the origin moved to the centre before scaling, the icon grows evenly around it: its
        // corner lands side × 0.625 up and left of the middle.
        painter.translate(width() / 2.0, height() / 2.0);
        painter.scale(1.25, 1.25);
        VelmoraIcons::paint(painter, m_kind, VelmoraIconTier::l, QPointF(-side / 2, -side / 2),
                            onboardingColor(OnboardingColor::iconAccent));
    }

private:
    VelmoraIconKind m_kind;
};

} // namespace

Dots::Dots(int at, QWidget* parent)
    : QWidget(parent)
    , m_at(at) {
    setFixedSize(sizeHint());
}

QSize Dots::sizeHint() const {
    // One long capsule of 18, three short ones of 6 and three gaps of 6 make 54. paintEvent steps
    // by the same numbers, so the two must change together.
    return {18 + 3 * 6 + 3 * 6, 6};
}

void Dots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    double x = 0;
    for (int i = 0; i < 4; ++i) {
        // With m_at 1 the capsules start at 0, 12, 36 and 48, and the last ends at 54, the full
        // width. An index outside 0 to 3 lengthens none of them.
        const double w = i == m_at ? 18 : 6;
        painter.setBrush(i == m_at ? onboardingColor(OnboardingColor::brandYellow)
                                   : onboardingColor(OnboardingColor::line));
        painter.drawRoundedRect(QRectF(x, 0, w, 6), 3, 3);
        x += w + 6;
    }
}

YellowButton::YellowButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent) {
    ButtonKeys::pressOnReturn(this);
    // A screen reader's press clicks at once, as for every button of the kit.
    KitAccessible::setRole(this, QAccessible::Button);
    setText(title);
    setFont(Fonts::system(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

QSize YellowButton::sizeHint() const {
    // The 120 is a preferred width that the Expanding policy lets a layout stretch; the height is
    // one line of text with 10 above and below.
    return {120, fontMetrics().height() + 20};
}

// Changes the look alone: a dimmed button still takes clicks unless the caller disables it too.
void YellowButton::setDimmed(bool dimmed) {
    m_dimmed = dimmed;
    update();
}

void YellowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The two factors multiply: a dimmed button held down is drawn at 0.8 × 0.5 = 0.4.
    double opacity = isDown() ? 0.8 : 1.0;
    if (m_dimmed) {
        opacity *= 0.5;
    }
    painter.setOpacity(opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(onboardingColor(OnboardingColor::brandYellow));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    painter.setPen(onboardingColor(OnboardingColor::brandNavy));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
    FocusRing::paint(painter, this, QRectF(rect()), 10);
}

AskStep::AskStep(int dot, VelmoraIconKind icon, const QString& title, const QString& button,
                 std::function<void()> action, QWidget* extra, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new Dots(dot, this), 0, Qt::AlignHCenter);
    layout->addStretch(1);
    layout->addWidget(new IconDisc(icon, this), 0, Qt::AlignHCenter);
    m_title = onboardingTitle(title, this);
    layout->addWidget(m_title);
    // The extra content sits between the two equal stretches, so it is centred together with the
    // icon and title. The step takes ownership of it here; null leaves the slot out.
    if (extra) {
        extra->setParent(this);
        layout->addWidget(extra);
    }
    layout->addStretch(1);
    m_button = new YellowButton(button, this);
    connect(m_button, &QAbstractButton::clicked, this, [action = std::move(action)] {
        // Calling an empty std::function throws, so a step made without an action gets a button
        // that does nothing.
        if (action) {
            action();
        }
    });
    layout->addWidget(m_button);
}

QLabel* onboardingTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // makeOnboardingPage looks the title up by this name to name the page for a screen reader.
    label->setObjectName(QLatin1StringView(onboardingTitleName));
    KitAccessible::setRole(label, QAccessible::Heading);
    label->setFont(Fonts::system(18, QFont::Bold));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, onboardingColor(OnboardingColor::title));
    label->setPalette(palette);
    return label;
}

QLabel* onboardingText(const QString& text, double size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Fonts::system(size));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, onboardingColor(OnboardingColor::muted));
    label->setPalette(palette);
    return label;
}

QAbstractButton* onboardingLinkButton(const QString& title, QWidget* parent) {
    auto* button = new TextButton(title, parent);
    button->setFont(Fonts::system(12));
    button->setColor(onboardingColor(OnboardingColor::muted));
    return button;
}
