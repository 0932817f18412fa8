/*
 * Turns an application's identity into a category, the category into a style word, and that word
 * into the base of a clean-up request. The KnownApplications tables are the one source:
 * categoryTables() pairs each with a category, categoryByBundleID() flattens their bundle
 * identifiers into a hash, and categoryOf() asks the hash first and the tables second. The words
 * from rawValue() are also the JSON form, so changing a style's word makes fromJson() refuse
 * objects written with the old one.
 */
#include "cleanup/AppStyle.h"

#include "learning/DictionaryStore.h"
#include "platform/KnownApplications.h"

#include <QHashFunctions>
#include <QJsonArray>
#include <array>

using namespace Qt::Literals::StringLiterals;

namespace Styles {

// The standard case leaves the switch and shares the last return with a value outside the enum, so
// every path has a result.
QString rawValue(Style style) {
    switch (style) {
    case Style::minimal:
        return u"minimal"_s;
    case Style::casual:
        return u"casual"_s;
    case Style::standard:
        break;
    case Style::formal:
        return u"formal"_s;
    }
    return u"standard"_s;
}

// Compares with each word exactly, so "formal" is found and "Formal" gives none. It walks
// allCases(), so a style absent from that list could be written but not read back.
std::optional<Style> fromRawValue(const QString& text) {
    for (Style style : allCases()) {
        if (rawValue(style) == text) {
            return style;
        }
    }
    return std::nullopt;
}

const QList<Style>& allCases() {
    static const QList<Style> cases{Style::minimal, Style::casual, Style::standard, Style::formal};
    return cases;
}

} // namespace Styles

namespace AppCategories {

QString rawValue(AppCategory category) {
    switch (category) {
    case AppCategory::code:
        return u"code"_s;
    case AppCategory::chat:
        return u"chat"_s;
    case AppCategory::email:
        return u"email"_s;
    case AppCategory::other:
        break;
    }
    return u"other"_s;
}

std::optional<AppCategory> fromRawValue(const QString& text) {
    for (AppCategory category : allCases()) {
        if (rawValue(category) == text) {
            return category;
        }
    }
    return std::nullopt;
}

const QList<AppCategory>& allCases() {
    static const QList<AppCategory> cases{AppCategory::code, AppCategory::chat, AppCategory::email,
                                          AppCategory::other};
    return cases;
}

} // namespace AppCategories

size_t qHash(Style style, size_t seed) {
    return qHash(Styles::rawValue(style), seed);
}

size_t qHash(AppCategory category, size_t seed) {
    return qHash(AppCategories::rawValue(category), seed);
}

size_t qHash(const AppStyle& style, size_t seed) {
    return qHashMulti(seed, style.bundleID, style.name, style.style);
}

QJsonObject AppStyle::toJson() const {
    return QJsonObject{{u"bundleID"_s, bundleID}, {u"name"_s, name}, {u"style"_s, Styles::rawValue(style)}};
}

std::optional<AppStyle> AppStyle::fromJson(const QJsonObject& object) {
    const QJsonValue bundleID = object.value(u"bundleID"_s);
    const QJsonValue name = object.value(u"name"_s);
    const QJsonValue style = object.value(u"style"_s);
    // QJsonObject::value() gives Undefined for an absent key, which fails isString() just as a
    // number or null does.
    if (!bundleID.isString() || !name.isString() || !style.isString()) {
        return std::nullopt;
    }
    const std::optional<Style> known = Styles::fromRawValue(style.toString());
    if (!known) {
        return std::nullopt;
    }
    return AppStyle{bundleID.toString(), name.toString(), *known};
}

namespace {

// The classes of application that have a category, in the order the built-in table is filled.
struct CategoryTable {
    // Kept by reference, so the table has to outlive this entry, which itself stays until the
    // process ends.
    const KnownApplications::Table& table;
    AppCategory category;
};

const std::array<CategoryTable, 4>& categoryTables() {
    static const std::array<CategoryTable, 4> tables{{
        {KnownApplications::terminalBundleIDs(), AppCategory::code},
        {KnownApplications::codeEditors(), AppCategory::code},
        {KnownApplications::chatApplications(), AppCategory::chat},
        {KnownApplications::mailApplications(), AppCategory::email},
    }};
    return tables;
}

// The hash matches identifiers exactly; an identity it lacks is tried against each table's own
// contains(). None means that no table knows it.
std::optional<AppCategory> categoryOf(const QString& identity) {
    if (const auto found = AppStyle::categoryByBundleID().constFind(identity);
        found != AppStyle::categoryByBundleID().constEnd()) {
        return *found;
    }
    // Linux identities: a later table wins, as it does in the built-in table.
    std::optional<AppCategory> category;
    for (const CategoryTable& entry : categoryTables()) {
        if (entry.table.contains(identity)) {
            category = entry.category;
        }
    }
    return category;
}

} // namespace

const QHash<QString, AppCategory>& AppStyle::categoryByBundleID() {
    static const QHash<QString, AppCategory> table = [] {
        QHash<QString, AppCategory> made;
        for (const CategoryTable& entry : categoryTables()) {
            for (const QString& id : entry.table.bundleIDs()) {
                // insert() overwrites, so an identifier listed both as a code editor and as a chat
                // application ends up as chat.
                made.insert(id, entry.category);
            }
        }
        return made;
    }();
    return table;
}

QString AppStyle::styleWord(const std::optional<QString>& bundleID) {
    // No identifier and an unknown one both give an empty category and fall to "standard" at the
    // end, as AppCategory::other does. An identifier from the mail table becomes email and returns
    // "formal".
    if (const std::optional<AppCategory> category = bundleID ? categoryOf(*bundleID) : std::nullopt) {
        switch (*category) {
        case AppCategory::code:
            return Styles::rawValue(Style::minimal);
        case AppCategory::chat:
            return Styles::rawValue(Style::casual);
        case AppCategory::email:
            return Styles::rawValue(Style::formal);
        case AppCategory::other:
            break;
        }
    }
    return Styles::rawValue(Style::standard);
}

QJsonObject AppStyle::cleanupContext(const std::optional<QString>& bundleID) {
    return QJsonObject{
        {u"style"_s, styleWord(bundleID)},
        {u"rules"_s, QString()},
        {u"terms"_s, QJsonArray::fromStringList(DictionaryStore::sharedManualTerms())},
    };
}
