#include "ui/onboarding/LoginStep.h"

#include "base/Clock.h"
#include "core/InterfaceLanguage.h"
#include "platform/Keychain.h"
#include "platform/UrlOpener.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/DeviceLimitSheet.h"
#include "ui/onboarding/LoginStepModel.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingKit.h"
#include "ui/onboarding/OnboardingPages.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// What a paste may bring in at most; the filter keeps six digits anyway.
constexpr qsizetype maxPaste = 4096;

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// The consent box: 14 points on the page's pale tint with a line-coloured edge, filled with the accent colour
// when ticked, visible in both appearances. The focus ring goes around it as around every other control.
class ConsentBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;
    QSize sizeHint() const override { return {22, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill =
            onboardingColor(isChecked() ? OnboardingColor::accent : OnboardingColor::paleTint);
        painter.setPen(QPen(isChecked() ? fill : onboardingColor(OnboardingColor::muted), 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(4.5, 4.5, 13, 13), 3, 3);
        FocusRing::paint(painter, this, QRectF(rect()), 7);
    }
};

// The resend control: its colours follow whether it can resend and whether the code expired.
class ResendButton : public QAbstractButton {
public:
    ResendButton(LoginStepModel& model, QWidget* parent)
        : QAbstractButton(parent)
        , m_model(model) {
        ButtonKeys::pressOnReturn(this);
        setObjectName(u"onboarding-resend-button"_s);
        setFont(Fonts::system(13, QFont::Medium));
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 32, fontMetrics().height() + 14};
    }
    // The button is as large as its label: a new label as wide as the last (most seconds of the countdown)
    // only repaints it, where a button that could grow would lay the whole page out again.
    void setLabel(const QString& label) {
        setText(label);
        setFixedSize(sizeHint());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const bool can = m_model.canResend();
        Look look{onboardingColor(OnboardingColor::paleTint), onboardingColor(OnboardingColor::muted), {}};
        if (can && m_model.expired()) {
            look.fill = onboardingColor(OnboardingColor::brandYellow);
            look.text = onboardingColor(OnboardingColor::brandNavy);
        } else if (can) {
            look.text = onboardingColor(OnboardingColor::title);
            look.border = onboardingColor(OnboardingColor::line);
        } else {
            look.fill.setAlphaF(0.6);
        }
        QPainter painter(this);
        painter.drawPixmap(0, 0, shape(look));
        painter.setPen(look.text);
        painter.drawText(rect(), Qt::AlignCenter, text());
        FocusRing::paint(painter, this, QRectF(rect()), 8);
    }

private:
    struct Look {
        QColor fill;
        QColor text;
        std::optional<QColor> border;
        bool operator==(const Look&) const = default;
    };

    // The rounded shape, drawn once for each look and size. The countdown repaints the button every second,
    // and an antialiased shape drawn afresh each time is filled by the paint engine's helper threads, which
    // would wake with every tick.
    const QPixmap& shape(const Look& look) {
        const qreal ratio = devicePixelRatioF();
        if (m_shapeLook == look && m_shape.size() == size() * ratio && m_shape.devicePixelRatio() == ratio) {
            return m_shape;
        }
        m_shape = QPixmap(size() * ratio);
        m_shape.setDevicePixelRatio(ratio);
        m_shape.fill(Qt::transparent);
        QPainter painter(&m_shape);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(look.border ? QPen(*look.border, 1) : QPen(Qt::NoPen));
        painter.setBrush(look.fill);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        m_shapeLook = look;
        return m_shape;
    }

    LoginStepModel& m_model;
    QPixmap m_shape;
    std::optional<Look> m_shapeLook;
};

QLabel* errorLine(QWidget* parent) {
    auto* label = onboardingText(QString(), 12, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, onboardingColor(OnboardingColor::orange));
    label->setPalette(palette);
    label->setTextFormat(Qt::PlainText);
    label->hide();
    return label;
}

} // namespace

// ---- code boxes

namespace {

// What assistive technology sees of the code boxes: one named text field holding the digits typed so far,
// which a screen reader reads back and can set (through the same filter as typing).
class CodeBoxesAccessible : public QAccessibleWidget,
                            public QAccessibleTextInterface,
                            public QAccessibleEditableTextInterface {
public:
    CodeBoxesAccessible(CodeBoxes* boxes, LoginStepModel& model)
        : QAccessibleWidget(boxes, QAccessible::EditableText)
        , m_model(model) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        if (type == QAccessible::EditableTextInterface) {
            return static_cast<QAccessibleEditableTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            return code();
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !m_model.busy();
        state.readOnly = m_model.busy();
        return state;
    }

    // QAccessibleTextInterface: the caret stays after the last digit, as typing only appends.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return int(code().size()); }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        const QString digits = code();
        start = std::clamp(start, 0, int(digits.size()));
        end = std::clamp(end, start, int(digits.size()));
        return digits.mid(start, end - start);
    }
    int characterCount() const override { return int(code().size()); }
    QRect characterRect(int offset) const override {
        if (offset < 0 || offset >= characterCount()) {
            return {};
        }
        const QPoint origin = widget()->mapToGlobal(QPoint(offset * 46, 0));
        return {origin, QSize(38, 48)};
    }
    int offsetAtPoint(const QPoint& point) const override {
        const int x = widget()->mapFromGlobal(point).x();
        return x < 0 || x / 46 >= characterCount() ? -1 : x / 46;
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

    // QAccessibleEditableTextInterface: the edited text goes through the model's filter, as typing does.
    void deleteText(int start, int end) override {
        const QString digits = code();
        start = std::clamp(start, 0, int(digits.size()));
        end = std::clamp(end, start, int(digits.size()));
        setCode(QString(digits).remove(start, end - start));
    }
    void insertText(int offset, const QString& text) override {
        const QString digits = code();
        setCode(QString(digits).insert(std::clamp(offset, 0, int(digits.size())), text.left(maxPaste)));
    }
    void replaceText(int start, int end, const QString& text) override {
        const QString digits = code();
        start = std::clamp(start, 0, int(digits.size()));
        end = std::clamp(end, start, int(digits.size()));
        setCode(QString(digits).replace(start, end - start, text.left(maxPaste)));
    }

private:
    QString code() const { return m_model.code(); }
    void setCode(const QString& code) {
        if (!m_model.busy()) {
            m_model.setCode(code);
        }
    }

    LoginStepModel& m_model;
};

QAccessibleInterface* codeBoxesAccessible(const QString& className, QObject* object) {
    if (className == QLatin1StringView(CodeBoxes::staticMetaObject.className()) && object &&
        object->isWidgetType()) {
        auto* boxes = static_cast<CodeBoxes*>(object);
        return new CodeBoxesAccessible(boxes, boxes->model());
    }
    return nullptr;
}

} // namespace

CodeBoxes::CodeBoxes(LoginStepModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model) {
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(codeBoxesAccessible);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    setObjectName(u"onboarding-code"_s);
    setAccessibleName(tr2(u"Enter the code"_s, u"填验证码"_s));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFixedSize(sizeHint());
    setCursor(Qt::IBeamCursor);
    connect(&model, &LoginStepModel::changed, this, [this] {
        update();
        // A screen reader hears each digit as it lands, as in any text field.
        if (const QString code = m_model.code(); code != m_announced) {
            QAccessibleTextUpdateEvent event(this, 0, m_announced, code);
            m_announced = code;
            QAccessible::updateAccessibility(&event);
        }
    });
}

QSize CodeBoxes::sizeHint() const {
    return {6 * 38 + 5 * 8, 48};
}

QVariant CodeBoxes::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImHints:
        return int(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
    case Qt::ImCursorRectangle: {
        const int at = int(std::min<qsizetype>(m_model.code().size(), 5));
        return QRect(at * 46, 0, 38, 48);
    }
    default:
        return QWidget::inputMethodQuery(query);
    }
}

void CodeBoxes::append(const QString& text) {
    if (!m_model.busy()) {
        m_model.setCode(m_model.code() + text.left(maxPaste));
    }
}

void CodeBoxes::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        append(QApplication::clipboard()->text());
        return;
    }
    if (event->key() == Qt::Key_Backspace) {
        if (!m_model.busy()) {
            m_model.setCode(m_model.code().chopped(std::min<qsizetype>(1, m_model.code().size())));
        }
        return;
    }
    if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
        append(event->text());
        return;
    }
    QWidget::keyPressEvent(event);
}

void CodeBoxes::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) {
        append(event->commitString());
    }
    event->accept();
}

void CodeBoxes::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

void CodeBoxes::focusInEvent(QFocusEvent* event) {
    update();
    QWidget::focusInEvent(event);
}

void CodeBoxes::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

void CodeBoxes::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QString code = m_model.code();
    painter.setFont(Fonts::system(22, QFont::DemiBold));
    for (int i = 0; i < 6; ++i) {
        const QRectF box(i * 46, 0, 38, 48);
        painter.setPen(Qt::NoPen);
        painter.setBrush(onboardingColor(OnboardingColor::paleTint));
        painter.drawRoundedRect(box, 10, 10);
        // The box the next digit goes to; the last one once the code is complete.
        if (hasFocus() && i == std::min(int(code.size()), 5)) {
            painter.setPen(QPen(onboardingColor(OnboardingColor::brandYellow), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 9, 9);
        }
        if (i < code.size()) {
            painter.setPen(onboardingColor(OnboardingColor::title));
            painter.drawText(box, Qt::AlignCenter, code.mid(i, 1));
        }
    }
}

// ---- the page

LoginStep::LoginStep(bool splash, QWidget* parent)
    : QWidget(parent)
    , m_model(new LoginStepModel(this))
    , m_splash(splash) {
    setObjectName(u"onboarding-login"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addSpacing(132);
    m_phases = new QStackedWidget(this);
    layout->addWidget(m_phases);
    layout->addStretch(1);

    // E-mail phase.
    auto* emailPhase = new QWidget;
    auto* emailLayout = new QVBoxLayout(emailPhase);
    emailLayout->setContentsMargins(0, 0, 0, 0);
    emailLayout->setSpacing(12);
    m_email = new QLineEdit(emailPhase);
    m_email->setObjectName(u"onboarding-email"_s);
    m_email->setPlaceholderText(tr2(u"Your email"_s, u"你的邮箱"_s));
    m_email->setAccessibleName(m_email->placeholderText());
    m_email->setFrame(false);
    m_email->setTextMargins(12, 9, 12, 9);
    m_email->setMaxLength(1024);
    // A transparent border keeps the text in place when the focus colours it.
    m_email->setStyleSheet(
        u"QLineEdit { background: %1; border-radius: 10px; color: %2; border: 2px solid transparent; }"
        "QLineEdit:focus { border-color: %3; }"_s.arg(onboardingColor(OnboardingColor::paleTint).name(),
                                                      onboardingColor(OnboardingColor::title).name(),
                                                      onboardingColor(OnboardingColor::brandYellow).name()));
    connect(m_email, &QLineEdit::textChanged, m_model, &LoginStepModel::setEmail);
    connect(m_email, &QLineEdit::returnPressed, m_model, &LoginStepModel::sendCode);
    emailLayout->addWidget(m_email);
    m_continue = new YellowButton(QString(), emailPhase);
    m_continue->setObjectName(u"onboarding-continue"_s);
    connect(m_continue, &QAbstractButton::clicked, m_model, &LoginStepModel::sendCode);
    emailLayout->addWidget(m_continue);

    auto* consentRow = new QHBoxLayout;
    consentRow->setSpacing(4); // 8 from the box, which leaves room for its focus ring
    m_consent = new ConsentBox(emailPhase);
    m_consent->setObjectName(u"onboarding-consent"_s);
    m_consent->setAccessibleName(
        tr2(u"I agree to the Terms and Privacy Policy"_s, u"我同意服务条款和隐私政策"_s));
    connect(m_consent, &QCheckBox::toggled, m_model, &LoginStepModel::setConsent);
    consentRow->addWidget(m_consent, 0, Qt::AlignVCenter);
    // The consent text: a click on its plain parts ticks the box; the two links are buttons of their own, so
    // that the keyboard reaches them and screen readers read them as links.
    auto* consentLine = new QHBoxLayout;
    consentLine->setSpacing(0);
    const QString muted = onboardingColor(OnboardingColor::muted).name();
    const auto plain = [&](const QString& text) {
        auto* part = new QLabel(u"<a href=\"toggle\" style=\"color:%1; text-decoration:none\">%2</a>"_s.arg(
                                    muted, text.toHtmlEscaped().replace(u' ', u"&nbsp;"_s)),
                                emailPhase);
        part->setFont(Fonts::system(11));
        part->setTextFormat(Qt::RichText);
        connect(part, &QLabel::linkActivated, this, &LoginStep::linkActivated);
        consentLine->addWidget(part);
        return part;
    };
    const auto linked = [&](const QString& page, const QString& text) {
        auto* button = new TextButton(text, emailPhase);
        button->setObjectName(u"onboarding-"_s + page);
        KitAccessible::setRole(button, QAccessible::Link);
        button->setFont(Fonts::system(11));
        button->setUnderline(true);
        button->setColor(onboardingColor(OnboardingColor::accent));
        connect(button, &QAbstractButton::clicked, this, [this, page] { linkActivated(page); });
        consentLine->addWidget(button);
        return button;
    };
    m_consentText = plain(tr2(u"I agree to the "_s, u"我同意"_s));
    m_consentText->setObjectName(u"onboarding-consent-text"_s);
    m_terms = linked(u"terms"_s, tr2(u"Terms"_s, u"服务条款"_s));
    plain(tr2(u" and "_s, u"和"_s));
    m_privacy = linked(u"privacy"_s, tr2(u"Privacy Policy"_s, u"隐私政策"_s));
    consentLine->addStretch(1);
    consentRow->addLayout(consentLine, 1);
    emailLayout->addLayout(consentRow);
    m_emailError = errorLine(emailPhase);
    emailLayout->addWidget(m_emailError);
    m_phases->addWidget(emailPhase);

    // Code phase.
    auto* codePhase = new QWidget;
    auto* codeLayout = new QVBoxLayout(codePhase);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(12);
    codeLayout->addWidget(onboardingTitle(tr2(u"Enter the code"_s, u"填验证码"_s), codePhase));
    m_subtitle = onboardingText(QString(), 14, codePhase);
    m_subtitle->setTextFormat(Qt::PlainText);
    codeLayout->addWidget(m_subtitle);
    m_boxes = new CodeBoxes(*m_model, codePhase);
    codeLayout->addWidget(m_boxes, 0, Qt::AlignHCenter);
    m_resend = new ResendButton(*m_model, codePhase);
    connect(m_resend, &QAbstractButton::clicked, m_model, &LoginStepModel::sendCode);
    codeLayout->addWidget(m_resend, 0, Qt::AlignHCenter);
    m_changeEmail = onboardingLinkButton(tr2(u"Change email"_s, u"换个邮箱"_s), codePhase);
    m_changeEmail->setObjectName(u"onboarding-change-email"_s);
    connect(m_changeEmail, &QAbstractButton::clicked, m_model, &LoginStepModel::changeEmail);
    codeLayout->addWidget(m_changeEmail, 0, Qt::AlignHCenter);
    m_progress = new Spinner(16, codePhase);
    codeLayout->addWidget(m_progress, 0, Qt::AlignHCenter);
    m_codeError = errorLine(codePhase);
    codeLayout->addWidget(m_codeError);
    m_phases->addWidget(codePhase);

    connect(m_model, &LoginStepModel::changed, this, &LoginStep::refresh);
    connect(m_model, &LoginStepModel::waitChanged, this, &LoginStep::countdownTicked);
    connect(m_model, &LoginStepModel::focusCode, this, [this] { m_boxes->setFocus(Qt::OtherFocusReason); });
    setSplash(splash);
    if (Onboarding::shared().takeSessionLost()) {
        m_model->showSessionEnded();
    }
    m_model->noteKeyringState(true);
    connect(m_model, &LoginStepModel::changed, this, &LoginStep::watchKeyring);
    watchKeyring();
    refresh();
}

void LoginStep::watchKeyring() {
    m_quietKeyringChecks = 0;
    m_watchingKeyring = true;
    scheduleKeyringCheck();
}

void LoginStep::scheduleKeyringCheck() {
    // While the resend countdown ticks, the checks go with its ticks (countdownTicked): the page wakes once a
    // second either way, not twice.
    if (!m_watchingKeyring || m_keyringCheckDue || m_model->resendCooldown().availableAtMs) {
        return;
    }
    m_keyringCheckDue = true;
    Clock::current().schedule(keyringCheckMs, this, [this] {
        m_keyringCheckDue = false;
        checkKeyring();
    });
}

void LoginStep::checkKeyring() {
    // A keyring that hangs shows only after a moment, and one that comes back takes the message with it. Only
    // a call can find it hanging, and calls come with what happens on the page (its opening, the user's
    // input, a sign-in), so the checks go on for a while after each change and for as long as it does not
    // answer (or the bus has not said whether there is one); a page left alone sleeps.
    m_model->noteKeyringState(false);
    if (Keychain::current().serviceResponsive() && !m_model->keyringUnknown() &&
        ++m_quietKeyringChecks >= keyringQuietChecks) {
        m_watchingKeyring = false;
        return;
    }
    scheduleKeyringCheck();
}

void LoginStep::countdownTicked() {
    refreshResend();
    if (m_watchingKeyring) {
        checkKeyring();
    }
}

LoginStep::~LoginStep() {
    delete m_sheet.data();
}

QLabel* LoginStep::errorLabel() const {
    return m_model->codePhase() ? m_codeError : m_emailError;
}

void LoginStep::setSplash(bool splash) {
    m_splash = splash;
    // Under the splash the page is drawn transparent; the cover above fades it in.
    setVisible(true);
    update();
}

void LoginStep::linkActivated(const QString& link) {
    if (link == u"toggle"_s) {
        m_consent->toggle();
        return;
    }
    UrlOpener::current().openURL(LoginStepModel::legalURL(link, LoginStepModel::chinese()));
}

void LoginStep::refresh() {
    const LoginStepModel& model = *m_model;
    const bool codePhase = model.codePhase();
    if (m_phases->currentIndex() != int(codePhase)) {
        m_phases->setCurrentIndex(codePhase ? 1 : 0);
        if (codePhase) {
            m_boxes->setFocus(Qt::OtherFocusReason);
        }
    }
    m_continue->setText(model.busy() ? tr2(u"Sending…"_s, u"发送中…"_s) : tr2(u"Continue"_s, u"继续"_s));
    const bool ready = model.isValidEmail() && model.consent();
    m_continue->setEnabled(ready && !model.busy());
    m_continue->setDimmed(!ready);
    if (m_consent->isChecked() != model.consent()) {
        m_consent->setChecked(model.consent());
    }
    const QString email = model.trimmedEmail();
    m_subtitle->setText(model.resent()
                            ? tr2(u"New code sent to %@"_s, u"已重新发到 %@"_s).replace(u"%@"_s, email)
                            : tr2(u"Sent to %@"_s, u"已发到 %@"_s).replace(u"%@"_s, email));
    refreshResend();
    m_resend->update(); // its colours follow `expired` too
    m_progress->setVisible(model.busy() && codePhase);
    for (QLabel* label : {m_emailError, m_codeError}) {
        const bool mine = (label == m_codeError) == codePhase;
        label->setVisible(mine && model.error().has_value());
        label->setText(model.error().value_or(QString()));
    }
    syncSheet();
}

void LoginStep::refreshResend() {
    // Every second of the countdown comes here alone: the button's label changes, and once the countdown
    // ends its state; nothing else of the page is touched.
    const LoginStepModel& model = *m_model;
    static_cast<ResendButton*>(m_resend)->setLabel(model.resendLabel());
    const bool can = model.canResend();
    if (m_resend->isEnabled() != can) {
        m_resend->setEnabled(can);
    }
    if (const Qt::CursorShape cursor = can ? Qt::PointingHandCursor : Qt::ArrowCursor;
        m_resend->cursor().shape() != cursor) {
        m_resend->setCursor(cursor);
    }
}

void LoginStep::syncSheet() {
    const std::optional<Backend::DeviceLimit>& limit = m_model->deviceLimit();
    if (m_sheet && (!limit || m_sheet->limit().id != limit->id)) {
        // Hidden, not closed: closing would count as Cancel.
        m_sheet->hide();
        m_sheet->deleteLater();
        m_sheet.clear();
    }
    if (limit && !m_sheet) {
        m_sheet = new DeviceLimitSheet(
            *limit, [model = m_model] { model->cancelDeviceLimit(); },
            [model = m_model](const QStringList& ids) { model->verifyCode(ids); }, window());
        m_sheet->setWindowModality(Qt::WindowModal);
        m_sheet->open();
    }
    if (m_sheet) {
        m_sheet->setBusy(m_model->busy());
    }
}

void LoginStep::paintEvent(QPaintEvent*) {}

DeviceLimitSheet* LoginStep::sheet() const {
    return m_sheet.data();
}
