#include "app/SettingsRecovery.h"

#include "backend/AccountBinding.h"
#include "backend/Backend.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryLocalQuery.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

using namespace Qt::Literals::StringLiterals;

namespace SettingsRecovery {

namespace {

const QString local = u"local"_s;

// The signed-in owner among the accounts whose history is on this computer: the one whose personal data is
// open (when its personal account id is its address), else the one opened last, which the current session's
// account was.
std::optional<QString> signedInOwner(const std::optional<QString>& activeOwner) {
    const QStringList owners = HistoryLocalQuery::accountOwners();
    if (activeOwner) {
        const QString active = activeOwner->trimmed().toLower();
        if (owners.contains(active)) {
            return active;
        }
    }
    if (owners.isEmpty()) {
        return std::nullopt;
    }
    return owners.first();
}

} // namespace

bool settingsWereReset() {
    return Defaults::standard().wasReset() || Defaults::shared().wasReset();
}

Rebuilt rebuildSignedInAccount() {
    VELMORA_ASSERT_MAIN_THREAD();
    Rebuilt rebuilt;
    Defaults& defaults = Defaults::standard();
    if (!defaults.wasReset()) {
        return rebuilt;
    }
    const std::optional<QString> session = AuthKeychain::string(u"session"_s);
    if (!session) {
        return rebuilt;
    }
    std::optional<QString> activeOwner = PersonalStorage::knownActiveOwner();
    if (activeOwner == local) {
        activeOwner.reset();
    }
    {
        Backend::AuthLockGuard held;
        Defaults::Batch batch(defaults);
        if (!defaults.textValue(u"email"_s)) {
            if (const std::optional<QString> owner = signedInOwner(activeOwner)) {
                defaults.set(u"email"_s, *owner);
                rebuilt.email = true;
            }
        }
        // The active personal data is this session's account only while the binding names this session on
        // this device; otherwise the binding runs again and finds the account itself.
        if (activeOwner && !defaults.textValue(u"personalAccountID"_s)) {
            const std::optional<QString> deviceId = PersonalStorage::keychainDeviceID();
            const std::optional<QString> binding = PersonalKeychain::string(u"personal-binding-token"_s);
            if (deviceId && binding == Backend::bindingTokenValue(*session, *deviceId)) {
                defaults.set(u"personalAccountID"_s, *activeOwner);
                rebuilt.personalAccount = true;
            }
        }
    }
    // Signed in with a known account: the walk-through was behind this user.
    const std::optional<QString> step = defaults.textValue(u"onboardStep"_s);
    if (defaults.textValue(u"email"_s) && (!step || step == u"login"_s)) {
        Defaults::Batch batch(defaults);
        defaults.set(u"onboardStep"_s, u"done"_s);
        defaults.set(u"onboardedOnce"_s, true);
        rebuilt.onboarding = true;
    }
    SupportDiagnostics::log(u"settings_rebuilt"_s, {{u"email"_s, rebuilt.email},
                                                    {u"personalAccount"_s, rebuilt.personalAccount},
                                                    {u"onboarding"_s, rebuilt.onboarding}});
    return rebuilt;
}

QString resetMessage() {
    return InterfaceLanguage::localized(u"Settings could not be read and were reset to their defaults."_s,
                                        u"设置无法读取，已恢复为默认设置。"_s);
}

} // namespace SettingsRecovery
