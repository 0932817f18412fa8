/*
 * Builds and paints the parts of a card-style form: sections, rows, switches, segmented choices,
 * buttons, an emblem, a toast and a permission notice. SetGroup wraps each row in a padded cell,
 * rebuild puts cells and dividers into the card's layout, and followRows then decides which of
 * them show; an event filter repeats that last step when a row is shown or hidden. The painted
 * controls read their colours while painting, so a repaint is enough to pick up a new appearance.
 * Texts are different: they are stored in labels, and PermissionBar has to set them again when the
 * language changes.
 */
#include "ui/kit/FormControls.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "platform/Permissions.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The language is chosen at the moment of the call, so a text set from the result stays as it is
// until someone sets it again, as PermissionBar::refresh does.
QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

// A label that takes its colour from the appearance each time it paints, so it follows a switch of light
// and dark without being told.
class CaptionLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        // The palette has to be set before the base class paints, because QLabel draws its text
        // from it.
        setTextColor(this, Palette::secondaryLabel());
        QLabel::paintEvent(event);
    }
};

// The card behind a section's rows.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF body = QRectF(rect());
        painter.fillPath(roundedRect(body, 12), Palette::cardBackground.color());
        painter.setPen(QPen(FormControls::cardOutline(), 1));
        // The outline is inset by half of its one-point pen, so the whole stroke falls inside the
        // widget instead of being clipped at the edge. The radius shrinks by the same half, from
        // 12 to 11.5, to keep the curve parallel to the fill's.
        painter.drawPath(roundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 11.5));
    }
};

// A one-point line between two rows, inset 16 on both sides, at 0.7 opacity.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent)
        : QWidget(parent) {
        // SetGroup recognises dividers by this name when it counts, removes and shows them; a
        // change here must be made in dividerCount, rebuild and followRows as well.
        setObjectName(u"card-divider"_s);
        setFixedHeight(1);
        setContentsMargins(16, 0, 16, 0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor line = Palette::label(0.12);
        // Scales the alpha the colour already has instead of replacing it: 0.12 would become
        // 0.084.
        line.setAlphaF(line.alphaF() * 0.7f);
        painter.fillRect(QRectF(16, 0, width() - 32, 1), line);
    }
};

} // namespace

namespace FormControls {

QColor cardOutline() {
    QColor c = Palette::isDark() ? QColor(255, 255, 255) : QColor(0, 0, 0);
    c.setAlphaF(0.08f);
    return c;
}

} // namespace FormControls

// SetGroup

SetGroup::SetGroup(const QString& title, QWidget* parent)
    : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    m_header = new CaptionLabel(title, this);
    m_header->setFont(Fonts::system(12));
    m_header->setContentsMargins(2, 0, 0, 0);
    m_header->setVisible(!title.isEmpty());
    stack->addWidget(m_header);
    m_card = new Card(this);
    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(0);
    // Stays hidden until followRows finds a row to show, so a group without rows draws no empty
    // card.
    m_card->hide();
    stack->addWidget(m_card);
    m_footer = new CaptionLabel(this);
    m_footer->setFont(Fonts::system(12));
    m_footer->setContentsMargins(2, 0, 0, 0);
    m_footer->setWordWrap(true);
    m_footer->hide();
    stack->addWidget(m_footer);
    rebuild();
}

void SetGroup::addRow(QWidget* row) {
    addRows({row});
}

void SetGroup::addRows(const QList<QWidget*>& rows) {
    // Each row sits in a cell that pads it and keeps it at least 46 high, its content centred vertically.
    for (QWidget* row : rows) {
        auto* cell = new QWidget(m_card);
        cell->setObjectName(u"card-row"_s);
        auto* cellLayout = new QHBoxLayout(cell);
        cellLayout->setContentsMargins(16, 8, 16, 8);
        // The layout makes the cell the row's parent, so the cell now owns it. followRows finds
        // the row again as the first item of this layout, so nothing may be put before it.
        cellLayout->addWidget(row, 1, Qt::AlignVCenter);
        cell->setMinimumHeight(46);
        // Lets eventFilter hear when a caller shows or hides the row itself, so that its cell and
        // dividers follow.
        row->installEventFilter(this);
        // The list holds the cells, not the rows that were passed in.
        m_rows.append(cell);
    }
    rebuild();
}

void SetGroup::setFooter(const QString& footer) {
    m_footer->setText(footer);
    m_footer->setVisible(!footer.isEmpty());
    rebuild();
}

int SetGroup::dividerCount() const {
    return int(m_card->findChildren<QWidget*>(u"card-divider"_s, Qt::FindDirectChildrenOnly).size());
}

// Empties the card's layout and fills it again from m_rows. Cells survive this because taking a
// layout item out leaves its widget alive as a child of the card; dividers are thrown away and
// made anew, since their number depends on the number of cells.
void SetGroup::rebuild() {
    while (QLayoutItem* item = m_cardLayout->takeAt(0)) {
        if (QWidget* w = item->widget(); w && w->objectName() == u"card-divider"_s) {
            w->deleteLater();
            // deleteLater keeps the divider alive until control returns to the event loop.
            // Detaching it at once keeps it out of dividerCount, which searches the card's direct
            // children.
            w->setParent(nullptr);
        }
        delete item;
    }
    for (int i = 0; i < m_rows.size(); ++i) {
        m_cardLayout->addWidget(m_rows[i]);
        // A divider follows each cell except the last: three cells get two.
        if (i + 1 < m_rows.size()) {
            m_cardLayout->addWidget(new Divider(m_card));
        }
    }
    followRows();
    // The group disappears when it has no title, no cells and no footer text. Cells count here
    // even if their rows are hidden; in that case followRows hides the card, while the group
    // itself stays.
    setVisible(!m_header->text().isEmpty() || !m_rows.isEmpty() || !m_footer->text().isEmpty());
}

// The filter is installed on the rows, while followRows shows and hides cells and dividers, so its
// own changes do not lead back here. The event is passed on, as the group merely observes it.
bool SetGroup::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) {
        followRows();
    }
    return QWidget::eventFilter(watched, event);
}

void SetGroup::followRows() {
    // A cell keeps its padding and height when the row inside is hidden, so it hides with the row; a divider
    // shows only between two shown rows.
    QWidget* pendingDivider = nullptr;
    bool shownBefore = false;
    for (int i = 0; i < m_cardLayout->count(); ++i) {
        QWidget* item = m_cardLayout->itemAt(i)->widget();
        if (!item) {
            continue;
        }
        if (item->objectName() == u"card-divider"_s) {
            // Every divider starts hidden and is shown again once a visible cell turns up after
            // it, so one at the end of the card stays hidden.
            item->setVisible(false);
            if (shownBefore) {
                // A later divider replaces the one that was waiting. With rows A, B and C where B
                // is hidden, the divider after A waits, the one after B takes its place, and C
                // shows that one: a single line between A and C.
                pendingDivider = item;
            }
            continue;
        }
        QWidget* row =
            item->layout() && item->layout()->count() ? item->layout()->itemAt(0)->widget() : nullptr;
        // Asks whether the row would show if its cell did. Plain isVisible() would be false while
        // the window is not on screen yet, and also for a row inside a cell hidden earlier, which
        // could then never come back.
        const bool shown = !row || row->isVisibleTo(item);
        item->setVisible(shown);
        if (shown) {
            if (pendingDivider) {
                pendingDivider->setVisible(true);
                pendingDivider = nullptr;
            }
            shownBefore = true;
        }
    }
    m_card->setVisible(shownBefore);
}

// CardForm

CardForm::CardForm(QWidget* parent)
    : QScrollArea(parent) {
    setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
    // The content takes the viewport's width, so with the horizontal bar switched off long texts
    // wrap to the space there is.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    useKitScrollBars(this);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(this);
    content->setAutoFillBackground(false);
    m_stack = new QVBoxLayout(content);
    m_stack->setContentsMargins(22, 4, 22, 22);
    m_stack->setSpacing(18);
    // This stretch must remain the last item: it takes up the spare height and so keeps the
    // sections together at the top.
    m_stack->addStretch(1);
    setWidget(content);
    // setWidget turns the content's background on; the cards lie on whatever is behind the form.
    content->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
}

void CardForm::addSection(QWidget* section) {
    // Inserts just before the closing stretch. With two sections the layout counts three items,
    // and the new section goes to index 2, after both.
    m_stack->insertWidget(m_stack->count() - 1, section);
}

// SetRow

SetRow::SetRow(const QString& title, const QString& note, QWidget* control, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new QLabel(title, this);
    m_title->setWordWrap(true);
    texts->addWidget(m_title);
    if (!note.isEmpty()) {
        m_note = new CaptionLabel(note, this);
        m_note->setFont(Fonts::system(12));
        m_note->setWordWrap(true);
        texts->addWidget(m_note);
    }
    // The texts get all the spare width, which pushes the control to the right edge at its own
    // size.
    row->addLayout(texts, 1);
    if (control) {
        control->setParent(this);
        row->addWidget(control, 0, Qt::AlignVCenter);
        // A screen reader names the control by the text a sighted user reads beside it; a value shown as
        // text reads as that value, and the label relation below says what it is.
        if (control->accessibleName().isEmpty() && !qobject_cast<QLabel*>(control)) {
            // The title goes in as written, without the doubled "&" used below, because an
            // accessible name is not parsed for mnemonics.
            control->setAccessibleName(title);
        }
        // On Linux a combo box's name is its value; the label relation says what it is for. A buddy's
        // label takes "&" for a mnemonic marker: doubled, it shows (and reads) as written.
        m_title->setText(QString(title).replace(u'&', u"&&"_s));
        m_title->setBuddy(control);
    }
}

// Switch

namespace {

// What assistive technology sees of a switch: a check box whose press and toggle actions act as a click, so
// what the page does on `clicked` runs (the stock button interface only flips the shown state on toggle).
class SwitchAccessible : public QAccessibleWidget {
public:
    explicit SwitchAccessible(Switch* control)
        : QAccessibleWidget(control, QAccessible::CheckBox) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = button()->isChecked();
        return state;
    }

    QStringList actionNames() const override {
        // Offers toggle ahead of the actions the base class lists.
        return QStringList{toggleAction()} + QAccessibleWidget::actionNames();
    }

    // Toggle and press both end in click(), which flips the checked state and emits clicked just
    // as a mouse click does. A disabled switch swallows both without effect; other actions, such
    // as setting the focus, go to the base class.
    void doAction(const QString& name) override {
        if (name == toggleAction() || name == pressAction()) {
            if (button()->isEnabled()) {
                button()->click();
            }
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// Qt calls this factory with class names for objects of all kinds, so it must return null for
// anything that is not a Switch to let Qt go on looking. The name is checked before the cast,
// which relies on it.
QAccessibleInterface* switchAccessible(const QString& className, QObject* object) {
    if (className == QLatin1StringView(Switch::staticMetaObject.className()) && object &&
        object->isWidgetType()) {
        return new SwitchAccessible(static_cast<Switch*>(object));
    }
    return nullptr;
}

} // namespace

Switch::Switch(QWidget* parent)
    : QAbstractButton(parent) {
    ButtonKeys::pressOnReturn(this);
    // A static initialiser runs once, so the factory is installed with the first switch and not
    // again for later ones.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(switchAccessible);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the switch, but a mouse click does not take the focus away from the control that
    // has it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    return {38, 22};
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        painter.setOpacity(0.45);
    }
    // In the hinted size of 38 by 22 the track covers 0.5 to 37.5 across and 0.5 to 21.5 down,
    // leaving half a point on each side.
    const QRectF track(0.5, (height() - 21) / 2.0, 37, 21);
    painter.fillPath(capsule(track), isChecked() ? Palette::brandAccent.color() : Palette::label(0.12));
    const double knob = 19;
    // The 19-point knob keeps a gap of 1 inside the 21-point track. Its left edge is at 1.5 when
    // off and at 37.5 - 19 - 1 = 17.5 when on.
    const double x = isChecked() ? track.right() - knob - 1 : track.left() + 1;
    QPainterPath circle;
    circle.addEllipse(QRectF(x, track.top() + 1, knob, knob));
    // The shadow is the same circle half a point lower; drawn first, it shows just below the knob
    // that covers it.
    painter.fillPath(circle.translated(0, 0.5), QColor(0, 0, 0, 40));
    painter.fillPath(circle, QColor(255, 255, 255));
    FocusRing::paint(painter, this, track.adjusted(-0.5, -0.5, 0.5, 0.5), 11);
}

// Seg

namespace {

class Segment : public QAbstractButton {
public:
    Segment(const QString& label, QWidget* parent)
        : QAbstractButton(parent) {
        ButtonKeys::pressOnReturn(this);
        KitAccessible::setRole(this, QAccessible::RadioButton);
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFont(Fonts::system(13));
    }
    QSize sizeHint() const override {
        // The label's width is rounded up before the padding of 10 on each side is added: 41.3
        // gives 42 + 20 = 62.
        return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 20, 24};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            painter.fillPath(roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5), Palette::brandAmber());
        }
        painter.setPen(isChecked() ? Palette::ink() : Palette::label());
        // The weight changes on a copy, so font() and the size hint computed from it stay the same
        // and the segments do not shift as the selection moves.
        QFont f = font();
        f.setWeight(isChecked() ? QFont::DemiBold : QFont::Normal);
        painter.setFont(f);
        painter.drawText(rect(), Qt::AlignCenter, text());
        FocusRing::paint(painter, this, QRectF(rect()), 6);
    }
};

} // namespace

Seg::Seg(std::vector<Option> options, const QVariant& selection, QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_selection(selection) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    for (const Option& option : m_options) {
        auto* segment = new Segment(option.label, this);
        connect(segment, &QAbstractButton::clicked, this,
                [this, value = option.value] { setSelection(value); });
        row->addWidget(segment);
        // Segments are kept in the order of m_options; setSelection pairs the two lists by index.
        m_segments.append(segment);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // m_selection already holds this value, so the call checks the matching segment without
    // emitting selectionChanged.
    setSelection(selection);
}

void Seg::setSelection(const QVariant& value) {
    const bool changed = value != m_selection;
    m_selection = value;
    // Runs even if the value is unchanged: a click on the chosen segment has just unchecked it, as
    // checkable buttons toggle themselves, and this checks it again. setChecked does not emit
    // clicked, so the loop cannot call back into this method.
    for (int i = 0; i < m_segments.size(); ++i) {
        m_segments[i]->setChecked(m_options[size_t(i)].value == value);
    }
    update();
    // Emitted last, so a slot that asks for selectedIndex already gets the new answer.
    if (changed) {
        Q_EMIT selectionChanged(value);
    }
}

// Returns -1 when the selection matches no option, in which case no segment is checked either. If
// two options share a value, the first one counts.
int Seg::selectedIndex() const {
    for (size_t i = 0; i < m_options.size(); ++i) {
        if (m_options[i].value == m_selection) {
            return int(i);
        }
    }
    return -1;
}

QAbstractButton* Seg::segment(int index) const {
    return index >= 0 && index < m_segments.size() ? m_segments[index] : nullptr;
}

QSize Seg::sizeHint() const {
    QSize hint = QWidget::sizeHint();
    // Without segments the layout has no useful size to offer; 28 is the height a filled control
    // has, 24 for a segment plus margins of 2 above and below.
    return m_segments.isEmpty() ? QSize(40, 28) : hint;
}

void Seg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRect(QRectF(rect()), 7), Palette::controlBackground.color());
}

// BrandButton

BrandButton::BrandButton(const QString& text, QWidget* parent)
    : QAbstractButton(parent) {
    ButtonKeys::pressOnReturn(this);
    KitAccessible::setRole(this, QAccessible::Button);
    setText(text);
    setFont(Fonts::system(13, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BrandButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Leaves 12 on each side of the text and 4 above and below, rounded up so that the text is not
    // cut: 50.4 + 24 gives 75.
    return {int(std::ceil(metrics.horizontalAdvance(text()) + 24)), int(std::ceil(metrics.height() + 8))};
}

void BrandButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? drawnOpacity() : 0.5);
    painter.fillPath(capsule(QRectF(rect())), Palette::brandAmber());
    painter.setPen(Palette::ink());
    painter.setFont(font());
    const double textWidth = QFontMetricsF(font()).horizontalAdvance(text());
    painter.drawText(
        QPointF((width() - textWidth) / 2, Fonts::centredBaseline(font(), text(), height() / 2.0)), text());
    // Half the height as radius makes the ring follow the capsule's round ends.
    FocusRing::paint(painter, this, QRectF(rect()), height() / 2.0);
}

// Emblem

namespace {

constexpr double designWidth = 246;
constexpr double designHeight = 218;

struct EmblemPlacement {
    double scale;
    QPointF origin; // where the design's (0, 0) lands
};

// Fits the 246 by 218 design into the frame at the smaller of the two ratios and centres what is
// left over. The design's (0, 0), the disc's centre, lies 104 units from the left and top of that
// box. A frame of 246 by 300 gives scale 1 and 82 of spare height, so the origin lands at (104, 41
// + 104) = (104, 145).
EmblemPlacement place(const QRectF& frame) {
    const double s = std::min(frame.width() / designWidth, frame.height() / designHeight);
    return {s, QPointF(frame.left() + (frame.width() - designWidth * s) / 2 + 104 * s,
                       frame.top() + (frame.height() - designHeight * s) / 2 + 104 * s)};
}

} // namespace

Emblem::Emblem(const QColor& body, QWidget* parent)
    : QWidget(parent)
    , m_body(body) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void Emblem::setBody(const QColor& body) {
    m_body = body;
    update();
}

// Works on any painter and leaves its state as it found it, since the translation and scale are
// undone by the final restore. An empty frame draws nothing. The shapes are given in design units
// and painted from back to front, so their order matters.
void Emblem::paint(QPainter& painter, const QRectF& frame, const QColor& body) {
    if (frame.width() <= 0 || frame.height() <= 0) {
        return;
    }
    const EmblemPlacement at = place(frame);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(at.origin);
    painter.scale(at.scale, at.scale);
    QPainterPath lobe;
    lobe.moveTo(-86.6, 50);
    lobe.quadTo(-80, 80, -86, 110);
    lobe.quadTo(-48, 100, -40.7, 91.4);
    lobe.closeSubpath();
    // The lobe starts and ends on the disc's rim (86.6 and 50 are the sides of a right triangle
    // with hypotenuse 100), so its straight closing edge is hidden inside the disc and the two
    // fills read as one outline.
    painter.fillPath(lobe, body);
    QPainterPath disc;
    disc.addEllipse(QRectF(-100, -100, 200, 200));
    painter.fillPath(disc, body);
    QPainterPath triangle;
    triangle.moveTo(65.9, -67);
    triangle.lineTo(108.9, -76.3);
    triangle.lineTo(86.8, -36);
    triangle.closeSubpath();
    painter.fillPath(triangle, Palette::accentOrange());
    // The stroke has the fill's colour and adds 3 units all round; its round joins are what soften
    // the triangle's corners.
    QPen edge(Palette::accentOrange(), 6, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    edge.setMiterLimit(10);
    painter.strokePath(triangle, edge);
    QPainterPath dot;
    dot.addEllipse(QRectF(11.5, -56.1, 24, 24));
    painter.fillPath(dot, Palette::ink());
    QPainterPath leaf;
    leaf.moveTo(16, 22);
    leaf.cubicTo(-4, 0, -50, 12, -74, 44);
    leaf.cubicTo(-40, 62, 2, 62, 16, 22);
    leaf.closeSubpath();
    painter.fillPath(leaf, QColor(255, 231, 163));
    painter.restore();
}

QRectF Emblem::drawnBounds(const QRectF& frame) {
    const EmblemPlacement at = place(frame);
    // The shapes' extent in design units: the disc and lobe on the left and bottom, the triangle (with half
    // its 6-unit stroke) on the top and right.
    const QRectF design(-100, -79.3 - 3, 108.9 + 3 + 100, 110 + 79.3 + 3);
    return QRectF(at.origin + design.topLeft() * at.scale, design.size() * at.scale);
}

void Emblem::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_body);
}

// MacCopiedToast

MacCopiedToast::MacCopiedToast(const QString& text, QWidget* parent)
    : QWidget(parent)
    , m_text(text) {
    setObjectName(u"copied-toast"_s);
    // Clicks pass through to whatever the toast covers.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(Fonts::system(13, QFont::Medium));
    setAccessibleName(text);
}

void MacCopiedToast::setText(const QString& text) {
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    // The toast sets its own geometry from sizeHint, which measures m_text, so the new text has to
    // be stored before this call.
    placeAtBottom();
    update();
}

QSize MacCopiedToast::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(m_text) + 32)), int(std::ceil(metrics.height() + 16))};
}

// Centres the toast with its lower edge 16 above the parent's: 120 by 32 in a parent of 400 by 300
// lands at (140, 252). The parent's size is read at the moment of the call, and without a parent
// nothing happens.
void MacCopiedToast::placeAtBottom() {
    if (QWidget* host = parentWidget()) {
        const QSize size = sizeHint();
        setGeometry((host->width() - size.width()) / 2, host->height() - 16 - size.height(), size.width(),
                    size.height());
        // Siblings added after the toast would otherwise be painted over it.
        raise();
    }
}

void MacCopiedToast::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The regular material: a translucent backdrop with a faint edge.
    const bool dark = Palette::isDark();
    QColor fill = dark ? QColor(44, 48, 58) : QColor(250, 250, 252);
    fill.setAlphaF(0.9f);
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.fillPath(capsule(body), fill);
    painter.setPen(QPen(FormControls::cardOutline(), 1));
    painter.drawPath(capsule(body));
    painter.setPen(Palette::label());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, m_text);
}

// PermissionBar

namespace {

class WarningIcon : public QWidget {
public:
    explicit WarningIcon(QWidget* parent)
        : QWidget(parent) {
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        Symbols::paint(painter, u"exclamationmark.triangle.fill"_s, QRectF(rect()), Palette::accentOrange());
    }
};

} // namespace

// Keeps a reference to the state, which must therefore outlive the bar. The message and button
// start empty and get their texts from the refresh at the end.
PermissionBar::PermissionBar(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state) {
    setObjectName(u"permission-bar"_s);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new WarningIcon(this), 0, Qt::AlignVCenter);
    m_message = new QLabel(this);
    m_message->setObjectName(u"permission-message"_s);
    row->addWidget(m_message, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* open = new PillButton(PillButton::Style::secondary, QString(), 24, this);
    open->setObjectName(u"permission-open-settings"_s);
    m_open = open;
    row->addWidget(open, 0, Qt::AlignVCenter);
    connect(open, &QAbstractButton::clicked, this, [this] {
        // The flag is read again at the click: it may have changed since the text was drawn.
        openPrivacySettings(anchor(), window());
    });
    connect(&m_state, &AppState::micOKChanged, this, &PermissionBar::refresh);
    // Queued: the texts read the stored setting, which the state writes after announcing it.
    connect(&m_state, &AppState::languageChanged, this, &PermissionBar::refresh, Qt::QueuedConnection);
    refresh();
}

// The microphone comes first: the accessibility page is chosen once the microphone is allowed.
// refresh tests the same flag, so the message and the page the button opens agree.
QString PermissionBar::anchor() const {
    return m_state.micOK() ? u"Privacy_Accessibility"_s : u"Privacy_Microphone"_s;
}

// Picks one of three messages. A missing microphone wins even on Wayland, because there is a
// setting for that. With the microphone allowed, the text speaks of accessibility without checking
// that it is really missing, so the bar makes sense only while one of the two permissions is.
void PermissionBar::refresh() {
    // No setting gives trust on Wayland: the bar says what that session allows and offers no settings.
    const bool wayland = m_state.micOK() && Permissions::current().accessibilityBlock() ==
                                                Permissions::AccessibilityBlock::wayland;
    if (wayland) {
        m_message->setText(
            tr2(u"Wayland keeps other apps private: text reaches only apps that run through XWayland."_s,
                u"Wayland 不让读取其他应用：文字只能输入到通过 XWayland 运行的应用里。"_s));
    } else {
        m_message->setText(
            m_state.micOK() ? tr2(u"Accessibility is off, so text can't be typed into other apps."_s,
                                  u"还没给「辅助功能」权限，字贴不进别的 App。"_s)
                            : tr2(u"Velmora can't use the microphone yet."_s, u"Velmora 还不能用麦克风。"_s));
    }
    m_message->setAccessibleName(m_message->text());
    m_open->setText(tr2(u"Open Settings…"_s, u"打开系统设置…"_s));
    m_open->setAccessibleName(m_open->text());
    // The button returns as soon as a later refresh finds a case that a setting can solve; its
    // text is set above even while it is hidden.
    m_open->setVisible(!wayland);
}
