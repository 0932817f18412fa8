/*
 * Builds the sidebar and keeps its highlights in step with state that lives elsewhere. A click
 * writes to AppState, opens the settings panel or opens a web page, and then calls follow(). That
 * method reads the current tab and the panel's route and sets the tabs and icon buttons from them.
 * The change signals of both objects call it too, so a change made outside the sidebar shows as
 * well. The buttons thus hold no state of their own that counts.
 */
#include "ui/window/Sidebar.h"

#include "BuildInfo.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/Symbols.h"
#include "platform/UrlOpener.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/settings/PanelState.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const QString& english, const QString& chinese) {
    return InterfaceLanguage::localized(english, chinese);
}

// A tab of the sidebar: its icon and text on a rounded rectangle that is filled while it is selected.
class SidebarTab : public QAbstractButton {
public:
    SidebarTab(const QString& symbol, const QString& text, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(symbol) {
        ButtonKeys::pressOnReturn(this);
        KitAccessible::setRole(this, QAccessible::PageTab);
        setText(text);
        setAccessibleName(text);
        setCheckable(true);
        // Qt doesn't keep the tabs exclusive; follow() checks the one that matches the state and
        // unchecks the others.
        setAutoExclusive(false);
        setCursor(Qt::PointingHandCursor);
        // The tab takes the focus from the keyboard only, so a click leaves it where it was.
        setFocusPolicy(Qt::TabFocus);
        setFont(Fonts::system(15));
        setFixedHeight(36);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {160, 36}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked() || isDown()) {
            painter.fillPath(roundedRect(QRectF(rect()), 10), Palette::label(0.06));
        }
        const QColor ink = Palette::label();
        // The icon at 18 in a 24-wide frame, 10 in from the edge; the text 10 after the frame.
        Symbols::paint(painter, m_symbol, QRectF(10 + 3, (height() - 18) / 2.0, 18, 18), ink);
        painter.setPen(ink);
        painter.setFont(font());
        // The text starts at 10 + 24 + 10 = 44, and taking 54 off the width leaves 10 free on the
        // right: a tab 196 wide has its text between 44 and 186.
        Fonts::drawCentredLine(painter, QRectF(10 + 24 + 10, 0, width() - 54, height()), text());
        FocusRing::paint(painter, this, QRectF(rect()), 10);
    }

private:
    QString m_symbol;
};

// The product's name in `textPrimary`, which follows the appearance.
class BrandName : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, Palette::textPrimary.color());
        setPalette(p);
        QLabel::paintEvent(event);
    }
};

class SidebarDivider : public QWidget {
public:
    explicit SidebarDivider(QWidget* parent)
        : QWidget(parent) {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor line = Palette::label(0.12);
        // Multiplied rather than set, so that whatever alpha the palette gives for the label
        // colour still counts.
        line.setAlphaF(line.alphaF() * 0.6f);
        painter.fillRect(QRectF(2, 0, width() - 4, 1), line);
    }
};

struct TabRow {
    AppState::Tab tab;
    const char16_t* english;
    const char16_t* chinese;
    const char16_t* symbol;
};

// The order matters: follow() compares a tab's position in this table with the number of its
// AppState::Tab value. A new row has to stand at the position its value has, or the wrong tab
// lights up.
constexpr TabRow tabRows[] = {
    {AppState::Tab::home, u"Home", u"首页", u"house"},
    {AppState::Tab::history, u"History", u"历史", u"clock"},
    {AppState::Tab::dictionary, u"Dictionary", u"词典", u"book"},
};

} // namespace

// Both objects are kept by reference and must outlive the sidebar. The texts are chosen for the
// interface language here and not set again afterwards.
DesktopSidebar::DesktopSidebar(AppState& state, SettingsPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_panel(panel) {
    setObjectName(u"sidebar"_s);
    setAccessibleName(u"sidebar"_s);
    setFixedWidth(220);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 48, 12, 0);
    header->setSpacing(8);
    auto* emblem = new Emblem(Palette::brandAmber(), this);
    emblem->setObjectName(u"sidebar-emblem"_s);
    emblem->setFixedSize(28, 25);
    header->addWidget(emblem, 0, Qt::AlignVCenter);
    auto* name = new BrandName(u"Velmora"_s, this);
    name->setFont(Fonts::system(19, QFont::Medium));
    header->addWidget(name, 0, Qt::AlignVCenter);
    header->addStretch(1);
    stack->addLayout(header);

    auto* tabs = new QVBoxLayout;
    tabs->setContentsMargins(2, 19, 2, 0);
    tabs->setSpacing(4);
    for (const TabRow& row : tabRows) {
        auto* tab =
            new SidebarTab(QString::fromUtf16(row.symbol),
                           tr2(QString::fromUtf16(row.english), QString::fromUtf16(row.chinese)), this);
        tab->setObjectName(u"sidebar-tab-"_s + AppState::rawValue(row.tab));
        // Clicking the tab that is already selected unchecks its button although the state stays
        // the same, so the handler can't rely on tabChanged to put the check back.
        connect(tab, &QAbstractButton::clicked, this, [this, value = row.tab] {
            m_state.setTab(value);
            follow(); // a click toggles the button; the tab decides
        });
        tabs->addWidget(tab);
        m_tabs.append(tab);
    }
    stack->addLayout(tabs);
    stack->addStretch(1);
    // The stretch above can shrink to nothing in a low window; this keeps at least 12 between the
    // tabs and the divider.
    stack->addSpacing(12);

    stack->addWidget(new SidebarDivider(this));
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(2, 8, 2, 0);
    bottom->setSpacing(0);
    // Makes a button and registers it in m_icons. It hides the member function of the same name,
    // which only looks up existing buttons.
    const auto iconButton = [this](const QString& identity, const QString& objectName, const QString& symbol,
                                   double scale, const QString& label) {
        auto* button = new CircleButton(symbol, 32, 17, this);
        // The scale applies to the 17 given above: 18.0 / 17.0 brings the symbol to 18, and 1.0
        // leaves it at 17.
        button->setSymbol(symbol, scale);
        button->setObjectName(objectName);
        // This property, not the object name, is what follow() and the lookup by identity go by,
        // so it has to match the strings in isActive().
        button->setProperty("identity", identity);
        button->setFill(nullptr, 0.1, true);
        button->setToolTip(label);
        button->setAccessibleName(label);
        m_icons.append(button);
        return button;
    };
    CircleButton* account = iconButton(u"account"_s, u"sidebar-account"_s, u"person.crop.circle"_s,
                                       18.0 / 17.0, tr2(u"Account"_s, u"账户"_s));
    connect(account, &QAbstractButton::clicked, this, [this] {
        m_panel.open(SettingsPage::Section::account);
        follow();
    });
    bottom->addWidget(account);
    bottom->addStretch(1);
    bottom->addSpacing(8);
    auto* trio = new QHBoxLayout;
    trio->setSpacing(8);
    CircleButton* download = iconButton(u"download"_s, u"sidebar-download"_s, u"iphone"_s, 1.0,
                                        tr2(u"Get mobile app"_s, u"下载手机端"_s));
    connect(download, &QAbstractButton::clicked, this, [this] {
        UrlOpener::current().openURL(webPage(u"/download/"_s));
        // Opening a page changes neither the tab nor the route, and isActive() is false for this
        // identity, so the button ends up off.
        follow();
    });
    CircleButton* settings =
        iconButton(u"settings"_s, u"sidebar-settings"_s, u"gearshape"_s, 1.0, tr2(u"Settings"_s, u"设置"_s));
    connect(settings, &QAbstractButton::clicked, this, [this] {
        m_panel.open(std::nullopt);
        follow();
    });
    CircleButton* help = iconButton(u"help"_s, u"sidebar-help"_s, u"questionmark.circle"_s, 18.0 / 17.0,
                                    tr2(u"Help Center"_s, u"官网帮助"_s));
    connect(help, &QAbstractButton::clicked, this, [this] {
        UrlOpener::current().openURL(webPage(u"/help/"_s));
        follow();
    });
    trio->addWidget(download);
    trio->addWidget(settings);
    trio->addWidget(help);
    bottom->addLayout(trio);
    stack->addLayout(bottom);

    connect(&m_state, &AppState::tabChanged, this, &DesktopSidebar::follow);
    connect(&m_panel, &SettingsPanelState::routeChanged, this, &DesktopSidebar::follow);
    // The signals only report later changes, so the first highlights are set here.
    follow();
}

// No route lights nothing, the account section lights "account", and any other section lights
// "settings". The identities "download" and "help" get false for every route.
bool DesktopSidebar::isActive(const QString& identity, std::optional<SettingsPage::Section> route) {
    if (!route) {
        return false;
    }
    if (*route == SettingsPage::Section::account) {
        return identity == u"account"_s;
    }
    return identity == u"settings"_s;
}

// The path is joined directly to the domain, so it has to begin with a slash.
QUrl DesktopSidebar::webPage(const QString& path) {
    return QUrl(u"https://"_s + QString::fromLatin1(BuildInfo::webDomain) + path);
}

// The number is the position in tabRows, so 0 is Home; one out of range gives null.
QAbstractButton* DesktopSidebar::tabButton(int tab) const {
    return tab >= 0 && tab < m_tabs.size() ? m_tabs[tab] : nullptr;
}

// Gives null for an identity that no button carries.
CircleButton* DesktopSidebar::iconButton(const QString& identity) const {
    for (CircleButton* button : m_icons) {
        if (button->property("identity").toString() == identity) {
            return button;
        }
    }
    return nullptr;
}

// Can run at any time and any number of times, as it only copies state to the buttons.
// setChecked() doesn't emit clicked(), so this never writes the tab back to AppState.
void DesktopSidebar::follow() {
    for (int i = 0; i < m_tabs.size(); ++i) {
        m_tabs[i]->setChecked(int(m_state.tab()) == i);
        // Assistive technology is told separately which tab is selected, with the value just set.
        KitAccessible::setSelected(m_tabs[i], m_tabs[i]->isChecked());
    }
    const auto route = m_panel.route();
    for (CircleButton* button : m_icons) {
        button->setOn(isActive(button->property("identity").toString(), route));
    }
}

void DesktopSidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRect(QRectF(rect()), 16), Palette::sidebarBackground.color());
}
