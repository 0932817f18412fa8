// The signed-in account of the start-up benchmark: a stand-in backend on loopback that serves one account
// with cloud sync on (binding, key exchange, personal sync), and the keyring items and settings that sign-in
// leaves behind, so that Velmora idles as a signed-in user's does: bound, its personal data open, and a sync
// run on every periodic check. It also refuses every sign-in code, for the first-run window benchmark.
//
//     bench_signed_in_backend serve     prints "ready <base URL>", then serves until its input closes
//     bench_signed_in_backend prepare   signs in the home of the environment (HOME, XDG_*) and the keyring
//     bench_signed_in_backend serve-signin MS   serves as "serve", but takes every sign-in code and answers
//                                       each sync exchange MS milliseconds late (bench/sign_in.py)
//     bench_signed_in_backend prepare-device    gives the keyring this account's device id, nothing else
//
// The keyring is the desktop's; bench/startup.py clears Velmora's items before each prepare, so every run
// starts signed in to a fresh account of the same server.
#include "core/AuthKeychain.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/StandInBackend.h"
#include "support/StandInPersonalization.h"
#include "sync/PersonalSyncOperations.h"
#include "sync/PersonalSyncRun.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QSocketNotifier>
#include <QUuid>
#include <cstdio>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString token = u"bench-session-token"_s;
const QString account = u"bench@example.com"_s;
const QString deviceId = u"6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"_s;
const QString otherDeviceId = u"2b7e4c1d-9f3a-4d5e-8c6b-1a2f3e4d5c6b"_s;
// Fixed keys: the account already has them, as after a first sync on another device.
const QString personalizationKey = u"5c0e0a7f2b8d4c6e9a1b3d5f7e9c1a3b5d7f9e1c3a5b7d9f1e3c5a7b9d1f3e5a"_s;
const QString historyKey = u"a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b3c5d7e9f1a3b5"_s;

QJsonObject policy() {
    QJsonObject all;
    for (const QString& category : {u"words"_s, u"frequency"_s, u"associations"_s, u"corrections"_s,
                                    u"expression"_s, u"settings"_s, u"learningHistory"_s}) {
        all.insert(category, true);
    }
    return all;
}

int serve(QCoreApplication& app, int signInSyncDelayMs) {
    StandInPersonalization personalization;
    personalization.addAccount(
        account, {PersonalSync::keyId(QByteArray::fromHex(personalizationKey.toLatin1())), 1, policy()});
    personalization.addToken(token, account, deviceId);
    // Words the account's other device added: the first sync brings them down, so the personal data open here
    // holds records, as a user's does.
    const QByteArray key = QByteArray::fromHex(personalizationKey.toLatin1());
    for (int i = 0; i < 40; ++i) {
        const QString text = u"benchword%1"_s.arg(i);
        const PersonalLocalOperation word{
            QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(),
            PersonalCategory::Words,
            PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text),
            u"set"_s,
            0,
            1000 + i,
            otherDeviceId,
            {{u"type"_s, PersonalValue::string(u"word"_s)}, {u"text"_s, PersonalValue::string(text)}}};
        personalization.appendToLog(account,
                                    PersonalSync::wireObject(PersonalSync::sealOperation(word, key)));
    }
    StandInBackend backend;
    personalization.install(backend);
    backend.setKeepsBodies(false);
    backend.on("POST", u"v1/sync/keys"_s,
               StandInBackend::Reply::json(QJsonObject{{u"personalizationKey"_s, personalizationKey},
                                                       {u"historyKey"_s, historyKey},
                                                       {u"epoch"_s, 1},
                                                       {u"enabled"_s, true}}));
    backend.on("GET", u"health"_s, StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    // The first-run window benchmark's sign-in (bench/first_run.py): a code is sent, and every code is wrong.
    backend.on("POST", u"v1/auth/start"_s, StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", u"v1/auth/verify"_s,
               StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"wrong code"_s}}, 400));
    if (signInSyncDelayMs > 0) {
        // The sign-in benchmark (bench/sign_in.py): every code signs in, and each sync exchange is answered
        // that late, as a loaded server's is; the time it was asked is printed, to tell whether it overlapped
        // the page change.
        backend.on("POST", u"v1/auth/verify"_s,
                   StandInBackend::Reply::json(
                       qEnvironmentVariableIsSet("VELMORA_BENCH_NO_ACCOUNT")
                           ? QJsonObject{{u"token"_s, token}, {u"email"_s, account}}
                           : QJsonObject{{u"token"_s, token}, {u"email"_s, account}, {u"account"_s, account}}));
        backend.on("POST", u"v1/personalization/sync"_s, [&](const StandInBackend::Request& request) {
            std::fprintf(stderr, "sync exchange asked at %lld\n", QDateTime::currentMSecsSinceEpoch());
            return personalization.handle(request).after(signInSyncDelayMs);
        });
        if (qEnvironmentVariableIsSet("VELMORA_BENCH_SLOW_ACCOUNT")) {
            backend.on("GET", u"v1/personalization"_s, [&](const StandInBackend::Request& request) {
                return personalization.handle(request).after(signInSyncDelayMs);
            });
            backend.on("POST", u"v1/sync/keys"_s,
                       StandInBackend::Reply::json(QJsonObject{{u"personalizationKey"_s, personalizationKey},
                                                               {u"historyKey"_s, historyKey},
                                                               {u"epoch"_s, 1},
                                                               {u"enabled"_s, true}})
                           .after(signInSyncDelayMs));
        }
    }
    backend.on("POST", u"v1/usage"_s, StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    // Speech access, asked for ahead of the first round: a direct key of the default lifetime.
    backend.on("POST", u"v1/soniox-key"_s,
               StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"bench-speech-key"_s}}));
    std::printf("ready %s\n", backend.baseUrl().toString().toUtf8().constData());
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            app.quit();
        }
    });
    const int status = app.exec();
    // What the program asked for over the whole bench, for a look at what its idle minutes cost the server.
    QMap<QString, int> counts;
    for (const StandInBackend::Request& request : backend.requests()) {
        ++counts[QString::fromLatin1(request.method) + u' ' + request.path];
    }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        std::fprintf(stderr, "%6d %s\n", it.value(), it.key().toUtf8().constData());
    }
    return status;
}

int prepare() {
    try {
        AuthKeychain::set(u"session"_s, token);
        PersonalKeychain::set(u"device-id"_s, deviceId);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the keyring takes no item: %s\n", error.what());
        return 1;
    }
    Defaults& defaults = Defaults::standard();
    defaults.set(u"email"_s, account);
    defaults.set(u"onboardStep"_s, u"done"_s);
    defaults.set(u"language"_s, u"en"_s);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    if (mode == u"serve"_s) {
        return serve(app, 0);
    }
    if (mode == u"serve-signin"_s && argc > 2) {
        return serve(app, QString::fromUtf8(argv[2]).toInt());
    }
    if (mode == u"prepare-device"_s) {
        try {
            PersonalKeychain::set(u"device-id"_s, deviceId);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "the keyring takes no item: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    if (mode == u"prepare"_s) {
        return prepare();
    }
    std::fprintf(stderr, "usage: %s serve|serve-signin MS|prepare|prepare-device\n", argv[0]);
    return 2;
}
