/*
 * Shows the program's version with an update check, opens the legal pages and lists the
 * open-source notices in a dialog. The notices go from a JSON resource through loadEntries() and
 * decodeEntries(), which check and filter them, into the sheet's constructor, which lays out one
 * box per entry or a short text with a link when there are none. The web addresses of the legal
 * and notices pages are built on siteBase(). The content widget reads the language from AppState
 * at each click on a legal page, and remembers the open sheet so that there is only one at a time.
 */
#include "ui/settings/AboutSection.h"

#include "BuildInfo.h"
#include "base/Json.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/SoftwareUpdater.h"
#include "platform/UrlOpener.h"
#include "ui/kit/ButtonKeys.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// Both texts are read up to their terminating null, so pass literals or other terminated strings.
QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

// Ends without a slash, so a path joined to it has to begin with one.
QString siteBase() {
    return u"https://"_s + QString::fromUtf8(BuildInfo::webDomain);
}

// The colour is written into the style sheet as a fixed value when the label is made, so a later
// change of the palette does not reach it.
QLabel* secondaryLabel(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Fonts::system(pixelSize));
    label->setStyleSheet(u"color: %1"_s.arg(Palette::textMuted.color().name()));
    return label;
}

// A legal row: the title, a flexible space and "Open", all of it one button.
class LegalRow : public QAbstractButton {
public:
    LegalRow(const QString& title, QWidget* parent)
        : QAbstractButton(parent) {
        ButtonKeys::pressOnReturn(this);
        setCursor(Qt::PointingHandCursor);
        // This text is not painted, since paintEvent() leaves the words to the labels; it gives
        // the button its name for assistive technology.
        setText(title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        auto* name = new QLabel(title, this);
        // The labels let the mouse through, so a click on the words lands on the button.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(name);
        row->addStretch(1);
        QLabel* open = secondaryLabel(tr2(u"Open", u"打开"), 13, this);
        open->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(open);
    }
    // The constructor always installs a layout, which is why it is used here without a null check.
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    // The base class leaves painting to its subclasses. Only the focus ring is drawn here; the
    // labels paint themselves on top.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        FocusRing::paint(painter, this, QRectF(rect()), 6);
    }
};

} // namespace

// ---- notices

QString MacOpenSourceEntry::detail() const {
    // Collecting the filled parts first keeps a stray separator out: an empty version with “MIT”
    // gives just “MIT”, and two empty fields give an empty string.
    QStringList parts;
    if (!version.isEmpty()) {
        parts.append(version);
    }
    if (!license.isEmpty()) {
        parts.append(license);
    }
    return parts.join(u" · "_s);
}

// All or nothing: each failure returns a fresh empty list, which drops the entries decoded so far.
// A caller cannot tell this from a valid empty array, and the sheet shows its no-entries text for
// both.
QList<MacOpenSourceEntry> MacOpenSourceSheet::decodeEntries(const QByteArray& json) {
    const std::optional<Json::Value> root = Json::parse(json);
    if (!root || !root->is_array()) {
        return {};
    }
    QList<MacOpenSourceEntry> entries;
    try {
        for (const Json::Value& item : *root) {
            // The reads below look fields up by name, which needs an object.
            if (!item.is_object()) {
                return {};
            }
            MacOpenSourceEntry entry;
            // A required field that cannot be read throws a DecodeError, which the handler below
            // turns into the empty list.
            entry.id = Json::requireString(item, "id");
            entry.name = Json::requireString(item, "name");
            entry.version = Json::requireString(item, "version");
            entry.license = Json::requireString(item, "license");
            entry.homepage = Json::requireString(item, "homepage");
            entry.note = Json::optionalString(item, "note");
            entry.text = Json::requireString(item, "text");
            // A missing or null field leaves the optional unset, which means the entry is for
            // every platform. An empty array is different: it gives a list that is set but names
            // nothing, so the entry is left out below.
            if (const auto platforms = item.find("platforms");
                platforms != item.end() && !platforms->is_null()) {
                if (!platforms->is_array()) {
                    return {};
                }
                QStringList names;
                for (const Json::Value& name : *platforms) {
                    if (!name.is_string()) {
                        return {};
                    }
                    names.append(Json::toQString(name));
                }
                entry.platforms = names;
            }
            // With ["windows"] the entry is left out; with ["mac", "linux"] or no list it is kept.
            // The test comes after all fields are read, so a malformed entry for another platform
            // still empties the whole result.
            if (!entry.platforms || entry.platforms->contains(u"mac"_s)) {
                entries.append(std::move(entry));
            }
        }
    } catch (const Json::DecodeError&) {
        // Only decoding errors end here; any other exception passes on to the caller.
        return {};
    }
    return entries;
}

QList<MacOpenSourceEntry> MacOpenSourceSheet::loadEntries(const QString& path) {
    QFile file(path);
    // The resource is ours and small; anything huge is not it.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 8 * 1024 * 1024) {
        return {};
    }
    // A file of exactly 8,388,608 bytes is still read. The size is asked for only once the file
    // has opened, and the file closes when this function returns.
    return decodeEntries(file.readAll());
}

QUrl MacOpenSourceSheet::openSourcePageUrl() {
    return QUrl(siteBase() + u"/open-source/"_s);
}

MacOpenSourceSheet::MacOpenSourceSheet(QList<MacOpenSourceEntry> entries, QWidget* parent)
    : QDialog(parent)
    , m_entries(std::move(entries)) {
    setObjectName(u"open-source-sheet"_s);
    setWindowTitle(tr2(u"Open Source Licenses", u"开源许可"));
    // From here on only m_entries may be used, because the parameter has been moved from.
    setFixedSize(520, m_entries.isEmpty() ? 200 : 440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr2(u"Open Source Licenses", u"开源许可"), this);
    title->setFont(Fonts::system(15, QFont::DemiBold));
    header->addWidget(title);
    header->addStretch(1);
    auto* done = new BrandButton(tr2(u"Done", u"完成"), this);
    done->setObjectName(u"open-source-done"_s);
    connect(done, &QAbstractButton::clicked, this, &QDialog::accept);
    header->addWidget(done);
    column->addLayout(header);

    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
    // Lets the body take the width of the viewport, so wrapped text and the stretches in the rows
    // have a width to work with.
    scroll->setWidgetResizable(true);
    useKitScrollBars(scroll);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* list = new QVBoxLayout(body);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(14);
    if (m_entries.isEmpty()) {
        list->setContentsMargins(0, 8, 0, 8);
        list->setSpacing(10);
        QLabel* text = secondaryLabel(
            tr2(u"Velmora for Linux is built on its desktop's system libraries, which your distribution "
                u"provides and licenses; it bundles no further third-party libraries.",
                u"Velmora Linux "
                u"版基于桌面系统自带的库构建，这些库由发行版提供并授权，应用未另外随附第三方库。"),
            13, body);
        text->setObjectName(u"open-source-empty"_s);
        text->setWordWrap(true);
        list->addWidget(text);
        // The host shown and the page opened come from the same function, so they cannot drift
        // apart.
        const QString host = openSourcePageUrl().host();
        // The two languages put the host in different places, so the text is made of two
        // translated pieces around it. English reads “View … on”, host, arrow; Chinese starts with
        // “在”, then the host, then the rest of the sentence with the arrow.
        auto* link = new TextButton(tr2(u"View cross-platform open source notices on", u"在") + u' ' + host +
                                        u' ' + tr2(u"↗", u"查看跨端开源披露清单 ↗"),
                                    body);
        link->setObjectName(u"open-source-link"_s);
        link->setColor(&Palette::accentText);
        connect(link, &QAbstractButton::clicked, this,
                [] { UrlOpener::current().openURL(openSourcePageUrl()); });
        list->addWidget(link, 0, Qt::AlignLeft);
    }
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    // The sheet's width less its margins, the scroll bar and the box's own margins.
    const int textWidth = 520 - 2 * 20 - 16 - 2 * 6 - 4;
    for (const MacOpenSourceEntry& entry : m_entries) {
        auto* box = new QGroupBox(body);
        // Ids are not checked for duplicates; two entries with the same id both get a box, under
        // the same object name.
        box->setObjectName(u"open-source-entry-"_s + entry.id);
        auto* lines = new QVBoxLayout(box);
        lines->setContentsMargins(6, 6, 6, 6);
        lines->setSpacing(6);
        auto* top = new QHBoxLayout;
        auto* name = new QLabel(entry.name, box);
        name->setFont(Fonts::system(13, QFont::DemiBold));
        top->addWidget(name);
        top->addStretch(1);
        QLabel* detail = secondaryLabel(entry.detail(), 11, box);
        detail->setObjectName(u"open-source-detail"_s);
        top->addWidget(detail);
        lines->addLayout(top);
        // Strict parsing makes a text with characters not allowed in a URL invalid instead of
        // correcting it.
        const QUrl homepage(entry.homepage, QUrl::StrictMode);
        // A valid URL may still be relative: “lib/page” parses as a bare path without scheme or
        // host and cannot be opened in a browser. Such an entry is listed without its link.
        if (!entry.homepage.isEmpty() && homepage.isValid() && !homepage.scheme().isEmpty() &&
            !homepage.host().isEmpty()) {
            auto* link = new TextButton(entry.homepage, box);
            link->setObjectName(u"open-source-homepage"_s);
            link->setFont(Fonts::system(11));
            link->setColor(&Palette::accentText);
            // The URL is captured by value because the local one ends with this pass of the loop.
            connect(link, &QAbstractButton::clicked, box,
                    [homepage] { UrlOpener::current().openURL(homepage); });
            lines->addWidget(link, 0, Qt::AlignLeft);
        }
        // An absent note and an empty one are treated alike, so no blank line appears in the box.
        if (entry.note && !entry.note->isEmpty()) {
            QLabel* note = secondaryLabel(*entry.note, 11, box);
            note->setObjectName(u"open-source-note"_s);
            note->setWordWrap(true);
            lines->addWidget(note);
        }
        auto* text = new QLabel(entry.text, box);
        text->setFont(mono);
        text->setWordWrap(true);
        // A fixed width lets the wrapped text be laid out once, not once per width the layout tries.
        text->setFixedWidth(textWidth);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(text);
        list->addWidget(box);
    }
    // Takes up the height left over, so a few short entries stay at the top instead of spreading
    // out.
    list->addStretch(1);
    // The body already has its complete layout when it is handed over; from here the scroll area
    // owns it.
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
}

// ---- about

QString MacAboutContent::versionText() {
    const QString version = QString::fromUtf8(BuildInfo::version);
    const QString build = QString::fromUtf8(BuildInfo::buildNumber);
    // Only an empty value is replaced: no version with build “77” gives “Version 0.1.0 (77)”.
    // Passing both values to one arg() call fills the two marks in a single pass, so a percent
    // mark inside the version is not taken for the second one.
    return tr2(u"Version %1 (%2)", u"版本 %1 (%2)")
        .arg(version.isEmpty() ? u"0.1.0"_s : version, build.isEmpty() ? u"1"_s : build);
}

std::optional<QString> MacAboutContent::buildStamp(const QString& value) {
    const QString trimmed = value.trimmed();
    // Compared after trimming, so the placeholder with spaces or a line break around it also
    // counts as no stamp.
    if (trimmed.isEmpty() || trimmed == u"VL_BUILD_STAMP"_s) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<QString> MacAboutContent::buildStamp() {
    return buildStamp(QString::fromUtf8(BuildInfo::buildStamp));
}

QUrl MacAboutContent::legalUrl(const QString& path, bool chinese) {
    // The suffix goes straight onto the end: “/terms” becomes “/terms.zh”. The path therefore has
    // to start with a slash and must not end in one or carry a query.
    return QUrl(siteBase() + path + (chinese ? u".zh"_s : QString()));
}

// The state is kept by reference for the click handlers, so it has to outlive this widget.
MacAboutContent::MacAboutContent(AppState& state, QWidget* parent)
    : QWidget(parent)
    , m_state(state) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* version = new SetGroup(tr2(u"Version", u"版本"), this);
    auto* versionRow = new QWidget(this);
    auto* line = new QHBoxLayout(versionRow);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* versionLabel = new QLabel(versionText(), versionRow);
    versionLabel->setObjectName(u"about-version"_s);
    versionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(versionLabel);
    line->addStretch(1);
    auto* check = new TextButton(tr2(u"Check for updates", u"检查更新"), versionRow);
    check->setObjectName(u"about-check-updates"_s);
    check->setFont(Fonts::system(13, QFont::DemiBold));
    check->setColor(&Palette::accentText);
    connect(check, &QAbstractButton::clicked, this, [this] {
        // This is the top-level window around the widget, or the widget itself if it has no
        // parent. It comes forward before the check starts.
        if (QWidget* top = window()) {
            top->raise();
            top->activateWindow();
        }
        SoftwareUpdater::shared().checkForUpdates();
    });
    m_checkUpdates = check;
    line->addWidget(check);
    version->addRow(versionRow);
    // Without a stamp no row is added, so the group does not show an empty line.
    if (const std::optional<QString> stamp = buildStamp()) {
        QLabel* stampLabel = secondaryLabel(*stamp, 13, this);
        stampLabel->setObjectName(u"about-build-stamp"_s);
        stampLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        version->addRow(stampLabel);
    }
    column->addWidget(version);

    auto* legal = new SetGroup(tr2(u"Legal", u"条款"), this);
    m_terms = new LegalRow(tr2(u"Terms of Service", u"服务条款"), this);
    m_terms->setObjectName(u"about-terms"_s);
    m_privacy = new LegalRow(tr2(u"Privacy Policy", u"隐私政策"), this);
    m_privacy->setObjectName(u"about-privacy"_s);
    m_openSource = new LegalRow(tr2(u"Open Source Licenses", u"开源许可"), this);
    m_openSource->setObjectName(u"about-open-source"_s);
    // The address follows the interface language at the moment of the click.
    connect(m_terms, &QAbstractButton::clicked, this,
            [this] { UrlOpener::current().openURL(legalUrl(u"/terms"_s, m_state.language().isChinese())); });
    connect(m_privacy, &QAbstractButton::clicked, this, [this] {
        UrlOpener::current().openURL(legalUrl(u"/privacy"_s, m_state.language().isChinese()));
    });
    connect(m_openSource, &QAbstractButton::clicked, this, [this] {
        // Set for as long as the sheet exists, so another click in that time does not open a
        // second one.
        if (m_sheet) {
            return;
        }
        // Read afresh each time the sheet opens.
        auto* sheet = new MacOpenSourceSheet(MacOpenSourceSheet::loadEntries(), this);
        // Closing the sheet deletes it, and so does its Done button, which ends the dialog through
        // accept(). The deletion triggers the reset of m_sheet below, and only after that can the
        // sheet be opened again.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        m_sheet = sheet;
        connect(sheet, &QObject::destroyed, this, [this] { m_sheet = nullptr; });
        // Unlike exec(), this returns at once while the sheet is still up, so the sheet has to
        // live on the heap and be freed by the flag set above.
        sheet->open();
    });
    legal->addRows({m_terms, m_privacy, m_openSource});
    column->addWidget(legal);
}

MacOpenSourceSheet* MacAboutContent::openSourceSheet() const {
    // The member is a plain QWidget pointer, so the type is restored here; with no sheet open the
    // cast of null gives null.
    return qobject_cast<MacOpenSourceSheet*>(m_sheet);
}
