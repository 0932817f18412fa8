/*
 * Checks the text shown for each listed update state in English and Chinese, and what a fresh
 * AppUpdate holds. One table drives the text checks, and the stored language setting is switched
 * between the two calls for each row.
 */
#include "core/AppUpdate.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(AppUpdate, StatusTextsInBothLanguages) {
    TempHome home;
    using Kind = AppUpdate::State::Kind;
    struct Case {
        AppUpdate::State state;
        // nullopt means no status text at all, as for idle, which is not the same as an empty
        // string.
        std::optional<QString> english;
        std::optional<QString> chinese;
    };
    const Case cases[] = {
        {{Kind::idle, {}}, std::nullopt, std::nullopt},
        {{Kind::checking, {}}, u"Checking…"_s, u"正在检查…"_s},
        {{Kind::current, {}}, u"You're up to date"_s, u"已是最新版本"_s},
        {{Kind::unpublished, {}}, u"No published update yet"_s, u"暂无已发布更新"_s},
        {{Kind::failed, {}}, u"Couldn't check for updates. Try again."_s, u"检查失败，请重试"_s},
        {{Kind::signIn, {}}, u"Sign in to check for updates"_s, u"请登录后检查更新"_s},
        {AppUpdate::State::available(u"2.4.1"_s), u"Version 2.4.1 is available"_s, u"新版本 2.4.1 可下载"_s},
    };
    for (const Case& c : cases) {
        // statusText takes only the state, so the language must be stored before each call. The
        // 2.4.1 row gives "Version 2.4.1 is available" here and the Chinese text after the switch
        // below.
        Defaults::standard().set(u"language"_s, u"en"_s);
        EXPECT_EQ(AppUpdate::statusText(c.state), c.english);
        Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
        EXPECT_EQ(AppUpdate::statusText(c.state), c.chinese);
    }
    // Nothing changes a view's model: no status, no download, no notes.
    AppUpdate update;
    EXPECT_EQ(update.state().kind, Kind::idle);
    EXPECT_TRUE(update.downloadURL().isEmpty());
    EXPECT_TRUE(update.notes().isEmpty());
}
