/*
 * Maps an update state to the status line a view shows, with each wording passed to
 * InterfaceLanguage::localized as an English and Chinese pair; the constructor leaves the members
 * at their defaults, so a new object is idle.
 */
#include "core/AppUpdate.h"

#include "core/InterfaceLanguage.h"

using namespace Qt::Literals::StringLiterals;

AppUpdate::AppUpdate(QObject* parent)
    : QObject(parent) {}

std::optional<QString> AppUpdate::statusText(const State& state) {
    using Kind = State::Kind;
    switch (state.kind) {
    case Kind::idle:
        // No value, rather than an empty string, lets a caller tell "show no line" from a text.
        return std::nullopt;
    case Kind::checking:
        return InterfaceLanguage::localized(u"Checking…"_s, u"正在检查…"_s);
    case Kind::current:
        return InterfaceLanguage::localized(u"You're up to date"_s, u"已是最新版本"_s);
    case Kind::unpublished:
        return InterfaceLanguage::localized(u"No published update yet"_s, u"暂无已发布更新"_s);
    case Kind::failed:
        return InterfaceLanguage::localized(u"Couldn't check for updates. Try again."_s,
                                            u"检查失败，请重试"_s);
    case Kind::signIn:
        return InterfaceLanguage::localized(u"Sign in to check for updates"_s, u"请登录后检查更新"_s);
    case Kind::available:
        // Replaced after the lookup, so a catalog translation keeps its own placeholder.
        return InterfaceLanguage::localized(u"Version %@ is available"_s, u"新版本 %@ 可下载"_s)
            .replace(u"%@"_s, state.version);
    }
    // Reached only when kind holds a value outside the enumerators.
    return std::nullopt;
}
