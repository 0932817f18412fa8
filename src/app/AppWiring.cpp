#include "app/AppWiring.h"

#include "backend/BackendHooks.h"
#include "diagnostics/VoiceTextSharing.h"
#include "history/HistoryStore.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DomainProfileStore.h"
#include "platform/Defaults.h"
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
    // Corrections learned from history entries go with them.
    HistoryStore::entriesRemoved().add([] { ContextualCorrectionStore::shared().reload(true); });
    BackendHooks::speechAccessReset().add([] { SpeechAccessPreparation::shared().reset(); });
    BackendHooks::accountChanged().add([] { AccountPersonalization::shared().accountChanged(); });
    BackendHooks::requestBody().add([](QJsonObject& body) {
        body = VoiceTextSharing::sharesVoiceText(std::move(body), Defaults::standard());
        if (std::optional<QJsonObject> profile = DomainProfileStore::shared().profileForRequest()) {
            body.insert(u"profile"_s, *profile);
        }
    });
}

} // namespace AppWiring
