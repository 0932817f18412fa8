/*
 * Measures what the learning stores cost: adopting a projected dictionary, reloading and learning
 * from saved corrections, and recording a round in the domain profile. The stores do part of their
 * work on a queue reached through io(). Where only the caller's share matters, that queue is
 * drained with the timer paused. The correction benchmarks make one untimed call first, so work
 * done once per thread does not distort the first sample. The stores run against a temporary home
 * and an in-memory keychain.
 */
#include "base/SerialQueue.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;

namespace {

// Record i has the entity id i whatever the prefix, so two lists with different prefixes describe
// the same words with different texts. Its fields share the clock 1000 + i, and every seventh
// record, from 0 on, has auto set to true.
QList<PersonalRecord> wordRecords(int count, const QString& prefix) {
    QList<PersonalRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        PersonalRecord record;
        record.entity = QString::number(i);
        record.fields.insert(u"type"_s, PersonalField{PersonalValue::string(u"word"_s), 1000 + i, u"op"_s});
        record.fields.insert(
            u"text"_s, PersonalField{PersonalValue::string(prefix + QString::number(i)), 1000 + i, u"op"_s});
        record.fields.insert(u"auto"_s, PersonalField{PersonalValue::boolean(i % 7 == 0), 1000 + i, u"op"_s});
        records.append(std::move(record));
    }
    return records;
}

// The main thread's share of projecting a 5,000-word dictionary: handing the records over and adopting the
// projected list (the projection itself and the view file run on the queue, outside the timing).
void BM_DictionaryProjectionOnTheMainThread(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    DictionaryStore store;
    store.io().drain();
    const QList<PersonalRecord> first = wordRecords(5000, u"word "_s);
    const QList<PersonalRecord> second = wordRecords(5000, u"term "_s);
    bool flip = false;
    for (auto _ : state) {
        // Alternating the lists changes the text of every word on each pass, so the store cannot
        // settle on an unchanged dictionary.
        store.applySynced(flip ? first : second, true, u"local"_s);
        state.PauseTiming();
        // Waits for the projection off the clock. It must come before processEvents, which can
        // adopt only a result that has already been posted.
        store.io().drain();
        state.ResumeTiming();
        QCoreApplication::processEvents();
        flip = !flip;
    }
    // Without this check, a projection that was never adopted would pass as a very fast one.
    if (store.words().size() != 5000) {
        state.SkipWithError("projection not adopted");
    }
}
BENCHMARK(BM_DictionaryProjectionOnTheMainThread)->Unit(benchmark::kMillisecond);

// 96 events of 600 UTF-16 units, each with a same-sounding correction inside varied Han text.
QList<ContextualCorrectionEvent> longEvents(const QString& owner) {
    const QString pool =
        u"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严"_s;
    QList<ContextualCorrectionEvent> events;
    for (int e = 0; e < 96; ++e) {
        QString displayed;
        for (int i = 0; i < 598; ++i) {
            // The start shifts by 131 per event and the step is 17, both wrapped at the end of the
            // pool: event 1 takes its character 2 from position 131 + 34 = 165. The events
            // therefore carry different text, yet every run produces the same data.
            displayed.append(pool.at((e * 131 + i * 17) % pool.size()));
        }
        // Runs from 200 to 295, well inside the 598 characters, so the correction has context on
        // both sides and moves with each event.
        const qsizetype at = 200 + e;
        // Copied before the insertions, so each text receives just its own pair. The 598
        // characters plus 2 make 600.
        QString edited = displayed;
        displayed.insert(at, u"天起"_s);
        edited.insert(at, u"天气"_s);
        ContextualCorrectionEvent event;
        event.utteranceID = u"utterance-"_s + QString::number(e);
        event.account = owner;
        event.raw = displayed;
        event.displayed = displayed;
        event.edited = edited;
        event.humanEdit = true;
        event.learningAllowed = true;
        event.mode = u"voice"_s;
        event.source = u"raw_asr"_s;
        events.append(std::move(event));
    }
    return events;
}

// One whole load on the store's queue: the sealed events read, filtered, learned from, indexed and saved.
void BM_CorrectionLoadOf96LongEvents(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    const QString owner = u"acct-1"_s;
    // Written before the store exists, so that configure finds the events on disk. The owner and
    // the stamp are the same ones that configure and record are given below.
    PersonalSealedFile::save(ContextualCorrectionStore::Saved{longEvents(owner), u"stamp"_s, u"0"_s},
                             ContextualCorrectionStore::fileName, owner);
    ContextualCorrectionStore store;
    store.configure(owner, u"stamp"_s, {}, {});
    store.io().drain();
    store.record(owner, store.epoch(), u"stamp"_s, 0, std::nullopt); // this thread's transforms, built once
    for (auto _ : state) {
        // The last argument is empty, so no new event is handed over and each iteration works on
        // the same 96 saved ones.
        store.record(owner, store.epoch(), u"stamp"_s, 0, std::nullopt);
    }
    // A missing index would mean the timed calls had not led to a usable result.
    if (!store.index()) {
        state.SkipWithError("no index installed");
    }
}
BENCHMARK(BM_CorrectionLoadOf96LongEvents)->Unit(benchmark::kMillisecond);

// The computing part alone, without store, file or sealing: learn derives the mappings and
// buildIndex takes them as input. Comparing it with the load benchmark shows what storage adds.
void BM_CorrectionLearningOf96LongEvents(benchmark::State& state) {
    const QList<ContextualCorrectionEvent> events = longEvents(u"acct-1"_s);
    ContextualCorrections::learn(events, u"acct-1"_s, 1, {}, {}); // builds the transforms once
    for (auto _ : state) {
        const auto learned = ContextualCorrections::learn(events, u"acct-1"_s, 1, {}, {});
        benchmark::DoNotOptimize(ContextualCorrections::buildIndex(u"acct-1"_s, 1, learned.mappings, {}));
    }
}
BENCHMARK(BM_CorrectionLearningOf96LongEvents)->Unit(benchmark::kMillisecond);

// What a delivered round costs the main thread when it teaches the domain profile.
void BM_DomainProfileRecordOnTheCaller(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    DomainProfileStore store;
    store.setTermsSource([] { return QStringList{u"Velmora"_s}; });
    const QString raw = u"ship the velmorix build before the review"_s;
    const QString clean = u"Ship the Velmorix build before the review."_s;
    int since = 0;
    for (auto _ : state) {
        store.record(raw, clean);
        // Empties the queue after every 64 records with the timer paused, so pending saves do not
        // pile up without limit. The 512 iterations give 8 such pauses.
        if (++since == 64) {
            state.PauseTiming();
            store.io().drain();
            since = 0;
            state.ResumeTiming();
        }
    }
    store.io().drain();
}
// Each recorded sentence is saved (with fsync) on the queue, so the count stays small.
BENCHMARK(BM_DomainProfileRecordOnTheCaller)->Unit(benchmark::kMicrosecond)->Iterations(512);

} // namespace
