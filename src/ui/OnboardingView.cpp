/*
 * The walk-through's window: a fixed-size frame that holds one page, replaces it at each step
 * change and paints the background behind it. On a first run the page opens with a splash; the
 * first showing starts a timer, and when it ends the splash fades on the page that is then
 * current.
 */
#include "ui/OnboardingView.h"

#include "base/Clock.h"
#include "ui/Onboarding.h"
#include "ui/OnboardingPages.h"

#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

OnboardingView::OnboardingView(Onboarding& flow)
    : QWidget(nullptr, Qt::Window)
    , m_flow(flow) {
    setObjectName(u"onboarding"_s);
    setWindowTitle(u"Velmora"_s);
    setFixedSize(width, height);
    QFont base = font();
    base.setPixelSize(14);
    setFont(base);
    // A first run (never finished, not signed in) opens on the splash, once per process.
    m_splash = !flow.splashShown() && flow.step() == Onboarding::Step::login && !Onboarding::onboardedOnce();
    showPage();
    connect(&flow, &Onboarding::stepChanged, this, &OnboardingView::showPage);
}

OnboardingView::~OnboardingView() = default;

void OnboardingView::showPage() {
    delete m_page;
    m_page = makeOnboardingPage(m_flow.step(), m_splash, this);
    m_page->setGeometry(rect());
    m_page->show();
    m_page->lower();
}

void OnboardingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_splash || m_splashStarted) {
        return;
    }
    m_splashStarted = true;
    // Recorded when the window is first shown, not when it is made, so a view that never comes on
    // screen does not use up the splash.
    m_flow.setSplashShown();
    Clock::current().schedule(splashHoldMs, this, [this] { endSplash(); });
}

void OnboardingView::endSplash() {
    // Cleared first, so that pages made from now on start without the splash.
    m_splash = false;
    setOnboardingPageSplash(m_page, false, splashFadeMs);
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), onboardingColor(OnboardingColor::windowBackground));
}
