/*
 * Puts up the onboarding page that confirms a press of the talk key and the page where a dictation
 * is tried out. On the first, events such as a press, the timer, a new shortcut or a new route set
 * a flag or call for new keys; rebuildKeys() then refills the key row and refresh() sets texts,
 * visibility and the Next button from the flags. Where both run, rebuildKeys() goes first, because
 * it may clear m_changing, which refresh() reads. Presses arrive through the single handler slot
 * of Onboarding, and handlerOwner records which page filled it, so that a page gives up only its
 * own handler. The practice page needs just its editor's text to decide what it shows.
 */
#include "ui/onboarding/TalkKeySteps.h"

#include "base/Clock.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/Shortcut.h"
#include "desktop/ShortcutField.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderBox.h"
#include "desktop/ShortcutRecorderCoordinator.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/WaylandTalkKey.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingKit.h"
#include "ui/onboarding/OnboardingPages.h"

#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The choice falls at the call: a label filled in a constructor keeps that text, while the ones
// refresh() sets are chosen anew each time it runs.
QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// One key of the talk key, lit while the page has seen a press.
class TalkKeyCap : public QWidget {
public:
    TalkKeyCap(QString name, const bool& lit, QWidget* parent)
        : QWidget(parent)
        , m_name(std::move(name))
        , m_lit(lit) {
        setObjectName(u"onboarding-keycap"_s);
        setFont(Fonts::system(16, QFont::DemiBold));
        // The font must be set before this line, as the width is measured with it: a name 40
        // pixels wide makes a cap of 72 by 46.
        setFixedSize(fontMetrics().horizontalAdvance(m_name) + 32, 46);
    }
    QString name() const { return m_name; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double border = m_lit ? 2 : 1;
        painter.setPen(Qt::NoPen);
        painter.setBrush(onboardingColor(OnboardingColor::keyCapFill));
        painter.drawRoundedRect(QRectF(rect()), 9, 9);
        painter.setPen(QPen(m_lit ? onboardingColor(OnboardingColor::brandYellow)
                                  : onboardingColor(OnboardingColor::line),
                            border));
        painter.setBrush(Qt::NoBrush);
        // A pen draws half its width on either side of the path, so the outline moves in by that
        // half to stay within the widget. Lit, the border of 2 gives an inset of 1 and a radius of
        // 8; unlit, 1 gives 0.5 and 8.5.
        const double inset = border / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 9 - inset, 9 - inset);
        painter.setPen(onboardingColor(OnboardingColor::title));
        painter.drawText(rect(), Qt::AlignCenter, m_name);
    }

private:
    QString m_name;
    // A reference and not a copy: the page's flag is read at paint time, so a press needs a
    // repaint but no new caps. The bool has to live as long as the cap can be painted.
    const bool& m_lit;
};

// The talk-key page that set onboarding's shortcut handler (a page replaced by the next one goes later).
ShortcutStep* handlerOwner = nullptr;

// Changes only the text colour in a copy of the label's palette, so its other colours stay as they
// were.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

// ---- talk key

ShortcutStep::ShortcutStep(QWidget* parent)
    : ShortcutStep(ShortcutMonitor::shared(), ShortcutRecorderCoordinator::shared(), parent) {}

// The monitor and the coordinator are kept by reference and must outlive the page. Every child
// widget has to exist before the first rebuildKeys() and refresh() at the end, since those use the
// pointers without a null check.
ShortcutStep::ShortcutStep(ShortcutMonitor& monitor, ShortcutRecorderCoordinator& coordinator,
                           QWidget* parent)
    : QWidget(parent)
    , m_monitor(monitor)
    , m_coordinator(coordinator) {
    setObjectName(u"onboarding-shortcut"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new Dots(2, this), 0, Qt::AlignHCenter);
    // This stretch and the equal one above Next share the spare height, which keeps the block
    // between them centred.
    layout->addStretch(1);
    layout->addWidget(onboardingTitle(tr2(u"Your talk key"_s, u"说话键"_s), this));
    // The container stays in its place in the page while rebuildKeys() swaps what is inside it.
    m_keys = new QWidget(this);
    m_keysLayout = new QHBoxLayout(m_keys);
    m_keysLayout->setContentsMargins(0, 0, 0, 0);
    m_keysLayout->setSpacing(6);
    layout->addWidget(m_keys, 0, Qt::AlignHCenter);
    m_noKey = onboardingText(tr2(u"No talk key is set."_s, u"还没有设置说话键。"_s), 14, this);
    layout->addWidget(m_noKey);
    // Empty for now: refresh() words and colours it by m_pressed, and words the link below it by
    // m_changing.
    m_status = onboardingText(QString(), 12, this);
    m_status->setFont(Fonts::system(12, QFont::DemiBold));
    layout->addWidget(m_status);
    m_change = onboardingLinkButton(QString(), this);
    m_change->setObjectName(u"onboarding-change-key"_s);
    connect(m_change, &QAbstractButton::clicked, this, [this] {
        // The desktop holds the keys it hears for us: its own dialog changes them.
        if (m_monitor.route() == ShortcutMonitor::Route::portal) {
            m_monitor.changePortalShortcuts();
            return;
        }
        // The first click puts an editing control into the key row; the next one, on the link now
        // reading Done, takes it out again and brings the caps back.
        m_changing = !m_changing;
        rebuildKeys();
        refresh();
    });
    layout->addWidget(m_change, 0, Qt::AlignHCenter);
    // Where other apps' keys stay private, the key is bound to a command in the desktop's own settings.
    m_commandHelp = onboardingText(WaylandTalkKey::bindingHelp(), 12, this);
    m_commandHelp->setObjectName(u"onboarding-command-help"_s);
    layout->addWidget(m_commandHelp);
    m_command = onboardingText(WaylandTalkKey::command(ShortcutAction::dictate), 12, this);
    m_command->setObjectName(u"onboarding-command"_s);
    m_command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Selectable, so the command can be copied into the desktop's settings.
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_command);
    layout->addStretch(1);
    m_next = new YellowButton(tr2(u"Next"_s, u"下一步"_s), this);
    m_next->setObjectName(u"onboarding-next"_s);
    connect(m_next, &QAbstractButton::clicked, this, [] { Onboarding::shared().advance(); });
    layout->addWidget(m_next);

    // The second way to unlock Next, for a user whose press does not arrive. The time runs from
    // the building of the page, not from when it is shown, and m_waited is never set back.
    Clock::current().schedule(waitMs, this, [this] {
        m_waited = true;
        refresh();
    });
    connect(&AppState::shared(), &AppState::dictateShortcutsChanged, this, [this] {
        rebuildKeys();
        refresh();
    });
    // A new route can turn the row from the app's own caps or recorder into the portal's single
    // cap, or back, so new labels alone would not do.
    connect(&m_monitor, &ShortcutMonitor::routeChanged, this, [this] {
        rebuildKeys();
        refresh();
    });
    rebuildKeys();
    refresh();
}

ShortcutStep::~ShortcutStep() {
    // Needed beside hideEvent(): once this destructor is done, a hide coming from the base class
    // no longer reaches the override, and handlerOwner would keep pointing at a deleted page.
    releaseShortcut();
}

// While this page is on screen a press of the talk key lands here instead of starting a dictation. A page
// whose window was closed gives the press back: the round then brings the onboarding window forward again.
void ShortcutStep::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The handler is stored outside the page, so it holds a guarded pointer that turns null when
    // the page is deleted.
    QPointer<ShortcutStep> self(this);
    // Takes the slot over even if another page still holds it; that page then finds it is no
    // longer the owner and leaves this handler alone.
    handlerOwner = this;
    Onboarding::shared().onShortcut = [self] {
        if (self) {
            // The flag stays set for the life of the page, so hiding and showing it again still
            // reads as confirmed. No rebuild is needed, because the caps read this same flag.
            self->m_pressed = true;
            self->refresh();
        }
    };
}

void ShortcutStep::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    releaseShortcut();
}

void ShortcutStep::releaseShortcut() {
    // If page B is shown before page A is hidden, the owner is already B when A gets here, and A
    // must not clear B's handler. A second call from the same page, on hide and then on
    // destruction, does nothing.
    if (handlerOwner == this) {
        handlerOwner = nullptr;
        Onboarding::shared().onShortcut = nullptr;
    }
}

QStringList ShortcutStep::keyCaps() const {
    QStringList names;
    // The object name is what makes the cast below valid: no other kind of widget inside the row
    // may carry it. While a recorder is in the row there are no caps and the list is empty.
    for (const auto* cap : m_keys->findChildren<QWidget*>(u"onboarding-keycap"_s)) {
        names.append(static_cast<const TalkKeyCap*>(cap)->name());
    }
    return names;
}

void ShortcutStep::rebuildKeys() {
    // takeAt() hands over the layout item, and deleting that does not delete its widget, so the
    // widget is fetched first and freed separately.
    while (QLayoutItem* item = m_keysLayout->takeAt(0)) {
        QWidget* widget = item->widget();
        delete item;
        if (widget == m_field || widget == m_recorder) {
            // A recorder that saved is still inside its own callback, which set the shortcuts that brought
            // us here: it goes once that has returned.
            widget->hide();
            widget->deleteLater();
        } else {
            // Caps have no callback running and can go at once, so keyCaps() and refresh() do not
            // find old ones among the children.
            delete widget;
        }
    }
    // Cleared only after the loop, which compares against both. From here field() and recorder()
    // return null unless a branch below makes a new one.
    m_field = nullptr;
    m_recorder = nullptr;
    const QList<Shortcut> shortcuts = AppState::shared().dictateShortcuts();
    if (m_monitor.route() == ShortcutMonitor::Route::portal) {
        // Keys are not edited in the page on this route, so an edit under way when the route
        // changes is dropped.
        m_changing = false;
        const std::optional<QString> key = WaylandTalkKey::portalKey(ShortcutAction::dictate);
        // The portal's key comes as one text and makes one cap; without a key the cap is blank.
        m_keysLayout->addWidget(new TalkKeyCap(key.value_or(QString()), m_pressed, m_keys));
    } else if (m_changing && !shortcuts.isEmpty()) {
        m_field = new ShortcutField(shortcuts.first(), m_monitor, m_coordinator, m_keys);
        connect(m_field, &ShortcutField::shortcutChanged, this, [](const Shortcut& shortcut) {
            // The list is read again at the time of the change, as it may differ from the one the
            // field was built with. Only its first entry is replaced: [A, B] with a new C becomes
            // [C, B].
            QList<Shortcut> list = AppState::shared().dictateShortcuts();
            if (!list.isEmpty()) {
                list[0] = shortcut;
                AppState::shared().setDictateShortcuts(list);
            }
        });
        m_keysLayout->addWidget(m_field);
    } else if (m_changing) {
        // Nothing to change yet: the recorder sets the first talk key.
        ShortcutRecorderBox::Options options;
        options.autoStartRecording = true;
        // Saving makes the list non-empty while m_changing is still true, so the rebuild that
        // follows puts a ShortcutField here, and it stays until Done is clicked.
        options.onSave = [](const Shortcut& shortcut) {
            AppState::shared().setDictateShortcuts({shortcut});
        };
        m_recorder = new ShortcutRecorderBox(options, m_monitor, m_coordinator, m_keys);
        m_keysLayout->addWidget(m_recorder);
    } else if (!shortcuts.isEmpty()) {
        // Only the first shortcut is shown, with one cap for each of its key names. With no
        // shortcut at all the row stays empty and refresh() shows the line saying so.
        for (const QString& name : Shortcut::keyNames(shortcuts.first())) {
            m_keysLayout->addWidget(new TalkKeyCap(name, m_pressed, m_keys));
        }
    }
}

// Changes no flag and adds or removes no widget, so it can be called after any event and as often
// as needed.
void ShortcutStep::refresh() {
    const bool portal = m_monitor.route() == ShortcutMonitor::Route::portal;
    // On the portal route the desktop holds the keys, so an empty list here does not mean that no
    // talk key is set.
    const bool none = !portal && AppState::shared().dictateShortcuts().isEmpty();
    m_noKey->setVisible(none && !m_changing);
    m_status->setText(m_pressed ? tr2(u"Got it"_s, u"按到了"_s)
                                : tr2(u"Press it once to try"_s, u"按一下试试"_s));
    setTextColor(m_status, m_pressed ? onboardingColor(OnboardingColor::green)
                                     : onboardingColor(OnboardingColor::muted));
    m_change->setText(m_changing ? tr2(u"Done"_s, u"好了"_s) : tr2(u"Change key"_s, u"换一个键"_s));
    // Hidden only on the portal route, and there only if the desktop's dialog cannot be opened for
    // the user.
    m_change->setVisible(!portal || m_monitor.canChangePortalShortcuts());
    const bool commandOnly = m_monitor.route() == ShortcutMonitor::Route::command;
    m_commandHelp->setVisible(commandOnly);
    m_command->setVisible(commandOnly);
    // A press after two seconds enables Next at once; without one it waits for the eight. Dimming
    // is set apart from enabling, so both calls must follow the same value.
    const bool enabled = m_pressed || m_waited;
    m_next->setEnabled(enabled);
    m_next->setDimmed(!enabled);
    // The caps hold only a reference to m_pressed and are not told when it changes; this repaint
    // brings out the new border.
    m_keys->update();
    for (QWidget* cap : m_keys->findChildren<QWidget*>()) {
        cap->update();
    }
}

// ---- practice

QString TrialStep::keyLabel() {
    // A key reported by the portal wins over the app's own list, whatever that list holds.
    if (const std::optional<QString> key = WaylandTalkKey::portalKey(ShortcutAction::dictate)) {
        return *key;
    }
    const QList<Shortcut> shortcuts = AppState::shared().dictateShortcuts();
    if (shortcuts.isEmpty()) {
        // value(0) gives an empty string if there are no names, where an index would be out of
        // range. instructionText() returns before it could come to this case.
        return Shortcut::keyNames(QSet<quint16>{Shortcut::fnKeyCode}).value(0);
    }
    return Shortcut::keyNames(shortcuts.first()).join(u" + "_s);
}

QString TrialStep::instructionText() {
    // No key would start a dictation: naming one would send the user pressing a key that does nothing.
    if (!WaylandTalkKey::portalKey(ShortcutAction::dictate) &&
        AppState::shared().dictateShortcuts().isEmpty()) {
        return tr2(u"No talk key is set. Choose one in Settings → Speech, then press it to dictate here."_s,
                   u"还没有设置说话键。请在「设置 → 说话」里选一个，再按它在这里听写。"_s);
    }
    // The mark is not one that arg() knows, so it is replaced by hand once the language is chosen.
    // With Ctrl and Space as the key names, the sentence starts “Press Ctrl + Space, say”.
    return tr2(u"Press %@, say “Meeting at three tomorrow afternoon”, then press it again."_s,
               u"按 %@，说「明天下午三点开会」，再按一下。"_s)
        .replace(u"%@"_s, keyLabel());
}

TrialStep::TrialStep(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"onboarding-trial"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new Dots(3, this), 0, Qt::AlignHCenter);
    layout->addStretch(1);
    layout->addWidget(onboardingTitle(tr2(u"Say something"_s, u"试说一句"_s), this));
    // Worked out once, when the page is built; refresh() does not renew it.
    m_instruction = onboardingText(instructionText(), 14, this);
    layout->addWidget(m_instruction);
    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(u"onboarding-practice"_s);
    m_editor->setAccessibleName(tr2(u"Say something"_s, u"试说一句"_s));
    m_editor->setFont(Fonts::system(14));
    m_editor->setFixedHeight(84);
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setTabChangesFocus(true); // Tab reaches Skip and Continue
    useKitScrollBars(m_editor);
    // A transparent border keeps the text in place when the focus colours it.
    m_editor->setStyleSheet(u"QPlainTextEdit { background: %1; border-radius: 10px; padding: 8px; color: %2; "
                            "border: 2px solid transparent; }"
                            "QPlainTextEdit:focus { border-color: %3; }"_s.arg(
                                onboardingColor(OnboardingColor::paleTint).name(),
                                onboardingColor(OnboardingColor::title).name(),
                                onboardingColor(OnboardingColor::brandYellow).name()));
    // refresh() uses m_skip, m_done and m_start, which are created further down, so nothing may
    // change the editor's text before the constructor ends.
    connect(m_editor, &QPlainTextEdit::textChanged, this, &TrialStep::refresh);
    layout->addWidget(m_editor);
    m_skip = onboardingLinkButton(tr2(u"Skip"_s, u"跳过"_s), this);
    m_skip->setObjectName(u"onboarding-skip"_s);
    // The same call as the start button makes. Only one of the two is visible at a time, depending
    // on whether the editor is blank.
    connect(m_skip, &QAbstractButton::clicked, this, [] { Onboarding::shared().finish(); });
    layout->addWidget(m_skip, 0, Qt::AlignHCenter);
    m_done = onboardingText(tr2(u"That's it!"_s, u"好了！"_s), 12, this);
    m_done->setFont(Fonts::system(12, QFont::DemiBold));
    setTextColor(m_done, onboardingColor(OnboardingColor::green));
    layout->addWidget(m_done);
    layout->addStretch(1);
    m_start = new YellowButton(tr2(u"Start Using Velmora"_s, u"开始用 Velmora"_s), this);
    m_start->setObjectName(u"onboarding-start"_s);
    connect(m_start, &QAbstractButton::clicked, this, [] { Onboarding::shared().finish(); });
    layout->addWidget(m_start);
    refresh();
}

void TrialStep::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The caret waits in the editor, so the dictation lands here.
    m_editor->setFocus(Qt::OtherFocusReason);
}

void TrialStep::refresh() {
    // Spaces and line breaks alone count as blank, and deleting the text again brings Skip back.
    const bool blank = m_editor->toPlainText().trimmed().isEmpty();
    m_skip->setVisible(blank);
    m_done->setVisible(!blank);
    // Kept in the layout so the page does not jump.
    QSizePolicy policy = m_start->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    // sizePolicy() returned a copy, so the change counts only once it is set back. Skip and the
    // done label need no such place held, as one appears when the other goes.
    m_start->setSizePolicy(policy);
    m_start->setVisible(!blank);
}
