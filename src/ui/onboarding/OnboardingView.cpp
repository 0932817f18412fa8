#include "ui/onboarding/OnboardingView.h"

#include "base/Clock.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/FocusTrap.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/KitAccessible.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingPages.h"

#include <QAction>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

using namespace Qt::Literals::StringLiterals;

// The emblem and the product name, large in the centre over a cover while the splash shows, small at the top
// of the sign-in page afterwards; `progress` runs 0 → 1 as the splash goes.
class SplashEmblem final : public QWidget {
public:
    explicit SplashEmblem(QWidget* parent)
        : QWidget(parent) {
        setObjectName(u"onboarding-splash"_s);
    }
    void setProgress(double progress) {
        m_progress = progress;
        // The cover takes clicks while it hides the page; the header lets them through.
        setAttribute(Qt::WA_TransparentForMouseEvents, progress >= 1);
        update();
    }
    double progress() const { return m_progress; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double t = m_progress;
        if (t < 1) {
            QColor cover = onboardingColor(OnboardingColor::windowBackground);
            cover.setAlphaF(1 - t);
            painter.fillRect(rect(), cover);
        }
        const auto mix = [t](double from, double to) {
            return from + (to - from) * t;
        };
        const double logo = mix(88, 62);
        const double spacing = mix(10, 6);
        const QFont font = Fonts::system(mix(26, 24), QFont::DemiBold);
        const double textHeight = QFontMetricsF(font).height();
        const double stack = logo + spacing + textHeight;
        const double top = mix((height() - stack) / 2, 48);
        const QRectF logoFrame(width() / 2.0 - logo / 2, top, logo, logo);
        Emblem::paint(painter, logoFrame, onboardingColor(OnboardingColor::brandYellow));
        painter.setFont(font);
        painter.setPen(onboardingColor(OnboardingColor::title));
        painter.drawText(QRectF(0, logoFrame.bottom() + spacing, width(), textHeight), Qt::AlignCenter,
                         u"Velmora"_s);
    }

private:
    double m_progress = 1;
};

OnboardingView::OnboardingView(Onboarding& flow)
    : QWidget(nullptr, Qt::Window)
    , m_flow(flow) {
    setObjectName(u"onboarding"_s);
    KitAccessible::setRole(this, QAccessible::Window); // a frame of its own, as the main window is
    FocusTrap::returnFocusAfterSheets();
    setWindowTitle(u"Velmora"_s);
    setFixedSize(width, height);
    setFont(Fonts::system(14));
    // A first run (never finished, not signed in) opens on the splash, once per process.
    m_splash = !flow.splashShown() && flow.step() == Onboarding::Step::login && !Onboarding::onboardedOnce();
    // The application menu's Quit, which reaches every window of the application.
    auto* quit = new QAction(this);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::WindowShortcut);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    addAction(quit);
    m_emblem = new SplashEmblem(this);
    m_emblem->setGeometry(rect());
    m_emblem->setProgress(m_splash ? 0 : 1);
    showPage();
    connect(&flow, &Onboarding::stepChanged, this, &OnboardingView::showPage);
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::showPage() {
    if (m_page) {
        // Later, not now: the step may change from inside the old page's own handlers.
        m_page->hide();
        m_page->deleteLater();
    }
    m_page = makeOnboardingPage(m_flow.step(), m_splash, this);
    m_page->setGeometry(rect());
    m_page->show();
    m_emblem->setVisible(m_splash || m_flow.step() == Onboarding::Step::login);
    m_emblem->raise();
    // The old page took the focus with it: the new one's first control has it, and a screen reader says it
    // with the page's name.
    FocusRing::focusFirstControl(m_page);
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_splash || m_splashStarted) {
        return;
    }
    m_splashStarted = true;
    m_flow.setSplashShown();
    Clock::current().schedule(splashHoldMs, this, [this] { endSplash(); });
}

void OnboardingView::endSplash() {
    m_splash = false;
    setOnboardingPageSplash(m_page, false, splashFadeMs);
    auto* fade = new QVariantAnimation(this);
    fade->setDuration(splashFadeMs);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    connect(fade, &QVariantAnimation::valueChanged, m_emblem,
            [emblem = m_emblem](const QVariant& value) { emblem->setProgress(value.toDouble()); });
    connect(fade, &QVariantAnimation::finished, this, [this] {
        m_emblem->setProgress(1);
        m_emblem->setVisible(m_flow.step() == Onboarding::Step::login);
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), onboardingColor(OnboardingColor::windowBackground));
}
