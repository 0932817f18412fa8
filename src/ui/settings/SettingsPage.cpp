/*
 * Keeps the stored name, both titles and the symbol of each settings section in one constant
 * table, read by index from a section and by search from a name.
 */
#include "ui/settings/SettingsPage.h"

#include "core/InterfaceLanguage.h"

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace SettingsPage {

namespace {

struct Row {
    Section section;
    QStringView raw;
    QStringView english;
    QStringView chinese;
    QStringView icon;
};

// The rows must stand in the order of the enum, since `rowOf` uses the section's value as the
// index: privacy is 4 and so has to be the fifth row. A new section needs its row at the same
// position and a larger array size.
constexpr std::array<Row, 9> rows{{
    {Section::talk, u"talk", u"Speech", u"说话", u"mic"},
    {Section::cmd, u"cmd", u"Voice commands", u"语音口令", u"command"},
    {Section::general, u"general", u"General", u"通用", u"gearshape"},
    {Section::cloudSync, u"cloudSync", u"Data & Privacy", u"数据与隐私", u"lock"},
    {Section::privacy, u"privacy", u"Data & Privacy", u"数据与隐私", u"lock"},
    {Section::account, u"account", u"Account", u"账户", u"person.crop.circle"},
    {Section::uploads, u"uploads", u"Uploads", u"上传空间", u"icloud.and.arrow.up"},
    {Section::about, u"about", u"Feedback & About", u"反馈与关于", u"text.bubble"},
    {Section::personalization, u"personalization", u"Personalization", u"个性化", u"star"},
}};

const Row& rowOf(Section section) {
    return rows[size_t(section)];
}

} // namespace

QString rawValue(Section section) {
    return rowOf(section).raw.toString();
}

// The match is exact and case-sensitive: “cloudSync” is found, “cloudsync” gives none.
std::optional<Section> sectionFromRawValue(const QString& raw) {
    for (const Row& row : rows) {
        if (row.raw == raw) {
            return row.section;
        }
    }
    return std::nullopt;
}

QString title(Section section) {
    const Row& row = rowOf(section);
    return InterfaceLanguage::localized(row.english.toString(), row.chinese.toString());
}

QString icon(Section section) {
    return rowOf(section).icon.toString();
}

const QList<Section>& railSections() {
    static const QList<Section> sections{Section::general, Section::talk,    Section::personalization,
                                         Section::privacy, Section::uploads, Section::about,
                                         Section::account};
    return sections;
}

} // namespace SettingsPage
