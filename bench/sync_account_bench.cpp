#include "backend/AccountBinding.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "platform/CachedKeychain.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "sync/AccountDataSync.h"
#include "sync/AccountDataSyncValues.h"
#include "sync/AccountPersonalization.h"
#include "sync/AccountProjection.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QUuid>

namespace {

const QString owner = QStringLiteral("acct-bench");
const QString token = QStringLiteral("v2.bench");

// A mixed state: mostly words (a third of them learned), some deleted, settings, expressions and history.
PersonalSyncState stateOf(int records) {
    PersonalSyncState state;
    state.policy = {{QStringLiteral("words"), true}};
    for (int i = 0; i < records; ++i) {
        const PersonalCategory category = i % 10 == 0   ? PersonalCategory::Settings
                                          : i % 10 == 1 ? PersonalCategory::Expression
                                          : i % 10 == 2 ? PersonalCategory::LearningHistory
                                                        : PersonalCategory::Words;
        const QString key = QStringLiteral("word\t%1").arg(i);
        PersonalLocalOperation operation{
            QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(),
            category,
            PersonalStorage::entityID(category, key),
            QStringLiteral("set"),
            0,
            1'767'225'600'000 + i,
            QStringLiteral("device-b"),
            {{QStringLiteral("type"), PersonalValue::string(QStringLiteral("word"))},
             {QStringLiteral("text"), PersonalValue::string(QStringLiteral("w%1").arg(i))},
             {QStringLiteral("auto"), PersonalValue::boolean(i % 3 == 0)}}};
        PersonalProjection::fold(operation, state);
        if (i % 25 == 0) {
            operation.kind = QStringLiteral("delete");
            operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
            operation.fields.clear();
            PersonalProjection::fold(operation, state);
        }
    }
    return state;
}

// A signed-in, bound account whose repository holds `records` records, with the keychain cache the
// application uses over an in-memory keychain, and a backend that is down.
struct SignedIn {
    explicit SignedIn(int records) {
        Defaults::reloadAll();
        backend.serveAsBackend();
        backend.setFallback(StandInBackend::Reply::status(503));
        Keychain::setCurrent(&cache);
        AuthKeychain::set(QStringLiteral("session"), token);
        Defaults::standard().set(QStringLiteral("email"), owner);
        Defaults::standard().set(QStringLiteral("personalAccountID"), owner);
        PersonalKeychain::set(QStringLiteral("personal-binding-token"),
                              Backend::bindingTokenValue(token, PersonalStorage::deviceID()));
        const PersonalSyncState seeded = stateOf(records);
        PersonalSync::withRepository(owner, [&] {
            return PersonalSync::mutateRepository(owner, [&](PersonalSyncState& state) { state = seeded; });
        });
    }
    ~SignedIn() { Keychain::setCurrent(nullptr); }

    TempHome home;
    InMemoryKeychain keychain;
    CachedKeychain cache{keychain, &PersonalKeychain::isCachedItem};
    StandInBackend backend;
    AppState settings{Defaults::standard()};
    DictionaryStore dictionary;
};

bool runUntil(const std::function<bool()>& done, int timeoutMs = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

} // namespace

// The projection builder over a state of 10,000 records (runs on the projection queue).
static void BM_ProjectionBuild10k(benchmark::State& state) {
    const PersonalSyncState saved = stateOf(10'000);
    for (auto _ : state) {
        const AccountProjection projection = AccountProjection::build(saved);
        benchmark::DoNotOptimize(projection.live.size());
    }
}
BENCHMARK(BM_ProjectionBuild10k)->Unit(benchmark::kMillisecond);

// The main thread's part of projecting 10,000 and 40,000 records: from the queued result to the stores
// having taken their lists (the building itself is done on the queue, outside the measured time).
static void BM_ProjectionApplyMainThread(benchmark::State& state) {
    SignedIn account(int(state.range(0)));
    AccountPersonalization binding(
        account.settings, AccountPersonalization::Stores{nullptr, &account.dictionary, nullptr, nullptr});
    runUntil([&] { return binding.loaded() && binding.projectionReady(); });
    int applied = 0;
    QObject::connect(&binding, &AccountPersonalization::projectionApplied, [&] { ++applied; });
    for (auto _ : state) {
        const int before = applied;
        binding.publishProjection();
        binding.io().drain(); // built, the hand-over queued
        QElapsedTimer timer;
        timer.start();
        runUntil([&] { return applied > before; });
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        account.dictionary.io().drain();
    }
}
BENCHMARK(BM_ProjectionApplyMainThread)
    ->ArgName("records")
    ->Arg(10'000)
    ->Arg(40'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100); // each round builds a projection too, untimed

// Opening an account with 10,000 records, from the account change to its first projection taken by the
// stores.
static void BM_OpenAccount10k(benchmark::State& state) {
    SignedIn account(10'000);
    for (auto _ : state) {
        AccountPersonalization binding(
            account.settings, AccountPersonalization::Stores{nullptr, &account.dictionary, nullptr, nullptr});
        bool opened = false;
        QObject::connect(&binding, &AccountPersonalization::projectionApplied,
                         [&] { opened = opened || binding.loaded(); });
        binding.accountChanged();
        runUntil([&] { return opened; });
        state.PauseTiming();
        binding.io().drain();
        account.dictionary.io().drain();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenAccount10k)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace {
// The user's list of 1,000 words, and the same list with one word more (a new one each round).
struct OneEdit {
    QList<DictionaryStore::Word> words;
    int round = 0;

    OneEdit() {
        for (int i = 0; i < 1'000; ++i) {
            words.append({QUuid::createUuid(), QStringLiteral("word %1").arg(i), false, 800'000'000.0 + i});
        }
    }
    QList<DictionaryStore::Word> next() {
        QList<DictionaryStore::Word> next = words;
        next.prepend({QUuid::createUuid(), QStringLiteral("new %1").arg(round++), false, 900'000'000.0});
        return next;
    }
    // The first word renamed: a delete and a set.
    QList<DictionaryStore::Word> renamed() {
        QList<DictionaryStore::Word> next = words;
        next.first().text = QStringLiteral("renamed %1").arg(round++);
        return next;
    }
};

void foldInbox() {
    PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner); });
}

// Another process's change: the same state written anew, so the file's bytes are not those this process
// last read or wrote.
void rewriteElsewhere() {
    const auto state = PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner);
    PersonalSealedFile::save(*state, QStringLiteral("repository"), owner);
}
} // namespace

// One dictionary edit (a word added to a list of 1,000) recorded as operations on the main thread against a
// repository of 10,000 records: the learning lock, the repository's check against the kept state, the diff
// and the operation's clock and inbox file. The projection queue's fold runs between rounds, untimed, as it
// does after each edit in the application. rename:1 renames a word instead (a delete and a set).
static void BM_RecordDictionaryEdit10k(benchmark::State& state) {
    SignedIn account(10'000);
    OneEdit edit;
    foldInbox();
    for (auto _ : state) {
        const QList<DictionaryStore::Word> next = state.range(0) == 0 ? edit.next() : edit.renamed();
        const PersonalSyncState saved =
            AccountPersonalization::commitDictionaryChange(next, edit.words, owner);
        benchmark::DoNotOptimize(saved.dirty.size());
        state.PauseTiming();
        foldInbox();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordDictionaryEdit10k)
    ->ArgName("rename")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The same edit when another process changed the repository since this one last read it: it is opened and
// decoded again.
static void BM_RecordDictionaryEdit10kChangedElsewhere(benchmark::State& state) {
    SignedIn account(10'000);
    OneEdit edit;
    for (auto _ : state) {
        state.PauseTiming();
        foldInbox();
        rewriteElsewhere();
        const QList<DictionaryStore::Word> next = edit.next();
        state.ResumeTiming();
        const PersonalSyncState saved =
            AccountPersonalization::commitDictionaryChange(next, edit.words, owner);
        benchmark::DoNotOptimize(saved.dirty.size());
    }
}
BENCHMARK(BM_RecordDictionaryEdit10kChangedElsewhere)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same edit as one whole repository change, the way it was recorded before it went to the inbox, with
// the file rewritten elsewhere first so that nothing kept helps: open and decode, fold, encode, seal and save
// the repository and its learning projection. (An edit of more than PersonalSync::inboxOperationLimit
// operations still takes this path, without the open and decode while the file is as this process left it.)
static void BM_RecordDictionaryEdit10kWholeRepository(benchmark::State& state) {
    SignedIn account(10'000);
    OneEdit edit;
    for (auto _ : state) {
        state.PauseTiming();
        rewriteElsewhere();
        const QList<DictionaryStore::Word> next = edit.next();
        state.ResumeTiming();
        const PersonalSyncState saved = PersonalStorage::withLearningLock(owner, [&] {
            return PersonalSync::mutateRepository(owner, [&](PersonalSyncState& repository) {
                AccountPersonalization::diffDictionaryWords(repository, {}, owner, next, edit.words);
            });
        });
        benchmark::DoNotOptimize(saved.dirty.size());
    }
}
BENCHMARK(BM_RecordDictionaryEdit10kWholeRepository)->Unit(benchmark::kMillisecond)->Iterations(10);

// The floor of any durable recording of one operation: its clock and one small sealed inbox file, each
// written to a temporary, synced and renamed into place.
static void BM_RecordOneOperationFloor(benchmark::State& state) {
    SignedIn account(100);
    for (auto _ : state) {
        PersonalLocalOperation operation;
        operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        operation.category = PersonalCategory::Words;
        operation.entity = PersonalStorage::entityID(PersonalCategory::Words, QStringLiteral("word\tfloor"));
        operation.kind = QStringLiteral("set");
        operation.clock = PersonalStorage::nextClock(0, owner);
        operation.deviceId = PersonalStorage::deviceID();
        operation.fields = AccountPersonalization::wordFields(
            {QUuid::createUuid(), QStringLiteral("floor"), false, 900'000'000.0});
        PersonalInbox::write(owner, operation);
    }
}
BENCHMARK(BM_RecordOneOperationFloor)->Unit(benchmark::kMillisecond);

// The whole edit as the main thread runs it on an open account of 10,000 and 40,000 records: the recording
// above, adopting the new state, and queueing its projection and fold. Its floor is
// BM_RecordOneOperationFloor.
static void BM_RecordDictionaryChangeOnBinding(benchmark::State& state) {
    SignedIn account(int(state.range(0)));
    AccountPersonalization binding(
        account.settings, AccountPersonalization::Stores{nullptr, &account.dictionary, nullptr, nullptr});
    runUntil([&] { return binding.isReadyForChanges(); });
    OneEdit edit;
    for (auto _ : state) {
        const QList<DictionaryStore::Word> next = edit.next();
        if (!binding.recordDictionaryChange(next, edit.words)) {
            state.SkipWithError("the edit was refused");
            break;
        }
        state.PauseTiming();
        binding.io().drain();
        runUntil([&] { return binding.isReadyForChanges(); });
        binding.io().drain();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordDictionaryChangeOnBinding)
    ->ArgName("records")
    ->Arg(10'000)
    ->Arg(40'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The 30 s check of an open account with nothing due (cloud sync off, no attempt pending).
static void BM_TickNothingDue(benchmark::State& state) {
    SignedIn account(100);
    // The account's sync is off: the resume after opening settles, and nothing is left pending.
    account.backend.on(
        "POST", QStringLiteral("v1/sync/keys"),
        StandInBackend::Reply::json(QJsonObject{{QStringLiteral("personalizationKey"), QString(64, u'a')},
                                                {QStringLiteral("historyKey"), QString(64, u'b')},
                                                {QStringLiteral("enabled"), false}}));
    AccountPersonalization binding(
        account.settings, AccountPersonalization::Stores{nullptr, &account.dictionary, nullptr, nullptr});
    runUntil(
        [&] { return binding.loaded() && !binding.managedRetry().inFlight && !binding.message().isEmpty(); });
    for (auto _ : state) {
        binding.periodicCheck();
    }
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMicrosecond);

namespace {

// Two full sets of settings that differ in every key this device applies, the suite's catalogs included.
void setSettings(AppState& settings, bool first) {
    settings.setLanguage(first ? AppLanguage::ja : AppLanguage::en);
    settings.setSpeakLanguages({first ? QStringLiteral("ja") : QStringLiteral("de")});
    settings.setTranslateTarget(first ? QStringLiteral("French") : QStringLiteral("German"));
    settings.setAppearance(first ? AppState::Appearance::dark : AppState::Appearance::light);
    settings.setCommands(first);
    settings.setKeepRecordings(first);
    settings.setShowInDockValue(first);
    settings.setMicUID(first ? std::optional(QStringLiteral("usb-mic")) : std::nullopt);
    QList<CommandRule> rules = CommandRule::builtInRules();
    if (first) {
        rules.append(
            {QUuid::createUuid(), {QStringLiteral("sign off")}, QStringLiteral("Best regards"), false});
    }
    settings.setVoiceCommands(rules);
    settings.setTranslateShortcuts({Shortcut{{first ? quint16(58) : quint16(61), 17}}});
    settings.setDictateShortcuts({Shortcut{{first ? quint16(63) : quint16(62)}}});
    settings.setSaveHistory(first);
    settings.setSyncHistory(!first);
    settings.setAiHistory(first);
    settings.setHistoryDays(first ? 7 : 30);
    Defaults::shared().set(QStringLiteral("terminal.toolbar"),
                           first ? QByteArray(R"({"side":"left","items":["git status","npm test"]})")
                                 : QByteArray(R"({"side":"right","items":[]})"));
    QByteArray catalog = R"({"shortcuts":[{"group":"git","id":"g1","detail":"git status"}],)";
    catalog += R"("legacyGroupHidden":{"git":[)";
    catalog += first ? QByteArray(R"("git status")") : QByteArray();
    catalog += "]}}";
    Defaults::shared().set(QStringLiteral("shortcuts.catalog.v2"), catalog);
}

} // namespace

// What a capture of every synchronised key costs on the main thread: collecting the settings, the locale's
// variants and the suite's two items (the texts and the comparison are made on the profile's queue).
static void BM_SettingsCaptureMainThread(benchmark::State& state) {
    SignedIn account(0);
    setSettings(account.settings, true);
    AccountDataSync profile(account.settings, Defaults::shared());
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile.captureLocalSettings());
    }
}
BENCHMARK(BM_SettingsCaptureMainThread)->Unit(benchmark::kMicrosecond);

// The 5 s capture when nothing changed, whole (collection, texts, suite reads, owner check, comparison), as
// if it all ran on the calling thread.
static void BM_SettingsCaptureUnchanged(benchmark::State& state) {
    SignedIn account(0);
    setSettings(account.settings, true);
    PersonalStorage::setActiveOwner(owner);
    AccountDataSync profile(account.settings, Defaults::shared());
    const AccountDataSync::Profile held{
        AccountDataSync::buildLocalProfile(*profile.captureLocalSettings(), Defaults::shared()), {}};
    for (auto _ : state) {
        const auto result = AccountDataSync::commitCapture(
            owner, *profile.captureLocalSettings(), Defaults::shared(), held, AccountDataSync::privacyKeys());
        benchmark::DoNotOptimize(result.kind);
    }
}
BENCHMARK(BM_SettingsCaptureUnchanged)->Unit(benchmark::kMicrosecond);

// A capture in which every synchronised key changed, recorded as operations against a repository of 10,000
// records and the profile file saved (the profile queue's work).
static void BM_SettingsCaptureAllChanged10k(benchmark::State& state) {
    SignedIn account(10'000);
    PersonalStorage::setActiveOwner(owner);
    AccountDataSync profile(account.settings, Defaults::shared());
    setSettings(account.settings, true);
    const auto first = profile.captureLocalSettings();
    setSettings(account.settings, false);
    const auto second = profile.captureLocalSettings();
    AccountDataSync::Profile held{AccountDataSync::buildLocalProfile(*first, Defaults::shared()), {}};
    for (auto _ : state) {
        const auto result = AccountDataSync::commitCapture(owner, *second, Defaults::shared(), held,
                                                           AccountDataSync::privacyKeys());
        benchmark::DoNotOptimize(result.kind);
        state.PauseTiming();
        held = {AccountDataSync::buildLocalProfile(*first, Defaults::shared()), {}};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SettingsCaptureAllChanged10k)->Unit(benchmark::kMillisecond)->Iterations(10);

// One apply of the whole profile on the main thread: every value written through the settings store's
// setters and into the suite, each differing from the current one (so each writes its setting).
static void BM_SettingsApplyWholeProfile(benchmark::State& state) {
    SignedIn account(0);
    AccountDataSync profile(account.settings, Defaults::shared());
    QList<AccountDataSync::PreparedValue> prepared[2];
    for (const int which : {0, 1}) {
        setSettings(account.settings, which == 0);
        prepared[which] = AccountDataSync::prepareValues(
            AccountDataSync::buildLocalProfile(*profile.captureLocalSettings(), Defaults::shared()));
    }
    int round = 0;
    for (auto _ : state) {
        profile.writeToDefaults(prepared[round++ % 2]);
    }
    state.counters["values"] = double(prepared[0].size());
}
BENCHMARK(BM_SettingsApplyWholeProfile)->Unit(benchmark::kMillisecond);
