/*
 * Builds the contents of the speech, general and voice command settings, with the rows and small
 * widgets they are made of. Controls are filled from `AppState` and write user edits straight back
 * through its setters; where a change signal is connected, the control is set again from the
 * state. Voice commands take a longer way: a row edits its own copy of a rule and hands it to the
 * section, which puts it into the stored list by id and rebuilds the rows only if the ids on show
 * have changed. The state and the shortcut monitor are held by reference and must outlive these
 * widgets.
 */
#include "ui/settings/SettingsSections.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/SpeechLanguages.h"
#include "core/TranslationTargets.h"
#include "desktop/ShortcutMonitor.h"
#include "platform/SystemLocale.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/Icons.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/kit/WaylandTalkKey.h"
#include "ui/settings/SettingsContext.h"
#include "ui/settings/ShortcutList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The language is chosen at the call, so a widget keeps the wording it was built with until its
// text is set again. Both arguments must be null-terminated, as `fromUtf16` is given no length.
QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

QComboBox* picker(const QString& accessibleName, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setAccessibleName(accessibleName);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

// A hand-drawn row separator: the line colour along the top edge.
void paintTopLine(QWidget* widget) {
    QPainter painter(widget);
    painter.fillRect(QRect(0, 0, widget->width(), 1), Palette::divider.color());
}

// A plain button that is one vector icon in the muted colour.
class IconButton : public QAbstractButton {
public:
    IconButton(VelmoraIconKind kind, QWidget* parent)
        : QAbstractButton(parent)
        , m_kind(kind) {
        ButtonKeys::pressOnReturn(this);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isDown() ? 0.6 : 1.0);
        VelmoraIcons::paint(painter, m_kind, VelmoraIconTier::s, QPointF(3, 3), Palette::textMuted.color());
        FocusRing::paint(painter, this, QRectF(rect()), 6);
    }

private:
    VelmoraIconKind m_kind;
};

} // namespace

// TalkSection

TalkSection::TalkSection(const SettingsContext& context, QWidget* parent)
    : QWidget(parent)
    , m_state(context.appState())
    , m_monitor(context.shortcutMonitor()) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* shortcuts = new SetGroup(tr2(u"Shortcuts", u"快捷键"), this);
    // Each editor gets its own shortcuts first, then those of the other action and that action's
    // name. The callback only stores the edit; both editors are brought up to date by
    // `followLists` when the state announces the change.
    m_dictate = new ShortcutList(
        m_state.dictateShortcuts(), m_state.translateShortcuts(), tr2(u"Translation", u"翻译"),
        [this](const QList<Shortcut>& list) { m_state.setDictateShortcuts(list); }, context.shortcutMonitor(),
        context.recorders());
    m_dictate->setObjectName(u"settings-dictate-shortcuts"_s);
    m_translate = new ShortcutList(
        m_state.translateShortcuts(), m_state.dictateShortcuts(), tr2(u"Dictation", u"语音输入"),
        [this](const QList<Shortcut>& list) { m_state.setTranslateShortcuts(list); },
        context.shortcutMonitor(), context.recorders());
    m_translate->setObjectName(u"settings-translate-shortcuts"_s);
    shortcuts->addRow(new SetRow(tr2(u"Dictation", u"语音输入"),
                                 tr2(u"Press to start and stop dictation.", u"按下开始和停止语音输入。"),
                                 m_dictate));
    shortcuts->addRow(new SetRow(tr2(u"Translation", u"翻译"),
                                 tr2(u"Press to start and stop translation.", u"按下开始和停止翻译。"),
                                 m_translate));
    // On Wayland the keys above are heard only in XWayland apps; the desktop hears these everywhere.
    auto* anywhere = new QWidget(this);
    auto* anywhereColumn = new QVBoxLayout(anywhere);
    anywhereColumn->setContentsMargins(0, 0, 0, 0);
    anywhereColumn->setSpacing(4);
    m_anywhereText = new QLabel(anywhere);
    m_anywhereText->setObjectName(u"settings-anywhere-shortcuts"_s);
    m_anywhereText->setWordWrap(true);
    m_anywhereText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_anywhereText->setFont(Fonts::system(12));
    anywhereColumn->addWidget(m_anywhereText);
    auto* change = new TextButton(tr2(u"Change in Desktop Settings…", u"在桌面设置中更改…"), anywhere);
    change->setObjectName(u"settings-anywhere-change"_s);
    change->setFont(Fonts::system(12));
    change->setCursor(Qt::PointingHandCursor);
    connect(change, &QAbstractButton::clicked, this, [this] { m_monitor.changePortalShortcuts(); });
    anywhereColumn->addWidget(change, 0, Qt::AlignRight);
    m_anywhereChange = change;
    m_anywhereRow = new SetRow(tr2(u"In every app", u"在所有应用里"), {}, anywhere);
    shortcuts->addRow(m_anywhereRow);
    connect(&m_monitor, &ShortcutMonitor::routeChanged, this, &TalkSection::showAnywhere);
    // The signal only reports later changes, so the row is set up once here for the present route.
    // The call uses the label, the button and the row, so it has to come after all three are made.
    showAnywhere();
    column->addWidget(shortcuts);

    auto* language = new SetGroup(tr2(u"Language", u"语言"), this);
    m_spoken = picker(tr2(u"Spoken language", u"说话语言"), this);
    m_spoken->setObjectName(u"settings-spoken-language"_s);
    // Option labels are native names whatever the interface language.
    m_spoken->addItem(tr2(u"Auto", u"自动"), u"auto"_s);
    for (const SpeechLanguages::Language& entry : SpeechLanguages::supported()) {
        m_spoken->addItem(SpeechLanguages::displayName(entry.code), entry.code);
    }
    showSpoken();
    // `activated` is the user's pick only: showing a selection stores nothing.
    connect(m_spoken, &QComboBox::activated, this,
            [this](int index) { m_state.setSpeakLanguages({m_spoken->itemData(index).toString()}); });
    connect(&m_state, &AppState::speakLanguagesChanged, this, &TalkSection::showSpoken);
    language->addRow(new SetRow(tr2(u"Spoken language", u"说话语言"), {}, m_spoken));

    m_target = picker(tr2(u"Translate into", u"翻译成"), this);
    m_target->setObjectName(u"settings-translate-into"_s);
    for (const QString& target : translationTargets()) {
        m_target->addItem(nativeLanguageName(target), target);
    }
    // A stored target that is not among the offered ones gives -1 from `findData`, which leaves
    // the picker without a selection.
    m_target->setCurrentIndex(m_target->findData(m_state.translateTarget()));
    connect(m_target, &QComboBox::activated, this,
            [this](int index) { m_state.setTranslateTarget(m_target->itemData(index).toString()); });
    connect(&m_state, &AppState::translateTargetChanged, this,
            [this] { m_target->setCurrentIndex(m_target->findData(m_state.translateTarget())); });
    language->addRow(new SetRow(tr2(u"Translate into", u"翻译成"), {}, m_target));
    column->addWidget(language);

    connect(&m_state, &AppState::dictateShortcutsChanged, this, &TalkSection::followLists);
    connect(&m_state, &AppState::translateShortcutsChanged, this, &TalkSection::followLists);
}

void TalkSection::showAnywhere() {
    const ShortcutMonitor::Route route = m_monitor.route();
    // On the key feed route the row is hidden and its text left as it was. The portal route names
    // the desktop's triggers, the command route gives the binding help and a command for each
    // action, and the button appears only for a portal whose shortcuts can be changed.
    m_anywhereRow->setVisible(route != ShortcutMonitor::Route::keyFeed);
    m_anywhereChange->setVisible(route == ShortcutMonitor::Route::portal &&
                                 m_monitor.canChangePortalShortcuts());
    if (route == ShortcutMonitor::Route::portal) {
        const auto named = [this](ShortcutAction action) {
            const QString trigger = m_monitor.portalTrigger(action);
            return trigger.isEmpty() ? tr2(u"not set yet", u"尚未设置") : trigger;
        };
        // The two-argument `arg` fills both places in one pass, so a trigger text that itself
        // contains a percent sign and a digit is not taken for a placeholder. With no dictation
        // trigger and Ctrl+T for translation it reads “not set yet to dictate, Ctrl+T to
        // translate”.
        m_anywhereText->setText(tr2(u"Your desktop's shortcuts: %1 to dictate, %2 to translate.",
                                    u"桌面的快捷键：%1 语音输入，%2 翻译。")
                                    .arg(named(ShortcutAction::dictate), named(ShortcutAction::translate)));
    } else if (route == ShortcutMonitor::Route::command) {
        m_anywhereText->setText(WaylandTalkKey::bindingHelp() + u"\n\n"_s +
                                WaylandTalkKey::command(ShortcutAction::dictate) + u'\n' +
                                WaylandTalkKey::command(ShortcutAction::translate));
    }
    m_anywhereText->setAccessibleName(m_anywhereText->text());
}

// These English names are the values stored in the state and the keys of the picker; the user sees
// `nativeLanguageName` of each. Renaming one would leave an already stored choice unmatched.
const QStringList& TalkSection::translationTargets() {
    static const QStringList targets{u"English"_s, u"Chinese"_s, u"Japanese"_s, u"Korean"_s,
                                     u"Spanish"_s, u"French"_s,  u"German"_s};
    return targets;
}

void TalkSection::followLists() {
    // Each editor checks conflicts against the other action's current list.
    m_dictate->setLists(m_state.dictateShortcuts(), m_state.translateShortcuts());
    m_translate->setLists(m_state.translateShortcuts(), m_state.dictateShortcuts());
}

void TalkSection::showSpoken() {
    // The stored choice when valid, else the system's first preferred language ("en" when not offered).
    const QString code =
        SpeechLanguages::selected(m_state.speakLanguages(), SystemLocale::current().preferredLanguages());
    // `findData` gives -1 for a code the picker does not have; `max` turns that into 0, the “Auto”
    // entry.
    m_spoken->setCurrentIndex(std::max(0, m_spoken->findData(code)));
}

// GeneralSection

GeneralSection::GeneralSection(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* group = new SetGroup(QString(), this);

    m_language = picker(tr2(u"Language", u"语言"), this);
    m_language->setObjectName(u"settings-language"_s);
    for (const AppLanguage& language : AppLanguage::allCases()) {
        m_language->addItem(language.displayName(), language.rawValue());
    }
    m_language->setCurrentIndex(m_language->findData(m_state.language().rawValue()));
    connect(m_language, &QComboBox::activated, this, [this](int index) {
        if (const auto language = AppLanguage::init(m_language->itemData(index).toString())) {
            m_state.setLanguage(*language);
        }
    });
    group->addRow(new SetRow(tr2(u"Language", u"语言"), {}, m_language));

    m_appearance = new Seg({{u"system"_s, tr2(u"System", u"跟随系统")},
                            {u"light"_s, tr2(u"Light appearance", u"浅色")},
                            {u"dark"_s, tr2(u"Dark", u"深色")}},
                           AppState::rawValue(m_state.appearance()), this);
    m_appearance->setObjectName(u"settings-appearance"_s);
    connect(m_appearance, &Seg::selectionChanged, this, [this](const QVariant& value) {
        if (const auto appearance = AppState::appearanceFromRawValue(value.toString())) {
            m_state.setAppearance(*appearance);
        }
    });
    connect(&m_state, &AppState::appearanceChanged, this,
            [this] { m_appearance->setSelection(AppState::rawValue(m_state.appearance())); });
    group->addRow(new SetRow(tr2(u"Appearance", u"外观"), {}, m_appearance));

    m_login = new Switch(this);
    m_login->setObjectName(u"settings-launch-at-login"_s);
    m_login->setChecked(m_state.launchAtLogin());
    connect(m_login, &QAbstractButton::clicked, this, [this](bool on) { m_state.setLaunchAtLogin(on); });
    // The switch shows what the system reports, not what was asked for.
    auto showLogin = [this] {
        const QSignalBlocker block(m_login);
        m_login->setChecked(m_state.launchAtLogin());
    };
    connect(&m_state, &AppState::launchAtLoginChanged, this, showLogin);
    // Must be connected after the handler that stores the choice, since Qt calls slots in the
    // order of connection. If turning it on fails and the state stays off, no change signal need
    // come, yet the click has already moved the switch; this puts it back to off.
    connect(m_login, &QAbstractButton::clicked, this, showLogin);
    group->addRow(new SetRow(tr2(u"Launch at login", u"开机自动启动"), {}, m_login));

    // Linux has no Dock: the setting is kept and synced, and turning it on brings the open windows forward.
    m_dock = new Switch(this);
    m_dock->setObjectName(u"settings-show-in-dock"_s);
    m_dock->setChecked(m_state.showInDock());
    // `clicked` is not emitted by `setChecked`, so showing the state's value below stores nothing.
    connect(m_dock, &QAbstractButton::clicked, this, [this](bool on) { m_state.setShowInDock(on); });
    connect(&m_state, &AppState::showInDockChanged, this, [this] {
        const QSignalBlocker block(m_dock);
        m_dock->setChecked(m_state.showInDock());
    });
    group->addRow(
        new SetRow(tr2(u"Bring windows to the front", u"将窗口置于最前"),
                   tr2(u"Linux has no Dock. When turned on, Velmora's open windows come to the front.",
                       u"Linux 没有 Dock。打开时，Velmora 已打开的窗口会移到最前。"),
                   m_dock));
    column->addWidget(group);
}

// CommandRow

CommandRow::CommandRow(CommandRule rule, std::function<void(const CommandRule&)> write,
                       std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent)
    , m_rule(std::move(rule))
    , m_write(std::move(write)) {
    // The row edits `m_rule`, its own copy, and passes the whole rule to the write callback after
    // each change, so what the user does not touch, the id included, goes back as it came.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 10, 0, 10);
    column->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->setSpacing(10);

    m_phrases = new QLineEdit(this);
    m_phrases->setObjectName(u"command-phrases"_s);
    m_phrases->setPlaceholderText(
        tr2(u"What you say, e.g. new chat, clear", u"说什么，如：开启新对话、新对话"));
    // 220 and 160 wide where the panel has room; narrower rather than wider than the card.
    m_phrases->setMinimumWidth(130);
    m_phrases->setMaximumWidth(220);
    // Far more than any phrase list; a huge paste stays bounded.
    m_phrases->setMaxLength(2000);
    // Shown joined; not parsed until the user edits it.
    m_phrases->setText(m_rule.phrases.join(u"、"_s));
    m_phrases->setCursorPosition(0);
    // `textEdited` fires for the user's typing but not for `setText`, so filling the field above
    // stores nothing. Return parses the same text once more.
    connect(m_phrases, &QLineEdit::textEdited, this, &CommandRow::commitPhrases);
    connect(m_phrases, &QLineEdit::returnPressed, this, &CommandRow::commitPhrases);
    // The stretch factors 22 and 16 share the width in the ratio of the two maximum widths, 220
    // and 160, so the fields grow towards their limits together.
    line->addWidget(m_phrases, 22);

    auto* arrow = new VelmoraIcon(VelmoraIconKind::arrowRight, VelmoraIconTier::s, this);
    arrow->setColor(Palette::textMuted.color());
    line->addWidget(arrow);

    m_text = new QLineEdit(this);
    m_text->setObjectName(u"command-text"_s);
    m_text->setPlaceholderText(tr2(u"Text to type, e.g. /clear", u"要输入的文字，如 /clear"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(14);
    m_text->setFont(mono);
    m_text->setMinimumWidth(90);
    m_text->setMaximumWidth(160);
    m_text->setMaxLength(2000);
    m_text->setText(m_rule.text);
    connect(m_text, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_rule.text = text;
        changed();
    });
    line->addWidget(m_text, 16);

    m_enter = new QCheckBox(tr2(u"then Return", u"再按回车"), this);
    m_enter->setChecked(m_rule.enter);
    // Connected after `setChecked`, because `toggled` also fires for a change made in code: the
    // other way round a ticked rule would reach `changed` while the row is being built, before the
    // summary label exists.
    connect(m_enter, &QCheckBox::toggled, this, [this](bool on) {
        m_rule.enter = on;
        changed();
    });
    line->addWidget(m_enter);
    line->addStretch(0);

    auto* trash = new IconButton(VelmoraIconKind::trash, this);
    trash->setObjectName(u"command-delete"_s);
    trash->setToolTip(tr2(u"Delete", u"删除"));
    trash->setAccessibleName(tr2(u"Delete", u"删除"));
    // The callback moves into the connection and lives as long as it does. It can lead to the rows
    // being rebuilt, so nothing of this row is used after the call.
    connect(trash, &QAbstractButton::clicked, this, [onDelete = std::move(onDelete)] {
        if (onDelete) {
            onDelete();
        }
    });
    m_delete = trash;
    line->addWidget(trash);
    column->addLayout(line);

    m_summary = new QLabel(summaryText(m_rule), this);
    m_summary->setFont(Fonts::system(12));
    m_summary->setStyleSheet(u"color: %1"_s.arg(Palette::textMuted.color().name()));
    column->addWidget(m_summary);
}

// Turns the field's text into phrases: `splitPhrases` cuts it up, each piece loses the blanks at
// both ends, and a piece with nothing left is dropped. Order and duplicates stay as they come from
// the split.
QStringList CommandRow::parsePhrases(const QString& text) {
    QStringList phrases;
    for (const QString& piece : splitPhrases(text)) {
        // Spaces and tabs only: a line break is part of the phrase.
        qsizetype begin = 0;
        qsizetype end = piece.size();
        // `trimmed` would also strip line breaks. The separator category covers the no-break space
        // and the ideographic space (U+3000) of Chinese typing as well as the plain one.
        auto blank = [](QChar c) {
            return c == u'\t' || c.category() == QChar::Separator_Space;
        };
        while (begin < end && blank(piece[begin])) {
            ++begin;
        }
        while (end > begin && blank(piece[end - 1])) {
            --end;
        }
        // For a space, “new chat” and a tab, `begin` is 1 and `end` is 9, so 8 characters are
        // kept. In a piece of blanks alone `begin` runs up to `end` and nothing is added.
        if (end > begin) {
            phrases.append(piece.mid(begin, end - begin));
        }
    }
    return phrases;
}

QString CommandRow::summaryText(const CommandRule& rule) {
    // `first` below needs a non-empty list, and a rule without phrases is normal: a newly added
    // command starts that way.
    if (rule.phrases.isEmpty()) {
        return tr2(u"Add at least one phrase.", u"至少写一种说法。");
    }
    return tr2(u"Say “%1” → %2", u"说「%1」→ %2").arg(rule.phrases.first(), CommandRule::summary(rule));
}

// Only the rule gets the parsed list and the field keeps what was typed; writing the cleaned
// phrases back would move the cursor and swallow a separator just entered.
void CommandRow::commitPhrases() {
    m_rule.phrases = parsePhrases(m_phrases->text());
    changed();
}

// A rule is handed on as it stands, even without phrases. The write comes last because it can make
// the section rebuild its rows; this one is then deleted later, not during the call.
void CommandRow::changed() {
    m_summary->setText(summaryText(m_rule));
    if (m_write) {
        m_write(m_rule);
    }
}

void CommandRow::paintEvent(QPaintEvent*) {
    paintTopLine(this);
}

// CommandsSection

namespace {

// The number command every installation has; shown, not editable.
class BuiltInCommandRow : public QWidget {
public:
    explicit BuiltInCommandRow(QWidget* parent)
        : QWidget(parent) {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        auto* example = new QLabel(tr2(u"“Option two”, “选第二个”", u"「选第二个」「Option two」"), this);
        example->setFixedWidth(220);
        line->addWidget(example, 0, Qt::AlignTop);
        auto* note = new QLabel(
            tr2(u"Press the number key (1 to 9). Built in.", u"按对应的数字键（1 到 9），内置不可改"), this);
        note->setStyleSheet(u"color: %1"_s.arg(Palette::textMuted.color().name()));
        line->addWidget(note, 0, Qt::AlignTop);
        line->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { paintTopLine(this); }
};

} // namespace

CommandsSection::CommandsSection(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_terminals = new Switch(this);
    m_terminals->setObjectName(u"settings-commands"_s);
    m_terminals->setChecked(m_state.commands());
    connect(m_terminals, &QAbstractButton::toggled, this, [this](bool on) { m_state.setCommands(on); });
    column->addWidget(
        new SetRow(tr2(u"Voice commands in terminals", u"终端里启用语音口令"),
                   tr2(u"Say the whole phrase on its own. A command inside a longer sentence is "
                       u"typed as text.",
                       u"单独说出整句才算，夹在长句里当普通文字。"),
                   m_terminals, this));

    m_rows = new QVBoxLayout;
    m_rows->setSpacing(0);
    column->addLayout(m_rows);
    column->addWidget(new BuiltInCommandRow(this));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 8);
    auto* add = new TextButton(tr2(u"＋ Add a command", u"＋ 添加口令"), this);
    add->setObjectName(u"command-add"_s);
    add->setColor(&Palette::textPrimary);
    connect(add, &QAbstractButton::clicked, this, [this] {
        // The new rule gets an id of its own and starts without phrases. No row is made here: the
        // rows follow from the changed list, through the handler of `voiceCommandsChanged` below.
        QList<CommandRule> rules = m_state.voiceCommands();
        rules.append(CommandRule{QUuid::createUuid(), {}, {}, true});
        m_state.setVoiceCommands(rules);
    });
    m_add = add;
    auto* restore = new TextButton(tr2(u"Restore defaults", u"恢复默认"), this);
    restore->setObjectName(u"command-restore"_s);
    restore->setColor(&Palette::textPrimary);
    connect(restore, &QAbstractButton::clicked, this,
            [this] { m_state.setVoiceCommands(CommandRule::builtInRules()); });
    m_restore = restore;
    buttons->addWidget(add);
    buttons->addStretch(1);
    buttons->addWidget(restore);
    column->addLayout(buttons);

    rebuild();
    connect(&m_state, &AppState::voiceCommandsChanged, this, [this] {
        // A row's own edit changes the list but not its rows.
        QList<QUuid> shown;
        for (const CommandRow* row : rows()) {
            shown.append(row->rule().id);
        }
        QList<QUuid> now;
        // Cut like the list in `rebuild`. Otherwise a list longer than `maxRules` would differ
        // from the rows each time, and every keystroke in a row would rebuild them all.
        for (const CommandRule& rule : m_state.voiceCommands().mid(0, maxRules)) {
            now.append(rule.id);
        }
        // Ids and their order are compared, not contents. With A and B on show, editing B leaves
        // both rows in place with focus and cursor; deleting A leaves B alone, which differs, and
        // the rows are made again.
        if (shown != now) {
            rebuild();
        }
    });
}

// Read from the layout rather than from a list kept beside it, so rows that `rebuild` has taken
// out are missing from the answer at once, though they are deleted only later.
QList<CommandRow*> CommandsSection::rows() const {
    QList<CommandRow*> rows;
    for (int index = 0; index < m_rows->count(); ++index) {
        if (auto* row = qobject_cast<CommandRow*>(m_rows->itemAt(index)->widget())) {
            rows.append(row);
        }
    }
    return rows;
}

void CommandsSection::rebuild() {
    // `takeAt` hands the layout item over, so it is deleted here; the widget does not go with it
    // and is dealt with separately.
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // A row may be deleting itself from its own button.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const QList<CommandRule> rules = m_state.voiceCommands();
    for (const CommandRule& rule : rules.mid(0, maxRules)) {
        const QUuid id = rule.id;
        auto* row = new CommandRow(
            rule,
            [this, id](const CommandRule& edited) {
                // The list is read afresh at each edit, since other rows may have changed it after
                // this one was built, and the rule is found by id because positions shift. Rules
                // beyond `maxRules` have no row but are kept, as the whole list is written back.
                QList<CommandRule> rules = m_state.voiceCommands();
                for (CommandRule& each : rules) {
                    if (each.id == id) {
                        each = edited;
                    }
                }
                m_state.setVoiceCommands(rules);
            },
            [this, id] { remove(id); }, this);
        m_rows->addWidget(row);
    }
}

// Only the stored list is changed; the row goes when the state reports the change. An unknown id
// removes nothing.
void CommandsSection::remove(const QUuid& id) {
    QList<CommandRule> rules = m_state.voiceCommands();
    rules.removeIf([&id](const CommandRule& rule) { return rule.id == id; });
    m_state.setVoiceCommands(rules);
}
