/*
 * One table gives each settings section its stored name and its English and Chinese titles. Going
 * from a section to its row is an index; going from a stored name to a section is a search.
 */
#include "ui/SettingsPage.h"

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
};

// The order must be that of the `Section` enum, because `rowOf` indexes by the case's number:
// `general` is 2 and finds the third row. `cloudSync` and `privacy` share a title but keep
// separate names, so either stored name still resolves.
constexpr std::array<Row, 9> rows{{
    {Section::talk, u"talk", u"Speech", u"说话"},
    {Section::cmd, u"cmd", u"Voice commands", u"语音口令"},
    {Section::general, u"general", u"General", u"通用"},
    {Section::cloudSync, u"cloudSync", u"Data & Privacy", u"数据与隐私"},
    {Section::privacy, u"privacy", u"Data & Privacy", u"数据与隐私"},
    {Section::account, u"account", u"Account", u"账户"},
    {Section::uploads, u"uploads", u"Uploads", u"上传空间"},
    {Section::about, u"about", u"Feedback & About", u"反馈与关于"},
    {Section::personalization, u"personalization", u"Personalization", u"个性化"},
}};

const Row& rowOf(Section section) {
    return rows[size_t(section)];
}

} // namespace

QString rawValue(Section section) {
    return rowOf(section).raw.toString();
}

// The match is exact, case included. An empty or unknown name gives nullopt, and the caller picks
// the fallback.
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

} // namespace SettingsPage
