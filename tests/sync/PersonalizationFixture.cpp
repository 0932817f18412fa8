#include "PersonalizationFixture.h"

#include "backend/AccountBinding.h"
#include "backend/Backend.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>

PersonalizationTest::PersonalizationTest() {
    Defaults::reloadAll();
    backend.serveAsBackend();
    settings = std::make_unique<AppState>(Defaults::standard());
    dictionary = std::make_unique<DictionaryStore>();
}

PersonalizationTest::~PersonalizationTest() {
    binding.reset();
    dictionary.reset();
    QCoreApplication::processEvents();
}

void PersonalizationTest::signIn(const QString& token, const QString& account, bool bound) {
    AuthKeychain::set(QStringLiteral("session"), token);
    Defaults::standard().set(QStringLiteral("email"), account);
    Defaults::standard().set(QStringLiteral("personalAccountID"), account);
    if (bound) {
        PersonalKeychain::set(QStringLiteral("personal-binding-token"),
                              Backend::bindingTokenValue(token, PersonalStorage::deviceID()));
    }
}

void PersonalizationTest::signOutLocally() {
    Backend::signOutLocally();
}

std::optional<QString> PersonalizationTest::item(const QString& name) const {
    return PersonalKeychain::string(name);
}

void PersonalizationTest::setItem(const QString& name, const std::optional<QString>& text) {
    PersonalKeychain::set(name, text);
}

AccountPersonalization& PersonalizationTest::start() {
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    settle();
    return *binding;
}

bool PersonalizationTest::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (binding) {
            binding->io().drain();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition()) {
            return true;
        }
    }
    return condition();
}

void PersonalizationTest::settle() {
    int quiet = 0;
    waitUntil([&] {
        const bool moving = binding && binding->openingAccount().has_value();
        return moving ? (quiet = 0, false) : ++quiet > 8;
    });
}
