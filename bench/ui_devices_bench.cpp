#include "backend/AccountPairing.h"
#include "backend/Backend.h"
#include "core/AuthKeychain.h"
#include "ui/account/AccountPages.h"
#include "ui/kit/FormControls.h"
#include "ui/settings/PanelOverlay.h"
#include "ui/settings/PanelView.h"

#include "support/SettingsWindow.h"
#include "support/StandInBackend.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

using Section = SettingsPage::Section;

// An account with `deviceCount` signed-in devices, as "GET v1/devices" lists them.
QJsonArray manyDevices(int deviceCount = 5'000) {
    QJsonArray devices;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int index = 0; index < deviceCount; ++index) {
        devices.append(QJsonObject{{u"id"_s, u"device-%1"_s.arg(index)},
                                   {u"name"_s, u"Workstation %1"_s.arg(index)},
                                   {u"platform"_s, index % 3 == 0 ? u"mac"_s : u"linux"_s},
                                   {u"created"_s, QString::number(now - index * 3'600'000LL)},
                                   {u"lastSeen"_s, now - index * 60'000LL},
                                   {u"current"_s, index == deviceCount / 2}});
    }
    return devices;
}

// Resident memory of the process, in MB.
double residentMB() {
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096 / 1e6 : 0;
}

// The stand-in backend's answer to "GET v1/devices": `devices`.
void listDevices(StandInBackend& backend, const QJsonArray& devices) {
    backend.serveAsBackend();
    backend.on("GET", "v1/devices",
               StandInBackend::Reply::json(QJsonObject{{u"devices"_s, devices}, {u"limit"_s, 5}}));
}

// From opening the Account page on a closed panel to its list on screen, for an account with one device and
// with 5,000: the wall time, the longest turn of the main thread's event loop meanwhile (what the user feels
// as a hang), and the resident memory once the list shows.
void BM_AccountPageWithManyDevices(benchmark::State& state) {
    const int deviceCount = int(state.range(0));
    const QJsonArray devices = manyDevices(deviceCount);
    double longestTurn = 0;
    double resident = 0;
    for (auto _ : state) {
        // A new window each time: the first open of the page after a start, its list still empty.
        StandInBackend backend;
        listDevices(backend, devices);
        SettingsWindow window([] { AuthKeychain::set(u"session"_s, u"bench-token"_s); });
        QElapsedTimer timer;
        timer.start();
        window.panel.open(Section::account);
        AccountDevicesPage* page = nullptr;
        while (!page || page->rows()->rowCount() != deviceCount) {
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            longestTurn = std::max(longestTurn, double(turn.nsecsElapsed()) / 1e6);
            if (!page) {
                page = window.view->settingsOverlay()->panelView()->findChild<AccountDevicesPage*>();
            }
        }
        QCoreApplication::processEvents();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        resident = std::max(resident, residentMB());
    }
    state.counters["longest_main_turn_ms"] = longestTurn;
    state.counters["resident_MB"] = resident;
}
BENCHMARK(BM_AccountPageWithManyDevices)
    ->Arg(1)
    ->Arg(5'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: decoding the same list alone.
void BM_DecodeManyDevices(benchmark::State& state) {
    const QByteArray json = QJsonDocument(manyDevices()).toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        benchmark::DoNotOptimize(AccountPairing::Device::decodeList(json));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * json.size());
}
BENCHMARK(BM_DecodeManyDevices)->Unit(benchmark::kMillisecond);

} // namespace
