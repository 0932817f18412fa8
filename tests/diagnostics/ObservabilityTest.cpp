#include "diagnostics/Observability.h"
#include "backend/BackendEvents.h"
#include "base/AtomicFile.h"
#include "base/NotificationCenter.h"
#include "diagnostics/SupportFeedbackForm.h"
#include "net/HttpSession.h"
#include "platform/CrashReports.h"
#include "platform/Defaults.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// An answer from the loopback stand-in may already be applied when upload() returns.
bool reached(const QSignalSpy& spy, int count) {
    return QTest::qWaitFor([&] { return spy.size() >= count; }, 30'000);
}

class ObservabilityTest : public ::testing::Test {
protected:
    ObservabilityTest() {
        setBundleInfoForTesting(
            QVariantMap{{u"CFBundleShortVersionString"_s, u"1.4.0"_s}, {u"CFBundleVersion"_s, u"77"_s}});
        // Unanswered unless a test says otherwise: what was recorded stays in the log to be looked at.
        backend.on("POST", "v1/telemetry", Reply::hang());
    }
    ~ObservabilityTest() override {
        // A request cancelled with its store ends on a later turn of the event loop, handed back by the
        // session in turn: once two requests after it are back, its coroutine has finished too.
        settleSession();
        setBundleInfoForTesting(std::nullopt);
    }

    // Lets what the stores started on the shared session so far reach the backend and come back: the session
    // starts its transfers in order and hands their ends back to this thread in turn, so two requests of the
    // test's own, one after the other, go last.
    void settleSession() {
        for (int round = 0; round < 2; ++round) {
            HttpRequest request;
            request.url = backend.url("settle");
            request.timeoutSeconds = 30;
            const std::shared_ptr<HttpTask> task = HttpSession::shared().start(std::move(request));
            ASSERT_TRUE(task->waitForFinished(30'000));
            QCoreApplication::processEvents();
        }
    }

    QString path() const { return home.file(u"observability-v1.json"_s); }
    std::unique_ptr<Observability> make(bool subscribes = false) {
        return std::make_unique<Observability>(Defaults::standard(), path(), HttpSession::shared(),
                                               backend.baseUrl(), subscribes);
    }
    // Consent already on at construction: the store records app_open and sends it at once.
    std::unique_ptr<Observability> consenting(bool subscribes = false) {
        Defaults::standard().set(Observability::enabledKey, true);
        return make(subscribes);
    }
    // Consent turned on after construction: nothing is in flight.
    std::unique_ptr<Observability> enabledLater() {
        Defaults::standard().set(Observability::enabledKey, false);
        auto store = make();
        store->setEnabled(true);
        return store;
    }
    static QStringList names(const Observability& store) {
        QStringList list;
        for (const Observability::Entry& entry : store.state().entries) {
            list.append(entry.event.name);
        }
        return list;
    }
    std::optional<Observability::State> stored() const {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return Observability::State::decode(file.readAll());
    }
    void writeState(const QByteArray& bytes) { ASSERT_TRUE(AtomicFile::write(path(), bytes)); }
    QList<QJsonObject> telemetry() const {
        QList<QJsonObject> bodies;
        for (const StandInBackend::Request& request : backend.requests(u"v1/telemetry")) {
            bodies.append(request.json());
        }
        return bodies;
    }
    static QStringList eventIds(const QJsonObject& batch) {
        QStringList ids;
        for (const QJsonValue& event : batch.value(u"events"_s).toArray()) {
            ids.append(event.toObject().value(u"id"_s).toString());
        }
        return ids;
    }

    TempHome home;
    TestClock clock;
    StandInBackend backend;
};

} // namespace

TEST(ObservabilityVersions, VersionTextsAreDigitsDotsAndHyphensUpToForty) {
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {u"1.4.0"_s, true}, {u"2026-01-02"_s, true}, {QString(40, u'9'), true}, {QString(41, u'9'), false},
        {u""_s, false},     {u"1.4.0b"_s, false},    {u"1.4 (77)"_s, false},    {u"１.4"_s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidVersionString(c.text), c.valid) << c.text.toStdString();
    }
    setBundleInfoForTesting(QVariantMap{{u"CFBundleShortVersionString"_s, u"1.x"_s}});
    EXPECT_EQ(bundleInfoString(u"CFBundleShortVersionString"_s), u"0"_s);
    EXPECT_EQ(bundleInfoString(u"CFBundleVersion"_s), u"0"_s);
    setBundleInfoForTesting(std::nullopt);
}

TEST_F(ObservabilityTest, WithoutConsentEachStartWritesOnlyANewInstallation) {
    QString previous;
    for (int start = 0; start < 2; ++start) {
        auto store = make();
        store->record(u"dictation_done"_s, 100);
        const std::optional<Observability::State> state = stored();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->installation.size(), 36);
        EXPECT_NE(state->installation, previous);
        EXPECT_FALSE(state->consentAt);
        EXPECT_TRUE(state->entries.empty());
        EXPECT_FALSE(store->sending()); // a start sends at once or not at all
        previous = state->installation;
    }
    EXPECT_EQ(backend.requestCount(), 0);
}

TEST_F(ObservabilityTest, EveryConsentChangeDiscardsTheLogAndRenewsTheInstallation) {
    auto store = make();
    const QString off = store->state().installation;

    clock.advance(1000);
    store->setEnabled(true);
    const QString on = store->state().installation;
    EXPECT_NE(on, off);
    EXPECT_EQ(store->state().consentAt, double(clock.nowMs()) / 1000.0);
    store->record(u"signin_done"_s);
    EXPECT_EQ(names(*store), QStringList{u"signin_done"_s});

    // The same value again changes nothing.
    store->setEnabled(true);
    EXPECT_EQ(store->state().installation, on);
    EXPECT_EQ(names(*store).size(), 1);

    store->setEnabled(false);
    const std::optional<Observability::State> state = stored();
    ASSERT_TRUE(state);
    EXPECT_NE(state->installation, on);
    EXPECT_FALSE(state->consentAt);
    EXPECT_TRUE(state->entries.empty());
    EXPECT_FALSE(Defaults::standard().boolValue(Observability::enabledKey).value());
}

TEST_F(ObservabilityTest, RecordingFollowsTheNamesCodesAndClamps) {
    auto store = consenting();
    clock.advance(1);
    const struct {
        QString name;
        std::optional<qint64> duration;
        std::optional<QString> code;
        bool kept;
        std::optional<qint64> storedDuration;
    } cases[] = {
        {u"speech_done"_s, 10, u"timeout"_s, false, {}},
        {u"cleanup_failed"_s, 10, u"timeout"_s, true, 10},
        {u"speech_retry"_s, 10, u"slow"_s, false, {}},
        {u"speech_retry"_s, 10, u"fail"_s, true, 10},
        {u"cleanup_done"_s, -5, {}, true, 0},
        {u"cleanup_done"_s, 5'000'000, {}, true, 3'600'000},
        {u"dictation_done"_s, qint64(1) << 62, {}, true, 3'600'000},
        {u"app_close"_s, {}, {}, false, {}},
        {u""_s, {}, {}, false, {}},
        {u"crash"_s, {}, u"SYSTEM"_s, false, {}},
    };
    for (const auto& c : cases) {
        const size_t before = store->state().entries.size();
        store->record(c.name, c.duration, c.code);
        const bool kept = store->state().entries.size() == before + 1;
        EXPECT_EQ(kept, c.kept) << c.name.toStdString();
        if (kept) {
            const Observability::Entry& entry = store->state().entries.back();
            EXPECT_EQ(entry.event.durationMs, c.storedDuration) << c.name.toStdString();
            EXPECT_EQ(entry.version, u"1.4.0"_s);
            EXPECT_EQ(entry.build, u"77"_s);
            EXPECT_EQ(entry.event.at, clock.nowMs());
        }
    }
    // The speech fields are read by type and clamped.
    store->recordSpeechDone({{u"duration_ms"_s, qint64(-3)},
                             {u"code"_s, u"slow"_s},
                             {u"connect_ms"_s, u"12"_s},
                             {u"first_text_ms"_s, 9'000'000},
                             {u"reconnects"_s, 80}});
    const Observability::Event& speech = store->state().entries.back().event;
    EXPECT_EQ(speech.name, u"speech_done"_s);
    EXPECT_EQ(speech.durationMs, 0);
    EXPECT_EQ(speech.code, u"slow"_s);
    EXPECT_EQ(speech.connectMs, std::nullopt);
    EXPECT_EQ(speech.firstTextMs, 3'600'000);
    EXPECT_EQ(speech.reconnects, 50);
    // What is in memory is what is on disk.
    EXPECT_EQ(stored()->entries, store->state().entries);
}

TEST_F(ObservabilityTest, AnInvalidBuildVersionGivesZeroAndStillRecords) {
    setBundleInfoForTesting(QVariantMap{{u"CFBundleVersion"_s, u"77"_s}});
    auto store = consenting();
    clock.advance(1);
    store->record(u"signin_done"_s);
    ASSERT_FALSE(store->state().entries.empty());
    EXPECT_EQ(store->state().entries.back().version, u"0"_s);
}

TEST_F(ObservabilityTest, NotificationsRecordWithTheirPostingTimeAfterThePosterReturns) {
    auto store = consenting(true);
    // app_open only when the consent time is not later than now.
    EXPECT_EQ(names(*store), QStringList{u"app_open"_s});
    auto& center = NotificationCenter::instance();
    const qint64 consent = qint64(*store->state().consentAt * 1000);

    // Posted a moment before consent: dropped even though recorded later.
    center.post(Notifications::observability,
                {{u"name"_s, u"signin_done"_s}, {u"at"_s, QDateTime::fromMSecsSinceEpoch(consent - 1)}});
    // No name: nothing. No "at": now.
    center.post(Notifications::observability, {{u"at"_s, QDateTime::fromMSecsSinceEpoch(consent)}});
    clock.advance(500);
    Backend::emitEvent(u"cleanup_failed"_s, 250, u"network"_s);
    center.post(Notifications::observability, {{u"name"_s, u"cleanup_done"_s}, {u"duration_ms"_s, u"7"_s}});
    EXPECT_EQ(names(*store), QStringList{u"app_open"_s}); // nothing before the poster returns
    QTest::qWait(10);
    ASSERT_EQ(names(*store), (QStringList{u"app_open"_s, u"cleanup_failed"_s, u"cleanup_done"_s}));
    EXPECT_EQ(store->state().entries[1].event.durationMs, 250);
    EXPECT_EQ(store->state().entries[1].event.code, u"network"_s);
    EXPECT_EQ(store->state().entries[2].event.at, clock.nowMs());
    EXPECT_EQ(store->state().entries[2].event.durationMs, std::nullopt);
}

TEST_F(ObservabilityTest, PruneKeepsSevenDaysAndTheNewestHundred) {
    auto store = consenting();
    for (int i = 0; i < 101; ++i) {
        clock.advance(1);
        store->record(u"dictation_done"_s, i);
    }
    ASSERT_EQ(store->state().entries.size(), 100u);
    EXPECT_EQ(store->state().entries.front().event.durationMs, 1); // the oldest (and app_open) went
    EXPECT_EQ(store->state().entries.back().event.durationMs, 100);

    // An entry exactly at the cutoff stays; a millisecond older goes.
    const qint64 first = store->state().entries.front().event.at;
    clock.advance(first + Observability::keepMs - clock.nowMs());
    store->prune();
    EXPECT_EQ(store->state().entries.size(), 100u);
    clock.advance(1);
    store->prune();
    EXPECT_EQ(store->state().entries.size(), 99u);
}

TEST_F(ObservabilityTest, AnUnusableStateFileGivesAFreshLogWithConsentFromThisStart) {
    const qint64 now = clock.nowMs();
    auto entry = [now](const QString& version, const QByteArray& at = {}) -> QByteArray {
        const QByteArray time = at.isEmpty() ? QByteArray::number(now - 1000) : at;
        return QByteArray(R"({"version":")") + version.toUtf8() +
               R"(","build":"77","event":{"id":"e1","name":"signin_done","at":)" + time + "}}";
    };
    auto file = [](const QByteArray& entries, const QByteArray& consent = "1767225000") -> QByteArray {
        return QByteArray(R"({"installation":"abc","consentAt":)") + consent + R"(,"entries":[)" + entries +
               R"(],"diagnosticKeys":[]})";
    };
    const struct {
        const char* label;
        QByteArray bytes;
        bool usable;
        qsizetype entriesAfter; // besides app_open
    } cases[] = {
        {"good", file(entry(u"1.4.0"_s)), true, 1},
        {"damaged", file(entry(u"1.4.0"_s)).left(40), false, 0},
        {"empty", {}, false, 0},
        {"ten megabytes", QByteArray(10 * 1024 * 1024, ' ') + file(entry(u"1.4.0"_s)), false, 0},
        {"NaN", file({}, "NaN"), false, 0},
        {"huge time", file(entry(u"1.4.0"_s, "1e300")), false, 0},
        {"no entries", R"({"installation":"abc","diagnosticKeys":[]})", false, 0},
        {"version of 41", file(entry(QString(41, u'1'))), true, 0},
        {"a letter in the version", file(entry(u"1.4.0a"_s)), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeState(c.bytes);
        auto store = consenting();
        EXPECT_EQ(store->state().installation == u"abc"_s, c.usable);
        if (!c.usable) {
            EXPECT_EQ(store->state().consentAt, double(now) / 1000.0);
        }
        ASSERT_FALSE(store->state().entries.empty())
            << store->state().installation.toStdString() << " " << store->state().consentAt.value_or(-1)
            << " " << clock.nowMs();
        EXPECT_EQ(store->state().entries.back().event.name, u"app_open"_s);
        EXPECT_EQ(qsizetype(store->state().entries.size()), c.entriesAfter + 1);
    }

    // A future consent time records nothing yet, not even app_open.
    writeState(file({}, QByteArray::number(double(now) / 1000.0 + 60)));
    auto store = consenting();
    store->record(u"signin_done"_s);
    EXPECT_TRUE(store->state().entries.empty());

    // Consent on outside the application without a consent time: nothing until it is turned off and on.
    writeState(R"({"installation":"abc","entries":[],"diagnosticKeys":[]})");
    store = consenting();
    store->record(u"signin_done"_s);
    EXPECT_TRUE(store->state().entries.empty());
}

// ---- upload, against the stand-in backend over real sockets

TEST_F(ObservabilityTest, UploadsTwentyAtATimeOldestBuildFirstWithoutCredentials) {
    backend.on("POST", "v1/telemetry", Reply::json(QJsonObject{}));
    auto store = enabledLater();
    // Three entries of an older build, then 24 of this one.
    setBundleInfoForTesting(
        QVariantMap{{u"CFBundleShortVersionString"_s, u"1.3.9"_s}, {u"CFBundleVersion"_s, u"70"_s}});
    for (int i = 0; i < 3; ++i) {
        clock.advance(1);
        store->record(u"dictation_done"_s, i);
    }
    setBundleInfoForTesting(
        QVariantMap{{u"CFBundleShortVersionString"_s, u"1.4.0"_s}, {u"CFBundleVersion"_s, u"77"_s}});
    for (int i = 0; i < 25; ++i) {
        clock.advance(1);
        store->record(u"dictation_done"_s, i);
    }
    QSignalSpy finished(store.get(), &Observability::uploadFinished);
    QList<int> sizes;
    for (int round = 0; round < 4 && !store->state().entries.empty(); ++round) {
        store->upload();
        ASSERT_TRUE(reached(finished, round + 1));
        sizes.append(eventIds(telemetry().last()).size());
    }
    EXPECT_EQ(sizes, (QList<int>{3, 20, 5}));
    const QList<QJsonObject> batches = telemetry();
    EXPECT_EQ(batches[0].value(u"build"_s).toString(), u"70"_s);
    EXPECT_EQ(batches[0].value(u"version"_s).toString(), u"1.3.9"_s);
    EXPECT_EQ(batches[1].value(u"build"_s).toString(), u"77"_s);
    EXPECT_EQ(batches[1].value(u"platform"_s).toString(), u"mac"_s);
    EXPECT_EQ(batches[1].value(u"installation"_s).toString(), store->state().installation);
    const QJsonObject event = batches[1].value(u"events"_s).toArray().first().toObject();
    EXPECT_EQ(event.keys(), (QStringList{u"at"_s, u"duration_ms"_s, u"id"_s, u"name"_s}));
    for (const StandInBackend::Request& request : backend.requests()) {
        EXPECT_FALSE(request.hasHeader("Authorization"));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    EXPECT_TRUE(store->state().entries.empty());
    EXPECT_TRUE(stored()->entries.empty());
}

TEST_F(ObservabilityTest, AFailedUploadKeepsTheEntriesAndResendsTheSameIds) {
    const struct {
        const char* label;
        Reply reply;
    } cases[] = {
        {"204", Reply::status(204)},
        {"500", Reply::json(QJsonObject{}, 500)},
        {"garbage", Reply::garbage()},
        {"cut off", Reply::cutOff()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        backend.clearRequests();
        backend.on("POST", "v1/telemetry", QList<Reply>{c.reply, Reply::json(QJsonObject{})});
        auto store = enabledLater();
        clock.advance(1);
        store->record(u"signin_done"_s);
        QSignalSpy finished(store.get(), &Observability::uploadFinished);
        store->upload();
        ASSERT_TRUE(reached(finished, 1));
        EXPECT_FALSE(finished.last().first().toBool());
        EXPECT_EQ(store->state().entries.size(), 1u);
        store->upload();
        ASSERT_TRUE(reached(finished, 2));
        EXPECT_TRUE(finished.last().first().toBool());
        ASSERT_EQ(telemetry().size(), 2);
        EXPECT_EQ(eventIds(telemetry()[0]), eventIds(telemetry()[1]));
        EXPECT_TRUE(store->state().entries.empty());
    }
}

TEST_F(ObservabilityTest, OneRequestInFlightAndConsentChangesOutrankItsAnswer) {
    backend.on("POST", "v1/telemetry", Reply::json(QJsonObject{}).heldUntil(u"answer"_s));
    auto store = consenting();
    ASSERT_TRUE(backend.waitForRequests(1)); // app_open goes at construction
    QSignalSpy finished(store.get(), &Observability::uploadFinished);

    // A trigger meanwhile sends nothing; an event recorded meanwhile survives the success.
    clock.advance(1);
    store->record(u"signin_done"_s);
    store->upload();
    store->applicationActivationChanged();
    QCoreApplication::processEvents(); // the activation's upload, a turn later
    settleSession();
    EXPECT_EQ(backend.requests(u"v1/telemetry").size(), 1);
    backend.release(u"answer"_s);
    ASSERT_TRUE(reached(finished, 1));
    EXPECT_EQ(names(*store), QStringList{u"signin_done"_s});

    // Off and on again during a request: its 200 changes nothing, and the next one may go.
    backend.clearRequests();
    backend.on("POST", "v1/telemetry", Reply::json(QJsonObject{}).heldUntil(u"late"_s));
    store->upload();
    ASSERT_TRUE(store->sending());
    store->setEnabled(false);
    EXPECT_FALSE(store->sending());
    store->setEnabled(true);
    clock.advance(1);
    store->record(u"signin_done"_s);
    backend.release(u"late"_s); // the 200, for a request that is not cancelled after all
    settleSession();
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(names(*store), QStringList{u"signin_done"_s});
    store->upload();
    ASSERT_TRUE(reached(finished, 2));
    EXPECT_TRUE(store->state().entries.empty());
}

TEST_F(ObservabilityTest, TheTimerUploadsEveryMinute) {
    auto store = make(true);
    store->setEnabled(true);
    clock.advance(1);
    store->record(u"signin_done"_s);
    EXPECT_FALSE(store->sending()) << "recording sends nothing";
    clock.advance(Observability::uploadIntervalMs);
    EXPECT_TRUE(backend.waitForRequests(1));
}

// ---- crash and hang reports

TEST(ObservabilityKeys, SecondsAreTheShortestRoundTripText) {
    EXPECT_EQ(Observability::secondsText(1767225600.0), u"1767225600.0"_s);
    EXPECT_EQ(Observability::secondsText(1767225600.25), u"1767225600.25"_s);
    EXPECT_EQ(Observability::secondsText(0.1), u"0.1"_s);
    EXPECT_EQ(Observability::diagnosticKey(u"crash"_s, 1.0, 2.5, u"1.4.0"_s, u"77"_s, 0),
              u"%1"_s.arg(QString::fromLatin1(
                  QCryptographicHash::hash("crash|1.0|2.5|1.4.0|77|0", QCryptographicHash::Sha256).toHex())));
}

TEST_F(ObservabilityTest, EachCrashAndHangBecomesOneEventFromConsentOn) {
    auto store = consenting();
    const double consent = *store->state().consentAt;
    clock.advance(10 * 1000);
    using D = Observability::Diagnostic;
    const Observability::DiagnosticPayload payload{consent + 1,
                                                   consent + 9,
                                                   {D{u"1.3.9"_s, u"70"_s}, D{u"1.3.9"_s, u"70"_s}},
                                                   {D{u"1.3.9"_s, u"70"_s}, D{u"1.3 (9)"_s, u"70"_s}}};
    const Observability::DiagnosticPayload early{consent - 1, consent + 2, {D{u"1.4.0"_s, u"77"_s}}, {}};
    store->handleDiagnostics({payload, early});
    ASSERT_EQ(names(*store), (QStringList{u"app_open"_s, u"crash"_s, u"crash"_s, u"hang"_s}));
    for (size_t i = 1; i < 4; ++i) {
        const Observability::Entry& entry = store->state().entries[i];
        EXPECT_EQ(entry.event.at, qint64((consent + 9) * 1000));
        EXPECT_EQ(entry.event.code, u"system"_s);
        EXPECT_EQ(entry.version, u"1.3.9"_s);
    }
    // Four keys: the bad version's too; none for the payload from before consent.
    EXPECT_EQ(store->state().diagnosticKeys.size(), 4);
    store->handleDiagnostics({payload});
    EXPECT_EQ(store->state().entries.size(), 4u);
    EXPECT_EQ(stored()->diagnosticKeys.size(), 4);

    // Off and on: keys gone, and what began before the new consent is ignored.
    store->setEnabled(false);
    store->handleDiagnostics({payload});
    EXPECT_TRUE(store->state().diagnosticKeys.isEmpty());
    store->setEnabled(true);
    store->handleDiagnostics({payload});
    EXPECT_TRUE(store->state().entries.empty());
    EXPECT_TRUE(store->state().diagnosticKeys.isEmpty());
}

TEST_F(ObservabilityTest, TheOldestOfAHundredKeysIsForgotten) {
    auto store = consenting();
    const double consent = *store->state().consentAt;
    clock.advance(1000);
    auto payload = [consent](int i) {
        return Observability::DiagnosticPayload{consent + i, consent + i, {}, {{u"1.4.0"_s, u"77"_s}}};
    };
    for (int i = 0; i < 101; ++i) {
        store->handleDiagnostics({payload(i)});
    }
    EXPECT_EQ(store->state().diagnosticKeys.size(), 100);
    EXPECT_EQ(store->state().entries.back().event.at, qint64((consent + 100) * 1000));
    store->handleDiagnostics({payload(0)});
    EXPECT_EQ(store->state().entries.back().event.at, qint64(consent * 1000));
    EXPECT_EQ(store->state().diagnosticKeys.size(), 100);
}

// Damaged state files, drafts and crash records in their thousands: every decoder either refuses or gives a
// value that passes its own rules; none crashes or hangs.
TEST(ObservabilityFuzz, MutatedInputsAreRefusedOrDecodedSafely) {
    Observability::State state;
    state.installation = u"abc"_s;
    state.consentAt = 1767225600.5;
    state.entries.push_back(
        {u"1.4.0"_s, u"77"_s, {u"id"_s, u"speech_done"_s, 1767225600000, 10, u"ok"_s, 1, 2, 3}});
    state.diagnosticKeys = {QString(64, u'a')};
    const QByteArray seeds[] = {
        state.encode(),
        SupportFeedbackForm::Draft::make(u"0d6e4f2a-1b3c-4d5e-8f90-a1b2c3d4e5f6"_s, u"hi"_s).encode(),
        CrashReports::encode({CrashReports::Record::Kind::hang, 1, 2, 3, u"1.4.0"_s, u"77"_s}),
    };
    quint32 seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const QByteArray& original : seeds) {
        for (int round = 0; round < 3000; ++round) {
            QByteArray bytes = original;
            const int edits = 1 + int(next() % 4);
            for (int e = 0; e < edits && !bytes.isEmpty(); ++e) {
                const int at = int(next() % quint32(bytes.size()));
                switch (next() % 4) {
                case 0:
                    bytes[at] = char(next());
                    break;
                case 1:
                    bytes.truncate(at);
                    break;
                case 2:
                    bytes.insert(at, "[{\"" + QByteArray(1, char(next())));
                    break;
                default:
                    bytes.remove(at, 1 + int(next() % 8));
                }
            }
            if (const auto decoded = Observability::State::decode(bytes)) {
                EXPECT_LE(decoded->entries.size(), size_t(bytes.size()));
            }
            static_cast<void>(SupportFeedbackForm::Draft::decode(bytes));
            if (const auto record =
                    CrashReports::decode(bytes.leftJustified(CrashReports::recordSize, '\0', true))) {
                EXPECT_LE(record->version.size(), 39);
            }
        }
    }
}
