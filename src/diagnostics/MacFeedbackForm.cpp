#include "diagnostics/MacFeedbackForm.h"

#include "base/NotificationCenter.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "diagnostics/Observability.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QPointer>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace {

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

bool isUuidText(const QString& text) {
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

bool sameOwner(const std::optional<MacFeedbackForm::Session>& session, const std::optional<QString>& owner) {
    return session ? owner && session->owner == *owner : !owner.has_value();
}

} // namespace

MacFeedbackForm::MacFeedbackForm(Defaults& defaults, SessionSource session, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_session(std::move(session))
    , m_id(newId()) {
    if (!m_session) {
        m_session = []() -> std::optional<Session> {
            const std::optional<QString> token = AuthKeychain::string(u"session"_s);
            if (!token || token->isEmpty()) {
                return std::nullopt;
            }
            return Session{currentOwnerKey(), *token};
        };
    }
    if (const std::optional<Session> current = m_session()) {
        m_owner = current->owner;
    }
    NotificationCenter::instance().observe(Notifications::sessionChanged, this,
                                           [this](const QVariantMap&) { sessionChanged(); });
}

QString MacFeedbackForm::capped(const QString& text) {
    if (text.size() <= SupportFeedbackForm::maxMessageUnits) {
        return text;
    }
    return Text::graphemePrefixWithin(text, SupportFeedbackForm::maxMessageUnits);
}

bool MacFeedbackForm::canSubmit() const {
    return !m_sending && !m_message.trimmed().isEmpty();
}

std::optional<QString> MacFeedbackForm::draftKey() const {
    if (!m_owner) {
        return std::nullopt;
    }
    return SupportFeedbackForm::draftKey(*m_owner);
}

void MacFeedbackForm::messageChanged(const QString& text) {
    if (m_envelope && m_envelope->message != text) {
        m_id = newId();
        m_envelope.reset();
        m_failed = false;
    }
    m_message = capped(text);
    saveDraft();
    Q_EMIT changed();
}

void MacFeedbackForm::reset(bool clearSaved) {
    if (clearSaved && m_owner) {
        m_defaults.remove(*draftKey());
    }
    m_message.clear();
    m_id = newId();
    m_receipt.reset();
    m_failed = false;
    m_sending = false;
    m_envelope.reset();
    Q_EMIT changed();
}

void MacFeedbackForm::saveDraft() {
    if (!m_owner || !sameOwner(m_session(), m_owner) || m_receipt) {
        return;
    }
    const SupportFeedbackForm::Draft record =
        m_envelope ? *m_envelope : SupportFeedbackForm::Draft::make(m_id, m_message);
    const QByteArray bytes = record.encode();
    if (!bytes.isEmpty()) {
        m_defaults.set(*draftKey(), bytes);
    }
}

void MacFeedbackForm::restoreDraft() {
    if (!m_owner || !sameOwner(m_session(), m_owner)) {
        return;
    }
    const std::optional<QByteArray> bytes = m_defaults.dataValue(*draftKey());
    if (!bytes) {
        return;
    }
    const std::optional<SupportFeedbackForm::Draft> record = SupportFeedbackForm::Draft::decode(*bytes);
    if (!record || !isUuidText(record->id) || record->message.size() > SupportFeedbackForm::maxMessageUnits) {
        return;
    }
    m_id = record->id;
    m_message = record->message;
    m_envelope = record;
    Q_EMIT changed();
}

void MacFeedbackForm::sessionChanged() {
    const std::optional<Session> current = m_session();
    if (sameOwner(current, m_owner)) {
        return;
    }
    reset(false);
    m_owner = current ? std::optional<QString>(current->owner) : std::nullopt;
    restoreDraft();
    Q_EMIT changed();
}

void MacFeedbackForm::submit() {
    const std::optional<Session> current = m_session();
    if (!current) {
        return;
    }
    if (!sameOwner(current, m_owner)) {
        reset(false);
        m_owner = current->owner;
        restoreDraft();
        return;
    }
    if (!m_envelope) {
        m_envelope = SupportFeedbackForm::Draft::make(m_id, m_message);
    }
    if (m_message.trimmed().isEmpty() || m_envelope->message.size() > SupportFeedbackForm::maxMessageUnits) {
        return;
    }
    saveDraft();
    m_sending = true;
    m_failed = false;
    Q_EMIT changed();
    send(*m_envelope, m_id, *current);
}

QCoro::Task<void> MacFeedbackForm::send(SupportFeedbackForm::Draft captured, QString capturedId,
                                        Session session) {
    QPointer<MacFeedbackForm> self(this);
    if (!(m_envelope && m_envelope->diagnostics) && m_id == capturedId) {
        const QString diagnostics = co_await SupportFeedbackForm::collectDiagnostics(
            bundleInfoString(u"CFBundleVersion"_s), bundleInfoString(u"CFBundleShortVersionString"_s));
        if (!self) {
            co_return;
        }
        if (m_envelope && m_envelope->id == capturedId) {
            m_envelope->diagnostics = diagnostics;
            saveDraft();
        }
    }
    const SupportFeedbackForm::Draft record =
        m_envelope && m_envelope->id == capturedId ? *m_envelope : captured;
    const SupportFeedbackForm::Outcome outcome = co_await SupportFeedbackForm::post(record, session.token);
    if (!self) {
        co_return;
    }
    // A result for another account or another feedback changes nothing: whatever made it stale has
    // already reset the form.
    const std::optional<Session> current = m_session();
    if (!current || current->owner != session.owner || m_owner != session.owner || m_id != capturedId) {
        Q_EMIT sendFinished();
        co_return;
    }
    if (outcome.answered &&
        SupportFeedbackForm::isAccepted(outcome.reply, capturedId, draftKey(), m_defaults)) {
        m_receipt = capturedId.toLower();
        m_sending = false;
    } else {
        m_failed = true;
        m_sending = false;
    }
    Q_EMIT changed();
    Q_EMIT sendFinished();
}
