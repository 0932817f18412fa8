/*
 * Times the cleanup steps that run for a short utterance without a server, and the lookups that
 * turn an application's id into a style word or a cleanup context. The inputs are built before
 * each loop, so the figures cover the calls alone.
 */
#include "cleanup/AppStyle.h"
#include "cleanup/ShortLocalCleanup.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;

// The whole local path of a short utterance: the decision, then the cleaned text.
static void BM_ShortLocalCleanup30Units(benchmark::State& state) {
    ShortLocalCleanup::Request request;
    request.text = u"嗯，明天用API开个会，把github的链接发给我好吗？谢谢"_s; // 30 UTF-16 units
    request.style = u"standard"_s;
    request.mode = u"cleanup"_s;
    request.zh = u"hans"_s;
    request.en = u"us"_s;
    request.terms = {u"GitHub"_s, u"Velmora"_s, u"Kubernetes"_s};
    // A result from evaluate means the text was turned down, so an eligible one gives none.
    // Without this check, a changed rule could leave the loop timing an early refusal.
    if (request.text.size() != 30 || ShortLocalCleanup::evaluate(request)) {
        state.SkipWithError("the utterance is not a 30-unit eligible one");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ShortLocalCleanup::evaluate(request));
        benchmark::DoNotOptimize(ShortLocalCleanup::apply(request.text, request.style, request.terms));
    }
}
BENCHMARK(BM_ShortLocalCleanup30Units)->Unit(benchmark::kMicrosecond);

static void BM_AppStyleLookup(benchmark::State& state) {
    const std::optional<QString> known = u"com.tencent.xinWeChat"_s;
    const std::optional<QString> unknown = u"org.example.Editor"_s;
    for (auto _ : state) {
        // One pass makes both lookups, so the figure is their sum.
        benchmark::DoNotOptimize(AppStyle::styleWord(known));
        benchmark::DoNotOptimize(AppStyle::styleWord(unknown));
    }
}
BENCHMARK(BM_AppStyleLookup);

static void BM_AppStyleCleanupContext(benchmark::State& state) {
    const std::optional<QString> known = u"com.apple.mail"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(AppStyle::cleanupContext(known));
    }
}
BENCHMARK(BM_AppStyleCleanupContext);
