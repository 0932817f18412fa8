#include "backend/SignIn.h"
#include "app/SupportDiagnostics.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;
using Kind = Backend::AuthError::Kind;

namespace {

TEST(SignInTest, OnlyAnOfflineTransferIsOffline) {
    TempHome home;
    Defaults::reloadAll();
    EXPECT_EQ(Backend::authRequestFailure(u"v1/auth/start"_s, u"offline"_s, -1009).kind(), Kind::Offline);
    EXPECT_EQ(Backend::authRequestFailure(u"v1/auth/verify"_s, u"server"_s, 503).kind(), Kind::Unavailable);
    SupportDiagnostics::flush();
    QFile file(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject last = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_EQ(last.value(u"event"_s).toString(), u"auth_request_failed"_s);
    EXPECT_EQ(last.value(u"path"_s).toString(), u"v1/auth/verify"_s);
    EXPECT_EQ(last.value(u"kind"_s).toString(), u"server"_s);
    EXPECT_EQ(last.value(u"code"_s).toInteger(), 503);
}

TEST(SignInTest, ErrorsHaveTheirTexts) {
    TempHome home;
    Defaults::reloadAll();
    Defaults::standard().set(u"language"_s, u"en"_s);
    EXPECT_EQ(Backend::AuthError::tooSoon(42).userText(), u"Wait 42s before resending."_s);
    EXPECT_EQ(Backend::AuthError(Kind::DeviceLimit).userText(),
              Backend::AuthError(Kind::Unavailable).userText());
    EXPECT_EQ(Backend::AuthError(Kind::AccountDeleting).userText(),
              u"Your previous account is still being deleted. Try again in a minute."_s);
    Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
    EXPECT_EQ(Backend::AuthError::tooSoon(7).userText(), u"7 秒后再重发。"_s);
    EXPECT_EQ(Backend::AuthError(Kind::WrongCode).userText(), u"验证码不对，再试一次。"_s);
}

} // namespace
