/*
 * Builds the open settings panel for a single section: a fixed-width rail of section buttons
 * beside that section's page, on a rounded background painted by hand. Everything is decided in
 * the constructor and the highlighted entry does not change afterwards, so showing another section
 * takes a new view. A click goes out to the panel state, as `setRoute` from the rail or `close`
 * from the close button, and nothing here is updated in answer. The uploads page supplies its own
 * title and close button, which are looked up by object name so that the accessors work for both
 * layouts.
 */
#include "ui/settings/PanelView.h"

#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/settings/PageView.h"
#include "ui/settings/PanelState.h"
#include "ui/settings/UploadSpaceSettings.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// The entries are measured from this width: 190 less the rail's margins of 10 on each side leaves
// them 170. The background paints its sidebar colour over the same width.
constexpr int railWidth = 190;

// One entry of the rail: the section's symbol and title, highlighted while it is the open section.
class RailEntry : public QAbstractButton {
public:
    // The selection is fixed for the entry's lifetime and drives both the painted highlight and
    // the state reported to assistive technology.
    RailEntry(SettingsPage::Section section, bool selected, QWidget* parent)
        : QAbstractButton(parent)
        , m_section(section)
        , m_selected(selected) {
        ButtonKeys::pressOnReturn(this);
        KitAccessible::setRole(this, QAccessible::PageTab);
        KitAccessible::setSelected(this, selected);
        // `railEntry` finds entries by this name, so prefix and raw value must match what it
        // builds, e.g. settings-cat-privacy.
        setObjectName(u"settings-cat-"_s + SettingsPage::rawValue(section));
        setText(SettingsPage::title(section));
        setAccessibleName(text());
        // The title has the entry's 170 less 42 before it and 12 after it, so 116. Font and insets
        // must stay the same as in `paintEvent`, or the tooltip would not agree with the ellipsis.
        if (QFontMetricsF(Fonts::system(14)).horizontalAdvance(text()) > railWidth - 20 - 42 - 12) {
            setToolTip(text()); // the whole title of one cut short
        }
        setCheckable(false);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(34);
    }

    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override { return {railWidth - 20, 34}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_selected) {
            painter.fillPath(roundedRect(rect(), 10), Palette::label(0.07));
        }
        const QColor ink = Palette::label(isDown() ? 0.6 : 0.9);
        // Centred by hand: in a height of 34 the symbol, 16 high, starts at 9. Across it spans 12
        // to 32, which leaves a gap of 10 before the title at 42.
        Symbols::paint(painter, SettingsPage::icon(m_section), QRectF(12, (height() - 16) / 2.0, 20, 16),
                       ink);
        painter.setPen(ink);
        painter.setFont(Fonts::system(14));
        // 12 in from the trailing edge as from the leading one; a title too long for that ends in an
        // ellipsis.
        Fonts::drawCentredLine(painter, QRectF(42, 0, width() - 42 - 12, height()), text());
        FocusRing::paint(painter, this, QRectF(rect()), 10);
    }

private:
    SettingsPage::Section m_section;
    bool m_selected;
};

} // namespace

SettingsPanelView::SettingsPanelView(SettingsPage::Section section, SettingsPanelState& panel,
                                     QWidget* parent)
    : QWidget(parent)
    , m_section(section) {
    setObjectName(u"settings-panel"_s);
    setMinimumSize(560, 360);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* rail = new QWidget(this);
    rail->setObjectName(u"settings-rail"_s);
    rail->setFixedWidth(railWidth);
    auto* entries = new QVBoxLayout(rail);
    entries->setContentsMargins(10, 0, 10, 10);
    entries->setSpacing(2);
    auto* caption = new QLabel(InterfaceLanguage::localized(u"Settings"_s, u"设置"_s), rail);
    caption->setFont(Fonts::system(13));
    caption->setStyleSheet(u"color: %1; padding: 24px 0 10px 12px"_s.arg(Palette::textMuted.color().name()));
    entries->addWidget(caption);
    for (SettingsPage::Section entry : SettingsPage::railSections()) {
        // Sections missing from the rail, cmd and cloudSync, match no entry, so the panel then
        // shows none highlighted.
        auto* button = new RailEntry(entry, entry == section, rail);
        // The panel state is the receiver and the lambda holds only it and the section, so the
        // handler needs nothing of this view once the route changes.
        connect(button, &QAbstractButton::clicked, &panel, [&panel, entry] { panel.setRoute(entry); });
        entries->addWidget(button);
        m_entries.append(button);
    }
    entries->addStretch(1);
    row->addWidget(rail);

    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (section == SettingsPage::Section::uploads) {
        // The uploads page brings its own header (title, search, upload, close).
        auto* uploads = new UploadSpaceSettings(
            panel.context.appState(), panel, [&panel] { panel.close(); }, nullptr, content);
        m_title = uploads->findChild<QLabel*>(u"settings-panel-title"_s);
        m_close = uploads->findChild<QAbstractButton*>(u"settings-close"_s);
        m_page = uploads;
        column->addWidget(m_page, 1);
    } else {
        auto* header = new QHBoxLayout;
        header->setContentsMargins(22, 22, 22, 8);
        m_title = new QLabel(SettingsPage::title(section), content);
        KitAccessible::setRole(m_title, QAccessible::Heading);
        m_title->setObjectName(u"settings-panel-title"_s);
        m_title->setFont(Fonts::system(22, QFont::Bold));
        header->addWidget(m_title);
        header->addStretch(1);
        auto* close = new CircleButton(u"xmark"_s, 28, 12, content);
        close->setObjectName(u"settings-close"_s);
        close->setFill(&Palette::textPrimary, 0.08);
        close->setToolTip(InterfaceLanguage::localized(u"Close"_s, u"关闭"_s));
        close->setAccessibleName(close->toolTip());
        connect(close, &QAbstractButton::clicked, &panel, &SettingsPanelState::close);
        m_close = close;
        header->addWidget(close);
        column->addLayout(header);
        m_page = SettingsPage::makePage(section, panel.context, content);
        column->addWidget(m_page, 1);
    }
    row->addWidget(content, 1);
}

// Compares object names, since the entries are kept as plain buttons; null for a section the rail
// does not offer, such as cmd.
QAbstractButton* SettingsPanelView::railEntry(SettingsPage::Section section) const {
    const QString name = u"settings-cat-"_s + SettingsPage::rawValue(section);
    for (QAbstractButton* entry : m_entries) {
        if (entry->objectName() == name) {
            return entry;
        }
    }
    return nullptr;
}

void SettingsPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedRect(rect(), 18);
    painter.fillPath(shape, Palette::settingsPanelBackground.color());
    // The rail's strip is a plain rectangle; without the clip its left corners would stick out
    // past the rounded shape.
    painter.setClipPath(shape);
    painter.fillRect(QRect(0, 0, railWidth, height()), Palette::settingsSidebarBackground.color());
}
