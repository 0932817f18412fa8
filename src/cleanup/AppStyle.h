#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// Writing styles, in order: "minimal" for code editors and terminals, "casual" for chat, "standard"
// elsewhere, "formal" for e-mail.
enum class Style { minimal, casual, standard, formal };

// Kinds of applications, in order.
enum class AppCategory { code, chat, email, other };

namespace Styles {
QString rawValue(Style style);
std::optional<Style> fromRawValue(const QString& text); // none for any other text
const QList<Style>& allCases();
} // namespace Styles

namespace AppCategories {
QString rawValue(AppCategory category);
std::optional<AppCategory> fromRawValue(const QString& text);
const QList<AppCategory>& allCases();
} // namespace AppCategories

size_t qHash(Style style, size_t seed = 0);
size_t qHash(AppCategory category, size_t seed = 0);

// The writing style chosen for one application. Its identity in lists is the bundle identifier.
struct AppStyle {
    QString bundleID;
    QString name;
    Style style = Style::standard;

    bool operator==(const AppStyle&) const = default;
    const QString& id() const { return bundleID; }

    // {"bundleID", "name", "style"}; reading needs all three, with a known style word.
    QJsonObject toJson() const;
    static std::optional<AppStyle> fromJson(const QJsonObject& object);

    // The built-in categories of well-known applications by macOS bundle identifier (29 of them, none
    // "other").
    static const QHash<QString, AppCategory>& categoryByBundleID();

    // The style word of an application: its category's style, "standard" when it has none (or none is
    // frontmost). Bundle identifiers compare exactly, letter case included; the Linux identities of the same
    // classes of application (KnownApplications) without regard to case.
    static QString styleWord(const std::optional<QString>& bundleID);

    // The base of a clean-up request for the application: "style" (its style word), "rules" (always empty)
    // and "terms" (the user's own dictionary words, read now).
    static QJsonObject cleanupContext(const std::optional<QString>& bundleID);
};

size_t qHash(const AppStyle& style, size_t seed = 0);
