#include "cleanup/AppStyle.h"

#include "learning/DictionaryStore.h"

#include <QHashFunctions>
#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

namespace Styles {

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
    if (!bundleID.isString() || !name.isString() || !style.isString()) {
        return std::nullopt;
    }
    const std::optional<Style> known = Styles::fromRawValue(style.toString());
    if (!known) {
        return std::nullopt;
    }
    return AppStyle{bundleID.toString(), name.toString(), *known};
}

const QHash<QString, AppCategory>& AppStyle::categoryByBundleID() {
    static const QHash<QString, AppCategory> table = [] {
        QHash<QString, AppCategory> made;
        const auto fill = [&made](std::initializer_list<const char16_t*> ids, AppCategory category) {
            for (const char16_t* id : ids) {
                made.insert(QString::fromUtf16(id), category);
            }
        };
        // The terminals in which voice commands act; two of them are editors as well.
        fill({u"com.apple.Terminal", u"com.googlecode.iterm2", u"dev.warp.Warp-Stable",
              u"com.mitchellh.ghostty", u"com.microsoft.VSCode", u"com.todesktop.230313mzl4w4u92"},
             AppCategory::code);
        fill({u"com.microsoft.VSCode", u"com.todesktop.230313mzl4w4u92", u"dev.zed.Zed",
              u"com.apple.dt.Xcode", u"com.sublimetext.4", u"com.jetbrains.intellij",
              u"com.jetbrains.pycharm", u"com.jetbrains.WebStorm", u"com.exafunction.windsurf"},
             AppCategory::code);
        fill({u"com.tencent.xinWeChat", u"com.tinyspeck.slackmacgap", u"com.apple.MobileSMS",
              u"ru.keepcoder.Telegram", u"com.hnc.Discord", u"net.whatsapp.WhatsApp", u"com.electron.lark",
              u"com.bytedance.lark.Feishu", u"com.alibaba.DingTalkMac", u"com.tencent.qq",
              u"com.tencent.WeWorkMac"},
             AppCategory::chat);
        fill({u"com.apple.mail", u"com.microsoft.Outlook", u"com.readdle.smartemail-Mac",
              u"com.superhuman.electron", u"com.google.Chrome.app.gmail"},
             AppCategory::email);
        return made;
    }();
    return table;
}

QString AppStyle::styleWord(const std::optional<QString>& bundleID) {
    if (bundleID) {
        const auto found = categoryByBundleID().constFind(*bundleID);
        if (found != categoryByBundleID().constEnd()) {
            switch (*found) {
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
