#include "app/AppDelegate.h"

#include "app/RoundWiring.h"
#include "app/SettingsRecovery.h"
#include "backend/Backend.h"
#include "backend/MaintenanceLoop.h"
#include "backend/Usage.h"
#include "base/LogRedaction.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "core/SoftwareUpdater.h"
#include "desktop/EscInterceptor.h"
#include "desktop/ShortcutMonitor.h"
#include "diagnostics/VoiceTextSharing.h"
#include "personal/PersonalInboxCompaction.h"
#include "platform/Defaults.h"
#include "platform/Permissions.h"
#include "round/AudioCapture.h"
#include "round/AudioDevices.h"
#include "ui/kit/CaretBlink.h"
#include "ui/kit/FocusRing.h"
#include "ui/onboarding/Onboarding.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QPointer>
#include <QSemaphore>
#include <QTimer>
#include <QWidget>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

bool hasSessionOrInvite() {
    return AuthKeychain::string(u"session"_s).has_value() || Backend::inviteToken().has_value();
}

QCoro::Task<void> flushThenRelease(std::shared_ptr<QSemaphore> finished) {
    co_await Backend::flushUsage(false);
    finished->release();
}

} // namespace

void AppDelegate::applicationWillFinishLaunching() {
    Backend::AuthLockGuard held;
    VoiceTextSharing::migrateLegacyConsent(Defaults::standard());
}

void AppDelegate::applicationDidFinishLaunching() {
    VELMORA_ASSERT_MAIN_THREAD();
    // The tray icon is up (App::run) and gets its menus first; what they do not need (the accessibility bus,
    // audio, the learning queue, the keyboard feed, the network) opens on the next turn of the event loop, in
    // its fixed order.
    installStatusItem();
    QTimer::singleShot(0, this, [this] { finishLaunching(); });
}

void AppDelegate::finishLaunching() {
    AppState::shared().readDeferredPermissions();
    RoundWiring::createObservability();
    RoundWiring::createRecognitionDiagnostics();

    // A mute left by a run that crashed during a round is undone before anything else touches the output.
    AudioDevices::restoreLeftoverMute();
    AudioDevices::observeRoutes();
    AudioCapture::warmUp(AppState::shared().micUID());

    PersonalInbox::scheduleCompaction([] { return true; });

    SoftwareUpdater::shared();
    AppState::shared().applyAppearance();

    Onboarding::shared().onFinish = [self = QPointer<AppDelegate>(this)] {
        Backend::prewarmSpeechAccess();
        if (self) {
            self->showMainWindow();
        }
    };
    // A keyring that answered late: what a signed-in start does below.
    Onboarding::shared().onSessionFound = [self = QPointer<AppDelegate>(this)] {
        Backend::prewarmSpeechAccess();
        if (self) {
            self->continueSignedIn();
        }
    };

    attachController();

    // The maintenance loop: recognizer access, history sync and the binding check every 300 s.
    if (hasSessionOrInvite()) {
        Backend::prewarmSpeechAccess();
    }

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            AppState::shared().refreshPermissions();
        }
    });

    qApp->installEventFilter(this);
    CaretBlink::install();
    FocusRing::followKeyboardIntoNewWindows();
    if (Onboarding::isNeeded()) {
        Onboarding::shared().showWindow();
    } else {
        continueSignedIn();
    }
    Q_EMIT launchFinished();
}

void AppDelegate::continueSignedIn() {
    askForPermissions();
    if (!m_statusItem) {
        // Without a tray the window is the only way in.
        showMainWindow();
    }
}

void AppDelegate::attachController() {
    RoundWiring::observeWorkspace();

    // The settings file that was set aside is not written again, so this shows at one start only; a
    // recovered draft below takes the capsule over.
    if (SettingsRecovery::settingsWereReset()) {
        RoundWiring::showResultCapsule(QString(), SettingsRecovery::resetMessage());
    }

    if (const auto draft = RoundWiring::restoreDraft(); draft && !draft->raw.isEmpty()) {
        const QString text = draft->clean && !draft->clean->isEmpty() ? *draft->clean : draft->raw;
        RoundWiring::showResultCapsule(
            text, InterfaceLanguage::localized(u"Recovered text"_s, u"已找回上次文字"_s));
    }

    ShortcutMonitor& shortcuts = ShortcutMonitor::shared();
    shortcuts.onTap = [](ShortcutAction action) {
        RoundWiring::handleShortcut(action);
    };
    shortcuts.isRecording = [] {
        return RoundWiring::roundIsActive();
    };
    shortcuts.onShiftTap = [] {
        RoundWiring::toggleAction();
    };
    shortcuts.start();

    EscInterceptor& keys = EscInterceptor::shared();
    keys.onEsc = [] {
        RoundWiring::cancelRound();
    };
    keys.onEnter = [] {
        RoundWiring::sendAfterPaste();
    };
}

void AppDelegate::askForPermissions() {
    // The desktop has no prompt for either: the answers are what the process may do now.
    const Permissions& permissions = Permissions::current();
    const bool accessibility = permissions.accessibilityTrusted();
    const bool microphone = permissions.microphoneAuthorized();
    const QString message = u"launch: mic="_s + (microphone ? u"true"_s : u"false"_s) + u" accessibility="_s +
                            (accessibility ? u"true"_s : u"false"_s);
    SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(message)}});
}

void AppDelegate::applicationWillTerminate() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (std::exchange(m_terminated, true)) {
        return;
    }
    keepWorkForTermination();
    // Now, while the application object still runs the queues the round's pieces close on.
    RoundWiring::tearDownRound();
}

void AppDelegate::applicationLostDisplay() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (std::exchange(m_terminated, true)) {
        return;
    }
    keepWorkForTermination();
}

void AppDelegate::keepWorkForTermination() {
    RoundWiring::shutdownRound();
    AudioDevices::unmuteOutput();
    if (hasSessionOrInvite()) {
        flushUsageWithin(usageFlushWaitMs);
    }
}

bool AppDelegate::flushUsageWithin(int waitMs) {
    // A queue of its own, so the flush needs nothing of the waiting thread. Never released: a flush that
    // outlives the wait is left running as the process ends.
    static SerialQueue* queue = new SerialQueue(u"velmora.termination"_s, SerialQueue::AtQuit::GiveUp);
    auto finished = std::make_shared<QSemaphore>();
    queue->async([finished] { flushThenRelease(finished); });
    return finished->tryAcquire(1, waitMs);
}
