#include "app/AppWiring.h"

#include "backend/BackendHooks.h"
#include "core/AppState.h"
#include "desktop/ShortcutMonitor.h"
#include "diagnostics/VoiceTextSharing.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DomainProfileStore.h"
#include "platform/Defaults.h"
#include "speech/RelayPreconnect.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"
#include "speech/SpeechAccessPreparation.h"
#include "sync/AccountPersonalization.h"

#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace AppWiring {

void connectSubsystems() {
    BackendHooks::sessionChanging().add([] {
        ContextualCorrectionStore::shared().reload(false);
        SpeechAccessPreparation::shared().reset();
    });
    BackendHooks::speechAccessReset().add([] { SpeechAccessPreparation::shared().reset(); });
    BackendHooks::accountChanged().add([] { AccountPersonalization::shared().accountChanged(); });
    BackendHooks::requestBody().add([](QJsonObject& body) {
        body = VoiceTextSharing::sharesVoiceText(std::move(body), Defaults::standard());
        if (std::optional<QJsonObject> profile = DomainProfileStore::shared().profileForRequest()) {
            body.insert(u"profile"_s, *profile);
        }
    });
    // A warm-up that found a voice relay opens a relay socket for the next round.
    Backend::relayPreconnect().add(
        [](const QUrl& url, const QString& ticket) { RelayPreconnect::shared().open(url, ticket); });
    // Recognition sessions read the language hints of the current setting.
    SonioxSession::setLanguageHints(AppState::shared().languageHints());
    QObject::connect(&AppState::shared(), &AppState::languageHintsChanged,
                     [](const QStringList& hints) { SonioxSession::setLanguageHints(hints); });
    // A change of the Accessibility trust restarts the global shortcuts.
    QObject::connect(&AppState::shared(), &AppState::accessibilityTrustChanged, &ShortcutMonitor::shared(),
                     &ShortcutMonitor::start);
}

} // namespace AppWiring
