#include "app/AppWiring.h"

#include "backend/AccountBinding.h"
#include "backend/AccountServices.h"
#include "backend/BackendHooks.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/SoftwareUpdater.h"
#include "desktop/EditWatcher.h"
#include "desktop/OwnAccessibility.h"
#include "desktop/ShortcutMonitor.h"
#include "diagnostics/VoiceTextSharing.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "history/SonioxRetryRecognizer.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"
#include "learning/StyleLearner.h"
#include "personal/PersonalSyncState.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "speech/RecognitionDiagnostics.h"
#include "speech/RelayPreconnect.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"
#include "speech/SpeechAccessPreparation.h"
#include "sync/AccountDataSync.h"
#include "sync/AccountPersonalization.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/settings/PanelState.h"

#include <QApplication>
#include <QCoroTask>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

namespace {

QCoro::Task<void> signOutThen(std::function<void()> finished) {
    co_await Backend::signOut();
    finished();
}

// Checking for updates tells where updates come from, in a window that waits for nobody.
void presentUpdateAnswer(const QString& text) {
    static QPointer<QMessageBox> box;
    if (!box) {
        box = new QMessageBox(QMessageBox::Information, u"Velmora"_s, text, QMessageBox::Ok);
        box->setObjectName(u"update-check"_s);
        box->setAttribute(Qt::WA_DeleteOnClose);
    }
    box->setText(text);
    box->show();
    box->raise();
    box->activateWindow();
}

// The toolkit's catalog for an interface code ("qtbase_zh_CN"); none for English, the toolkit's own.
QString toolkitCatalog(const QString& code) {
    if (code == u"en"_s || code.isEmpty()) {
        return {};
    }
    if (code == u"zh-Hans"_s) {
        return u"qtbase_zh_CN"_s;
    }
    if (code == u"zh-Hant"_s) {
        return u"qtbase_zh_TW"_s;
    }
    if (code == u"pt"_s) {
        return u"qtbase_pt_BR"_s; // the only Portuguese the toolkit ships
    }
    return u"qtbase_"_s + code;
}

// The toolkit's own texts (the stock buttons of message boxes, the edit menus of text fields) speak the
// interface language, from the toolkit's catalogs installed on the system; English where none is.
void followInterfaceLanguageInToolkitTexts() {
    static QPointer<QTranslator> installed;
    const auto load = [] {
        if (installed) {
            QCoreApplication::removeTranslator(installed);
            delete installed;
        }
        const QString catalog = toolkitCatalog(InterfaceLanguage::preference());
        if (catalog.isEmpty()) {
            return;
        }
        auto* translator = new QTranslator(qApp);
        if (!translator->load(catalog, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            delete translator;
            return;
        }
        QCoreApplication::installTranslator(translator);
        installed = translator;
    };
    load();
    // Direct: the setting is stored before the change is announced, and views rebuilt on it read the texts.
    QObject::connect(&AppState::shared(), &AppState::languageChanged, qApp, load);
}

void connectDictionary() {
    // Made here, on the main thread: recognition sessions, clean-up requests and history retries read its
    // terms from other threads (DictionaryStore::sharedManualTerms...) and never make it.
    DictionaryStore* dictionary = &DictionaryStore::shared();
    Backend::AccountServices::setEnsureDictionaryStore([] { DictionaryStore::shared(); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, dictionary,
                     [dictionary](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             dictionary->applicationBecameActive();
                         }
                     });
}

// The account binding: the stores ask it for a sync and whether they may record changes, and the history
// statistics take its owner, policy and records. It is made once the event loop runs, opening the account
// present at launch.
void connectAccountPersonalization() {
    Backend::AccountServices::setVerifyBinding([] { AccountPersonalization::shared().verifyBinding(); });
    DictionaryStore::setReadyForChanges([] { return AccountPersonalization::shared().isReadyForChanges(); });
    DictionaryStore::setChangeRecorder(
        [](const QList<DictionaryStore::Word>& next, const QList<DictionaryStore::Word>& current) {
            return AccountPersonalization::shared().recordDictionaryChange(next, current);
        });
    DictionaryStore::setWordBatchRecorder(
        [](const QString& text) { AccountPersonalization::shared().recordWordBatch(text); });
    HistoryStore::StatisticsBinding& statistics = HistoryStore::statisticsBinding();
    statistics.owner = [] {
        return AccountPersonalization::shared().owner();
    };
    statistics.learningHistoryAllowed = [] {
        return AccountPersonalization::shared().policy().value(u"learningHistory"_s, false);
    };
    statistics.recordLearningHistory =
        [](const QString& component, const QMap<QString, HistoryStore::Day>& days, const QString& owner) {
            AccountPersonalization::shared().recordLearningHistory(component, days, owner);
        };
    statistics.records = [] {
        const PersonalSyncState& saved = AccountPersonalization::shared().saved();
        return QList<PersonalRecord>(saved.records.cbegin(), saved.records.cend());
    };
    QTimer::singleShot(0, qApp, [] {
        // The settings profile follows the account: the projection hands it the settings records, and its
        // captures ask the binding for a sync. Registered before the binding's first projection.
        AccountDataSync& profile = AccountDataSync::shared();
        profile.verifyBinding = [] {
            AccountPersonalization::shared().verifyBinding();
        };
        AccountPersonalization::shared().setSettingsProfileApply(
            [](const QList<PersonalRecord>& records, const QString& owner) {
                AccountDataSync::shared().applyProfile(records, owner);
            });
    });
}

void connectStyleLearner() {
    // A corrected dictation only makes sure the learner exists: it keeps and projects what is stored and
    // synchronised, and nothing feeds it edits.
    EditWatcher::shared().userEdited.add([](const QString&, const QString&) { StyleLearner::shared(); });
    // Switching the AI history setting drops whatever learning was in flight.
    QObject::connect(&AppState::shared(), &AppState::styleLearningReset, qApp,
                     [] { StyleLearner::shared().abandonLearning(); });
}

} // namespace

namespace AppWiring {

void installJournalCipher() {
    RecognitionDiagnostics::setSharedCipherFactory([](bool mayCreate) {
        const auto cipher =
            std::make_shared<const HistoryLocalCipher>(RecognitionDiagnostics::cipherLabel, mayCreate);
        return RecognitionDiagnostics::Cipher{
            [cipher](const QByteArray& plain, const QString& kind, const QString& id) {
                return cipher->seal(plain, kind, id);
            },
            [cipher](const QByteArray& envelope, const QString& kind, const QString& id) {
                return cipher->open(envelope, kind, id);
            }};
    });
}

void connectSubsystems() {
    installJournalCipher();
    // Our own text fields (onboarding's practice) are written in process, not over the bus.
    OwnAccessibility::install();
    BackendHooks::sessionChanging().add([] {
        ContextualCorrectionStore::shared().reload(false);
        SpeechAccessPreparation::shared().reset();
    });
    BackendHooks::speechAccessReset().add([] { SpeechAccessPreparation::shared().reset(); });
    BackendHooks::accountChanged().add([] { AccountPersonalization::shared().accountChanged(); });
    connectAccountPersonalization();
    BackendHooks::requestBody().add([](QJsonObject& body) {
        body = VoiceTextSharing::sharesVoiceText(std::move(body), Defaults::standard());
        if (std::optional<QJsonObject> profile = DomainProfileStore::shared().requestProfile()) {
            body.insert(u"profile"_s, *profile);
        }
    });
    connectDictionary();
    connectStyleLearner();
    SoftwareUpdater::shared().present = presentUpdateAnswer;
    followInterfaceLanguageInToolkitTexts();
    // History turns leftover round spools (and the draft of their round) into entries after every open.
    installRoundRecoveryHooks(AppState::shared());

    // Signing out from the account page: the backend's sign-out, then the reset of the windows.
    AppState& state = AppState::shared();
    state.backendSignOut = [](std::function<void()> finished) {
        signOutThen(std::move(finished));
    };
    state.afterSignOutReset().add([] {
        SettingsPanelState::shared().close();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == u"main"_s) {
                window->close(); // kept by the delegate; the next showMainWindow brings it back
            }
        }
        Onboarding& onboarding = Onboarding::shared();
        onboarding.setStep(Onboarding::Step::login);
        onboarding.showWindow();
    });
    // A session the backend ended leaves the same way, with the reason on the sign-in page.
    BackendHooks::sessionRefused().add([] {
        Onboarding::shared().noteSessionLost();
        AppState::shared().resetAfterSignOut();
    });

    // The maintenance loop (woken by a sign-in and by onboarding's finish) prepares recognizer access.
    Backend::AccountServices::setPrepareSpeechAccess([] { return SpeechAccess::prepareSpeechAccess(true); });
    // The maintenance loop starts a history sync on every pass.
    Backend::AccountServices::setStartHistorySync([] { HistoryStore::shared().startSync(); });
    // A warm-up that found a voice relay opens a relay socket for the next round.
    SpeechAccess::relayPreconnect().add(
        [](const QUrl& url, const QString& ticket) { RelayPreconnect::shared().open(url, ticket); });
    // Recognition sessions read the language hints of the current setting.
    SonioxSession::setLanguageHints(AppState::shared().languageHints());
    QObject::connect(&AppState::shared(), &AppState::languageHintsChanged, qApp,
                     [](const QStringList& hints) { SonioxSession::setLanguageHints(hints); });
    // A history retry streams the stored recording through a recognition session of its own.
    HistoryRetry::setRecognizerFactory(&SonioxRetryRecognizer::make);
    // A change of the Accessibility trust restarts the global shortcuts.
    // The monitor itself is made at launch, once the tray icon is up.
    QObject::connect(&AppState::shared(), &AppState::accessibilityTrustChanged, qApp,
                     [] { ShortcutMonitor::shared().start(); });
}

} // namespace AppWiring
