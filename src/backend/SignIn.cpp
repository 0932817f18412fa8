#include "backend/SignIn.h"

#include "app/InterfaceLanguage.h"
#include "app/SupportDiagnostics.h"

using namespace Qt::Literals::StringLiterals;

namespace Backend {

namespace {

const QStringList kindNames{u"tooSoon"_s,  u"deviceLimit"_s, u"wrongCode"_s,   u"expired"_s,
                            u"badEmail"_s, u"offline"_s,     u"unavailable"_s, u"accountDeleting"_s};

} // namespace

AuthError::AuthError(Kind kind)
    : Error(u"Backend.AuthError"_s, qint64(kind), kindNames.value(int(kind)))
    , m_kind(kind) {}

AuthError AuthError::tooSoon(int seconds) {
    AuthError error(Kind::TooSoon);
    error.m_seconds = seconds;
    return error;
}

AuthError AuthError::deviceLimit(DeviceLimit limit) {
    AuthError error(Kind::DeviceLimit);
    error.m_limit = std::move(limit);
    return error;
}

QString AuthError::userText() const {
    switch (m_kind) {
    case Kind::TooSoon:
        return InterfaceLanguage::localized(u"Wait %@s before resending."_s, u"%@ 秒后再重发。"_s)
            .replace(u"%@"_s, QString::number(m_seconds));
    case Kind::WrongCode:
        return InterfaceLanguage::localized(u"That code isn't right. Try again."_s,
                                            u"验证码不对，再试一次。"_s);
    case Kind::Expired:
        return InterfaceLanguage::localized(u"The code expired. Click Resend code."_s,
                                            u"验证码已过期，请点重新发送。"_s);
    case Kind::BadEmail:
        return InterfaceLanguage::localized(u"Check the email address."_s, u"邮箱好像不对，检查一下。"_s);
    case Kind::Offline:
        return InterfaceLanguage::localized(u"No internet connection. Check your network."_s,
                                            u"没有网络，检查一下网络。"_s);
    case Kind::AccountDeleting:
        return InterfaceLanguage::localized(
            u"Your previous account is still being deleted. Try again in a minute."_s,
            u"这个邮箱的旧账号还在清理，约一分钟后再试。"_s);
    case Kind::DeviceLimit:
    case Kind::Unavailable:
        break;
    }
    return InterfaceLanguage::localized(u"Velmora is temporarily unavailable. Try again later."_s,
                                        u"Velmora 暂时不可用，稍后再试。"_s);
}

AuthError authRequestFailure(const QString& path, const QString& kind, qint64 code) {
    SupportDiagnostics::log(u"auth_request_failed"_s,
                            {{u"path"_s, path}, {u"kind"_s, kind}, {u"code"_s, code}});
    return AuthError(kind == u"offline"_s ? AuthError::Kind::Offline : AuthError::Kind::Unavailable);
}

} // namespace Backend
