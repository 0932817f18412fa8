/*
 * Keeps three process-wide switches behind one mutex and derives them from a health answer.
 * update() parses the body anew for each switch and locks only for the assignment, so parsing
 * never holds up a reader. A reader may therefore see a new speculation value beside the old
 * protocol.
 */
#include "cleanup/CleanupRecoveryProtocolState.h"

#include "cleanup/CleanupSpeculation.h"
#include "cleanup/ShortLocalCleanup.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

CleanupRecoveryProtocolState& CleanupRecoveryProtocolState::shared() {
    static auto* instance = new CleanupRecoveryProtocolState(); // never freed: read until the process ends
    return *instance;
}

QString CleanupRecoveryProtocolState::selected() const {
    std::lock_guard lock(m_lock);
    return m_selected;
}

bool CleanupRecoveryProtocolState::speculativeOn() const {
    std::lock_guard lock(m_lock);
    return m_speculativeOn;
}

bool CleanupRecoveryProtocolState::shortLocalOn() const {
    std::lock_guard lock(m_lock);
    return m_shortLocalOn;
}

void CleanupRecoveryProtocolState::update(const std::optional<QByteArray>& body, int status) {
    const bool speculative = CleanupSpeculation::readServerFlag(body, status);
    {
        std::lock_guard lock(m_lock);
        m_speculativeOn = speculative;
    }
    // An empty result keeps the last local switch, whereas a failed answer turns speculation off
    // and puts the protocol back to "1".
    if (const std::optional<bool> shortLocal = ShortLocalCleanup::remoteEnabled(body, status)) {
        std::lock_guard lock(m_lock);
        m_shortLocalOn = *shortLocal;
    }
    bool v2 = false;
    if (status == 200 && body) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(*body, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonValue flag = document.object().value(u"cleanup_recovery_v2"_s);
            // A missing key, the number 1 or the string "true" all leave protocol "1".
            v2 = flag.isBool() && flag.toBool();
        }
    }
    std::lock_guard lock(m_lock);
    m_selected = v2 ? u"2"_s : u"1"_s;
}
