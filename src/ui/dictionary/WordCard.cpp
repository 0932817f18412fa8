/*
 * Draws a selectable word card with its popover editor, and a sheet that takes several new words
 * at once. The card paints from m_word and m_selected, which setWord replaces; a click only emits
 * toggleSelect, so the picked look changes when the owner calls setWord again. Editing works on
 * m_draft, filled by startEditing, updated as the user types and handed to the store by save. The
 * sheet keeps no draft: it reads its editor's text when Add is pressed or Ctrl+Return arrives.
 * Both hold the store through a QPointer and skip the write once it is gone.
 */
#include "ui/dictionary/WordCard.h"

#include "base/Text.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// The desktop's accent (selection) colour.
QColor systemAccent(double opacity = 1.0) {
    QColor color = QGuiApplication::palette().color(QPalette::Highlight);
    color.setAlphaF(float(opacity));
    return color;
}

// The editor's popover: closing it by a click elsewhere only closes it.
class Popover : public QFrame {
public:
    explicit Popover(QWidget* parent)
        : QFrame(parent, Qt::Popup) {
        setObjectName(u"dictionary-word-editor"_s);
        // Leaves the corners outside the rounded shape see-through instead of filling the window's
        // square.
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen 1 wide is centred on its path, so half a pixel of inset keeps the whole stroke
        // inside the widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = roundedRect(box, 10);
        painter.fillPath(shape, Palette::settingsPanelBackground.color());
        painter.setPen(QPen(Palette::cardBorder.color(), 1));
        painter.drawPath(shape);
    }
};

// The sheet's editor: the translucent rounded field with a divider outline.
class SheetEditor : public QPlainTextEdit {
public:
    explicit SheetEditor(QWidget* parent)
        : QPlainTextEdit(parent) {}

protected:
    // Paints the panel first and lets the base class draw the text over it. This needs the base to
    // fill nothing itself, which is why MacNewWordSheet turns the editor's own backgrounds off.
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before the base class opens its own on the same
            // viewport; two active painters on one widget are not allowed.
            QPainter painter(viewport());
            painter.setRenderHint(QPainter::Antialiasing);
            const QPainterPath shape =
                roundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
            painter.fillPath(shape, Palette::label(0.05));
            painter.setPen(QPen(Palette::divider.color(), 1));
            painter.drawPath(shape);
            if (hasFocus()) {
                FocusRing::paint(painter, QRectF(viewport()->rect()), 8);
            }
        }
        QPlainTextEdit::paintEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusInEvent(event);
        // The ring runs round the whole viewport, so all of it is repainted, not just the cursor's
        // area.
        viewport()->update(); // the ring
    }
    void focusOutEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusOutEvent(event);
        viewport()->update();
    }
};

} // namespace

// ---- WordCard

WordCard::WordCard(DictionaryStore* store, QWidget* parent)
    : QAbstractButton(parent)
    , m_store(store) {
    ButtonKeys::pressOnReturn(this);
    // Picking a word is ticking it; a screen reader's toggle picks it as a click does.
    KitAccessible::setRole(this, QAccessible::CheckBox);
    setObjectName(u"dictionary-word"_s);
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Signal to signal: the click is passed on as toggleSelect. Being checkable, the button flips
    // its own checked state on a click, but painting reads m_selected, which only setWord changes.
    connect(this, &QAbstractButton::clicked, this, &WordCard::toggleSelect);
}

WordCard::~WordCard() = default;

void WordCard::setWord(const DictionaryStore::Word& word, bool selected) {
    // Compared by id, so new text for the same word leaves an open editor and its draft alone,
    // while another word closes it: save() renames m_word.id, and the draft would otherwise go to
    // the wrong word.
    if (word.id != m_word.id) {
        closeEditor();
    }
    const bool changed = word != m_word || selected != m_selected;
    m_word = word;
    m_selected = selected;
    // setChecked emits toggled but not clicked, so this does not send toggleSelect back to the
    // owner.
    setChecked(selected); // the selected trait for assistive technology
    setAccessibleName(word.text);
    if (changed) {
        update();
    }
}

QSize WordCard::sizeHint() const {
    return {160, cardHeight};
}

// Clicks count only inside the rounded outline: the point (0, 0) lies in the cut-off corner and
// does not press the card.
bool WordCard::hitButton(const QPoint& pos) const {
    return roundedRect(QRectF(rect()), 12).contains(QPointF(pos));
}

void WordCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    const QPainterPath shape = roundedRect(box, 12);
    painter.fillPath(shape, m_selected ? systemAccent(0.1) : Palette::cardBackground.color());
    // Stroked inside the bounds.
    painter.setPen(QPen(m_selected ? systemAccent() : FormControls::cardOutline(), 1));
    // The radius shrinks with the half-pixel inset, 12 to 11.5, so the outline stays parallel to
    // the filled edge.
    painter.drawPath(roundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 11.5));

    // Running left edge of the free space: 14 of margin, then 16 of icon and 10 of gap, so the
    // text starts at 40.
    double x = 14;
    const double middle = box.height() / 2;
    Symbols::paint(painter, m_word.automatic ? u"sparkle"_s : u"pencil"_s, QRectF(x, middle - 7, 16, 14),
                   m_word.automatic ? Palette::accentOrange() : Palette::secondaryLabel());
    x += 16 + 10;

    // Running right edge. On a card 160 wide it is 146, or 120 once the check mark has taken its
    // 26, which leaves the text 106 or 80.
    double right = box.width() - 14;
    if (m_selected) {
        Symbols::paint(painter, u"checkmark.circle.fill"_s, QRectF(right - 16, middle - 8, 16, 16),
                       systemAccent());
        right -= 16 + 10;
    }
    const QFont font = Fonts::system(15);
    painter.setFont(font);
    painter.setPen(Palette::label());
    const QFontMetricsF metrics(font);
    // Words from other devices are not bound to 60 characters; a card never shows more than a line of them.
    const QString text =
        m_word.text.size() > 512 ? Text::graphemePrefixWithin(m_word.text, 512) : m_word.text;
    // Below a width of 54, or 80 when selected, the icons and margins leave no room; the clamp
    // keeps the text width from going negative.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0.0, right - x));
    painter.drawText(QRectF(x, 0, std::max(0.0, right - x), box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     shown);
    FocusRing::paint(painter, this, box, 12);
}

QMenu* WordCard::makeMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(u"dictionary-word-menu"_s);
    menu->addAction(tr2(u"Edit"_s, u"修改"_s), this, &WordCard::startEditing);
    menu->addAction(tr2(u"Delete"_s, u"删除"_s), this, &WordCard::deleteRequested);
    return menu;
}

void WordCard::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu();
    // popup() returns at once and makeMenu builds a new menu each time, so the menu has to delete
    // itself; otherwise one would pile up under the card for each right-click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool WordCard::isEditing() const {
    return m_popover && m_popover->isVisible();
}

// Starts from the word's current text each time, so a draft left from an earlier, dismissed editor
// is discarded. The popover is built on the first call and reused afterwards.
void WordCard::startEditing() {
    m_draft = m_word.text;
    if (!m_popover) {
        m_popover = new Popover(this);
        auto* stack = new QVBoxLayout(m_popover);
        stack->setContentsMargins(16, 16, 16, 16);
        stack->setSpacing(12);
        m_field = new QLineEdit(m_popover);
        m_field->setObjectName(u"dictionary-word-field"_s);
        m_field->setPlaceholderText(tr2(u"Word"_s, u"词"_s));
        stack->addWidget(m_field);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        m_save = new BrandButton(tr2(u"Save"_s, u"保存"_s), m_popover);
        m_save->setObjectName(u"dictionary-word-save"_s);
        row->addWidget(m_save);
        stack->addLayout(row);
        m_popover->setFixedWidth(280);
        // textEdited reports only the user's typing, not setText. That is why m_draft and the Save
        // button are also set by hand further down.
        connect(m_field, &QLineEdit::textEdited, this, [this](const QString& text) {
            m_draft = text;
            m_save->setEnabled(!Text::trimmed(text).isEmpty());
        });
        // Return saves even while Save is off: a blank draft then only closes the editor.
        connect(m_field, &QLineEdit::returnPressed, this, &WordCard::save);
        connect(m_save, &QAbstractButton::clicked, this, &WordCard::save);
    }
    m_field->setText(m_draft);
    m_save->setEnabled(!Text::trimmed(m_draft).isEmpty());
    m_popover->adjustSize();
    // Below the card, centred on it; above it when the screen ends first.
    const QSize size = m_popover->sizeHint();
    QPoint at = mapToGlobal(QPoint(width() / 2 - size.width() / 2, height() + 6));
    if (const QScreen* screen = this->screen();
        screen && at.y() + size.height() > screen->availableGeometry().bottom()) {
        // Only the vertical position flips, with the same gap of 6. For a card whose top is at
        // 1000 and an editor 90 high, below means 1050 to 1140; if the screen ends at 1079, the
        // editor goes to 1000 - 90 - 6 = 904 instead.
        at.setY(mapToGlobal(QPoint(0, 0)).y() - size.height() - 6);
    }
    m_popover->move(at);
    m_popover->show();
    m_field->setFocus();
    m_field->selectAll();
}

// Reached from both the button and Return. It uses m_draft, not the field, and closes the editor
// even when the store is gone and nothing was renamed.
void WordCard::save() {
    if (m_store) {
        m_store->rename(m_word.id, m_draft);
    }
    closeEditor();
}

void WordCard::closeEditor() {
    if (m_popover) {
        // Hidden, not deleted: m_field and m_save stay valid for the next startEditing.
        m_popover->hide();
    }
}

// ---- MacNewWordSheet

MacNewWordSheet::MacNewWordSheet(DictionaryStore* store, QWidget* host)
    : WindowSheet(tr2(u"New word"_s, u"新词"_s), 380, host)
    , m_store(store) {
    setObjectName(u"dictionary-new-word-sheet"_s);
    auto* stack = new QVBoxLayout(card());
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);

    auto* title = new QLabel(this->title(), card());
    title->setFont(Fonts::system(13, QFont::DemiBold));
    stack->addWidget(title);

    m_editor = new SheetEditor(card());
    m_editor->setObjectName(u"dictionary-new-word-text"_s);
    m_editor->setAccessibleName(title->text()); // what the sheet's title says it is for
    m_editor->setFont(Fonts::system(14));
    m_editor->setFrameShape(QFrame::NoFrame);
    // This and the next two lines remove each background the editor could draw over the panel
    // painted by SheetEditor.
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setBackgroundVisible(false);
    m_editor->setStyleSheet(u"QPlainTextEdit { background: transparent; }"_s);
    m_editor->document()->setDocumentMargin(8);
    m_editor->setPlaceholderText(tr2(u"One word per line"_s, u"每行一个词"_s));
    // Tab moves on to the buttons instead of putting a tab character into a word.
    m_editor->setTabChangesFocus(true);
    m_editor->setFixedHeight(150);
    useKitScrollBars(m_editor);
    m_editor->installEventFilter(this);
    stack->addWidget(m_editor);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    // Made before Cancel because Cancel takes its height from this button; the row still shows
    // Cancel first.
    auto* add = new BrandButton(tr2(u"Add"_s, u"添加"_s), card());
    m_cancel = new PillButton(PillButton::Style::secondary, tr2(u"Cancel"_s, u"取消"_s),
                              add->sizeHint().height(), card());
    m_cancel->setObjectName(u"dictionary-new-word-cancel"_s);
    row->addWidget(m_cancel);
    m_add = add;
    m_add->setObjectName(u"dictionary-new-word-add"_s);
    row->addWidget(m_add);
    stack->addLayout(row);
    // Focus order otherwise follows creation order, which would put Add before Cancel.
    setTabOrder(m_editor, m_cancel);
    setTabOrder(m_cancel, m_add);

    m_add->setEnabled(false);
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] { m_add->setEnabled(canAdd()); });
    connect(m_cancel, &QAbstractButton::clicked, this, &WindowSheet::reject);
    connect(m_add, &QAbstractButton::clicked, this, &MacNewWordSheet::add);
}

void MacNewWordSheet::open() {
    WindowSheet::open(m_editor);
}

bool MacNewWordSheet::canAdd() const {
    return !Text::trimmed(m_editor->toPlainText()).isEmpty();
}

// Checks canAdd() again because Ctrl+Return gets here without passing the disabled button. With
// blank text the sheet stays open; otherwise the text goes to the store untrimmed.
void MacNewWordSheet::add() {
    if (!canAdd()) {
        return;
    }
    if (m_store) {
        m_store->addLines(m_editor->toPlainText());
    }
    accept();
}

bool MacNewWordSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_editor && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return is a new line (one word per line); with Ctrl it adds, as the Add button would.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers().testFlag(Qt::ControlModifier)) {
            add();
            // Consumes the key so the editor does not also insert a line break.
            return true;
        }
    }
    return WindowSheet::eventFilter(watched, event);
}
