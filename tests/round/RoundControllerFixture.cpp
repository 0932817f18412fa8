#include "RoundControllerFixture.h"

#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalCipher.h"
#include "platform/WavFile.h"
#include "support/SessionKeyring.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTimeZone>
#include <QtEndian>
#include <cmath>

using namespace Qt::StringLiterals;

// At 16 samples per millisecond and 2 bytes per sample, 1500 ms give 24,000 samples in 48,000
// bytes. The phase starts at zero, so a shorter tone of the same amplitude is a prefix of a longer
// one.
QByteArray tonePCM(int ms, qint16 amplitude) {
    const int samples = ms * 16;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const auto value = qint16(std::lround(amplitude * std::sin(2 * M_PI * 440.0 * i / 16000.0)));
        qToLittleEndian(value, pcm.data() + 2 * i);
    }
    return pcm;
}

QByteArray wavFile(const QByteArray& pcm) {
    return WavFile::write({16000, 1, AudioInput::SampleType::Int16}, pcm);
}

// ---- ManualCapture

void ManualCapture::setConsumer(std::function<void(const QByteArray&)> consumer) {
    std::lock_guard guard(m_lock);
    m_consumer = std::move(consumer);
}

void ManualCapture::start() {
    std::lock_guard guard(m_lock);
    m_running = true;
}

void ManualCapture::stop() {
    std::lock_guard guard(m_lock);
    m_running = false;
}

// Chunks that arrive before start() or after stop() are dropped. A consumer must have been set
// before a running capture is fed, since calling an empty function throws.
void ManualCapture::feed(const QByteArray& pcm) {
    std::function<void(const QByteArray&)> consumer;
    {
        std::lock_guard guard(m_lock);
        if (!m_running) {
            return;
        }
        // The copy lets the consumer run without m_lock, so it may call stop() or running() from
        // inside the callback without deadlocking on this non-recursive mutex.
        consumer = m_consumer;
    }
    // The consumer runs on a thread other than the caller's, yet the join means it has returned by
    // the time feed() does, so chunks keep their order and `pcm` can be captured by reference.
    std::thread([&] { consumer(pcm); }).join();
}

bool ManualCapture::running() const {
    std::lock_guard guard(m_lock);
    return m_running;
}

// ---- RecordingSurface

void RecordingSurface::showRecording(const std::optional<QString>& tag) {
    panel = true;
    pills.append(tag.value_or(u"recording"_s));
}

void RecordingSurface::showProcessing(bool translating) {
    panel = true;
    pills.append(translating ? u"translating"_s : u"processing"_s);
}

// The capsule is what shows now and can be dismissed, while `results` keeps growing, so a test can
// still read a result after it has closed. The two flags are not recorded.
void RecordingSurface::showResult(const QString& text, const QString& message, bool, bool) {
    hint = false;
    capsule = Shown{text, message};
    results.append(Shown{text, message});
}

// A retry fills the capsule with an empty text and goes to `retries`, not `results`. The action is
// stored for the test to run itself.
void RecordingSurface::showRetry(const QString& message, std::function<void()> retry) {
    hint = false;
    capsule = Shown{QString(), message};
    retries.append(message);
    retryAction = std::move(retry);
}

void RecordingSurface::dismissResult() {
    hint = false;
    capsule.reset();
}

// ---- ControllerTest

bool ControllerTest::sharedHome() {
    // Presence alone counts: the variable turns sharing on even when its value is empty or 0.
    return qEnvironmentVariableIsSet("VELMORA_ROUND_SHARED_HOME");
}

// The members are initialized before this body runs, so the temporary home and the in-memory
// keychain, where used, are in place before defaults are reloaded and cached history keys are
// forgotten.
ControllerTest::ControllerTest() {
    Defaults::reloadAll();
    HistoryLocalCipher::forgetCachedKeys();
    permissions.accessibility = true;
    permissions.microphone = true;
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    settings.setHistoryDays(0);
    settings.setDictateShortcuts({Shortcut{{fn}}});

    backend.serveAsBackend();
    // Children that share the session's keyring write it there, which a loaded machine may keep longer than
    // the main thread waits for the keychain, and where a write now and then does not read back at once while
    // other children are killed around it.
    writeSessionUntilItReadsBack(token);
    // One hour ahead of now in UTC, so the direct key is still valid however slowly the test runs.
    const QString expiry =
        QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() + 3600000, Qt::UTC)
            .toString(Qt::ISODate);
    backend.on(
        "POST", "v1/soniox-key",
        StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"direct-key"_s}, {u"expires_at"_s, expiry}}));
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}));
    // This state is shared by the process, so it is set again for each test rather than left as an
    // earlier one had it.
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": false})"), 200);
    recognizer.setScript(helloScript());

    editor = desktop.addApplication(editorPid, u"Editor"_s, u"org.example.Editor"_s);
    const auto window = desktop.addWindow(editor, u"Notes"_s);
    field = desktop.addField(window, QString(), TextRange{0, 0});
    desktop.activate(editorPid);

    useRecording(tonePCM(1500));
    history = std::make_unique<HistoryStore>(
        Paths::appSupport(),
        [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false, settings);
    draftStore = std::make_unique<DictationDraftStore>(settings);
    esc = std::make_unique<EscInterceptor>(keyInput);
    monitor = std::make_unique<ShortcutMonitor>(settings, keyInput);
}

// The monitor goes first because its callbacks hold a raw pointer to the controller. The
// controller goes before esc, draftStore and history because its parts refer to them. History is
// settled while it still exists, so queued writes finish before the home is removed.
ControllerTest::~ControllerTest() {
    monitor.reset();
    m_controller.reset();
    microphoneInstalled.reset();
    esc.reset();
    draftStore.reset();
    if (history) {
        settleHistory();
        history.reset();
    }
    QCoreApplication::processEvents();
    SupportDiagnostics::flush();
    HistoryLocalCipher::forgetCachedKeys();
}

// Later calls return the same controller, so changing `manual`, `controllerKeys` or `adjustParts`
// after the first one has no effect.
RoundController& ControllerTest::controller() {
    if (!m_controller) {
        RoundParts parts;
        if (manual) {
            // The factory holds its own reference to the ManualCapture. The round can destroy its
            // Forward while the test goes on feeding the same object.
            parts.makeCapture = [capture = manual]() -> std::unique_ptr<RoundAudioCapture> {
                // The round owns its capture; this one forwards to the test's.
                struct Forward final : RoundAudioCapture {
                    std::shared_ptr<ManualCapture> to;
                    void setConsumer(std::function<void(const QByteArray&)> c) override {
                        to->setConsumer(std::move(c));
                    }
                    void start() override { to->start(); }
                    void stop() override { to->stop(); }
                };
                auto forward = std::make_unique<Forward>();
                forward->to = capture;
                return forward;
            };
        } else {
            parts.makeCapture = &microphoneCapture;
        }
        parts.surface = surface;
        parts.drafts = roundDrafts(*draftStore, *history);
        parts.openSpool = roundSpools(*history);
        // The journal name is made from the trace, so a token line reads "journal-<trace>
        // <tokens>" and can be matched to its round.
        parts.beginJournal = [this](const QString& trace) -> QString {
            std::lock_guard guard(journalLock);
            journalTraces.append(trace);
            return u"journal-"_s + trace;
        };
        parts.journalTokens = [this](const QString& journal, const QString& tokens) {
            std::lock_guard guard(journalLock);
            journalTokens.append(journal + u" "_s + tokens);
        };
        parts.setInterceptActive = [this](bool active) {
            esc->setActive(active);
        };
        // Runs after the defaults are filled in and before the parts are moved away, so a test can
        // replace any one of them and keep the rest.
        if (adjustParts) {
            adjustParts(parts);
        }
        m_controller = std::make_unique<RoundController>(
            std::move(parts), *history, controllerKeys ? *controllerKeys : static_cast<KeyEvents&>(desktop));
        m_controller->keys.clear();
        m_controller->speechURLForTesting = recognizer.url();
        RoundController* c = m_controller.get();
        esc->onEsc = [c] {
            c->cancel(false);
        };
        esc->onEnter = [c] {
            c->sendAfterPaste();
        };
        monitor->onTap = [c](ShortcutAction action) {
            c->handleShortcut(action);
        };
        // Bound to isActive(), not to the controller's own isRecording().
        monitor->isRecording = [c] {
            return c->isActive();
        };
        monitor->onShiftTap = [c] {
            c->toggleAction();
        };
        // Started last, so that no key event can arrive before the callbacks are set.
        monitor->start();
    }
    return *m_controller;
}

void ControllerTest::useRecording(const QByteArray& pcm) {
    wavPath = QDir::homePath() + u"/take.wav"_s;
    AtomicFile::write(wavPath, wavFile(pcm));
    // The old installation has to be gone before the next is made. Plain assignment would destroy
    // it only after the new one had been installed.
    microphoneInstalled.reset();
    microphone = BufferAudioSource::fromWav(wavPath);
    // A failed assertion returns from this function only; the caller carries on without an
    // installed microphone.
    ASSERT_TRUE(microphone);
    microphoneInstalled = microphone->install();
}

StandInRecognizer::Script ControllerTest::helloScript() {
    using Token = StandInRecognizer::Token;
    return StandInRecognizer::Script()
        .at(200, {Token::interim(u"hello"_s, 0, 150)})
        .at(600, {Token::final(u"hello world"_s, 0, 580)});
}

bool ControllerTest::waitForText(const QString& part, int timeoutMs) {
    return waitUntil([&] { return controller().latestText().contains(part); }, timeoutMs);
}

bool ControllerTest::waitForIdle(int timeoutMs) {
    return waitUntil([&] { return !controller().busy(); }, timeoutMs);
}

// Work on the history queue can post to the main thread, and that can queue more work, so each
// pass drains and pumps twice. The `round > 3` test forces at least five passes even if history
// looks idle at once. After 200 passes it returns without reporting a failure.
void ControllerTest::settleHistory() {
    for (int round = 0; round < 200; ++round) {
        history->io().drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        history->io().drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!history->isBusy() && round > 3) {
            return;
        }
    }
}

// Reads through a database opened separately from the store, so the result shows what was saved
// and not what the store holds in memory. A database that does not open gives an empty list.
QList<HistoryEntry> ControllerTest::storedEntries() {
    settleHistory();
    const std::shared_ptr<HistoryDatabase> database =
        HistoryDatabase::open(Paths::appSupport(), currentOwnerKey(), [](const QString& owner, bool create) {
            return HistoryLocalCipher(owner, create);
        });
    return database ? database->loadRecords() : QList<HistoryEntry>();
}

// Traces are grouped by the order of `events`, not by time across them. A record without a
// trace_id adds an empty string.
QStringList ControllerTest::tracesOf(const QStringList& events) {
    QStringList traces;
    for (const QString& event : events) {
        for (const QJsonObject& record : loggedRecords(event)) {
            traces.append(record.value(u"trace_id"_s).toString());
        }
    }
    return traces;
}

// Looks at the scripted desktop's keys alone, so it says nothing about keys sent to a separate
// `controllerKeys`.
bool ControllerTest::returnPosted() const {
    for (const auto& key : desktop.posted) {
        if (key.key == returnKey) {
            return true;
        }
    }
    return false;
}

// The pending file counts as well, so a draft whose write has not reached its final name is still
// found.
bool ControllerTest::draftFileExists() const {
    const QString owner = DictationDraftStore::ownerID();
    return QFile::exists(draftStore->fileURL(owner)) || QFile::exists(draftStore->pendingFileURL(owner));
}
