/*
 * Keeps the text, id and sending state of one support feedback and stores it as a draft per
 * account. The first submit() freezes the text and id in an envelope, which a retry reuses and an
 * edit replaces. Sending runs as a coroutine that may outlive the form, so it works on copies and
 * checks the form again after each wait. File-wide lists of live forms, running sends and unseen
 * failures let a form opened later on the same draft take over the state. When the account
 * changes, the form is reset and that account's draft loaded.
 */
#include "diagnostics/MacFeedbackForm.h"

#include "base/NotificationCenter.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "diagnostics/Observability.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

bool isUuidText(const QString& text) {
    // The length test allows only the plain 36-character form, as QUuid also reads a text in
    // braces; the null id is refused.
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

bool sameOwner(const std::optional<MacFeedbackForm::Session>& session, const std::optional<QString>& owner) {
    // Two absent owners count as the same, so a form without an account stays unchanged while
    // nobody is signed in.
    return session ? owner && session->owner == *owner : !owner.has_value();
}

// One feedback of one account: its owner key and id.
using FeedbackKey = std::pair<QString, QString>;

// The forms that exist, the feedback being sent, and the feedback whose send failed while no form showed it
// (shown by the forms opened next on that draft, until the account sends again). Main thread only.
std::vector<MacFeedbackForm*>& liveForms() {
    static std::vector<MacFeedbackForm*> forms;
    return forms;
}
QList<FeedbackKey>& sendsUnderWay() {
    static QList<FeedbackKey> sends;
    return sends;
}
// Maps an owner key to a feedback id, so one failure is remembered per account and a newer one
// replaces it.
QHash<QString, QString>& failedUnseen() {
    static QHash<QString, QString> failed;
    return failed;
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
    liveForms().push_back(this);
}

MacFeedbackForm::~MacFeedbackForm() {
    // send() walks this list after its waits, so a form must leave it before its memory goes.
    std::erase(liveForms(), this);
}

QString MacFeedbackForm::capped(const QString& text) {
    if (text.size() <= SupportFeedbackForm::maxMessageUnits) {
        return text;
    }
    // Cuts between whole visible characters, so the result can be a little shorter than the limit.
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
    // Text that differs from the envelope is a new feedback and needs a new id; unchanged text
    // keeps the id, so a retry is the same feedback.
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
    // With false the stored draft stays, ready for when its account returns.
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
    // Nothing is written once the session belongs to another owner, or after a receipt, which
    // would bring an accepted feedback back as a draft.
    if (!m_owner || !sameOwner(m_session(), m_owner) || m_receipt) {
        return;
    }
    // The envelope is preferred because it also carries the diagnostics already collected.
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
    // A stored draft with an unusable id or an overlong text is ignored, and the form stays as it
    // was.
    if (!record || !isUuidText(record->id) || record->message.size() > SupportFeedbackForm::maxMessageUnits) {
        return;
    }
    m_id = record->id;
    m_message = record->message;
    m_envelope = record;
    // A form closed while sending left its send running, or its failure unseen.
    const FeedbackKey key{*m_owner, m_id};
    // The failure lookup gives an empty string for an account without an entry, which never equals
    // a checked id.
    if (sendsUnderWay().contains(key)) {
        m_sending = true;
    } else if (failedUnseen().value(*m_owner) == m_id) {
        m_failed = true;
    }
    Q_EMIT changed();
}

void MacFeedbackForm::sessionChanged() {
    const std::optional<Session> current = m_session();
    // A new token for the same owner leaves the typed text alone.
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
    // The account changed before the form noticed: its own draft is loaded and nothing is sent, so
    // text typed under one account does not go out under another.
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
    // Stored before sending, so the feedback can be restored if the form closes meanwhile.
    saveDraft();
    m_sending = true;
    m_failed = false;
    failedUnseen().remove(current->owner);
    Q_EMIT changed();
    send(this, m_defaults, m_session, *m_envelope, m_id, *current);
}

QCoro::Task<void> MacFeedbackForm::send(QPointer<MacFeedbackForm> form, Defaults& defaults,
                                        SessionSource sessions, SupportFeedbackForm::Draft captured,
                                        QString capturedId, Session session) {
    const FeedbackKey key{session.owner, capturedId};
    sendsUnderWay().append(key);
    // Diagnostics already in the envelope are kept, so a retry does not collect them again.
    if (!(form->m_envelope && form->m_envelope->diagnostics) && form->m_id == capturedId) {
        const QString diagnostics = co_await SupportFeedbackForm::collectDiagnostics(
            bundleInfoString(u"CFBundleVersion"_s), bundleInfoString(u"CFBundleShortVersionString"_s));
        // The form may have been destroyed during the wait; the QPointer is then null and only the
        // captured copy is left.
        if (!form) {
            captured.diagnostics = diagnostics; // the form went: its record goes with them
        } else if (form->m_envelope && form->m_envelope->id == capturedId) {
            form->m_envelope->diagnostics = diagnostics;
            form->saveDraft();
        }
    }
    const SupportFeedbackForm::Draft record =
        form && form->m_envelope && form->m_envelope->id == capturedId ? *form->m_envelope : captured;
    const SupportFeedbackForm::Outcome outcome = co_await SupportFeedbackForm::post(record, session.token);
    // Removed before the stale check, so that every outcome ends the entry.
    sendsUnderWay().removeOne(key);
    // A result for another account or another feedback changes nothing: whatever made it stale has
    // already reset the form. A form that went away is no reason to drop it.
    const std::optional<Session> current = sessions();
    const bool stale = !current || current->owner != session.owner ||
                       (form && (form->m_owner != session.owner || form->m_id != capturedId));
    if (stale) {
        if (form) {
            Q_EMIT form->sendFinished();
        }
        co_return;
    }
    const bool accepted = outcome.answered && SupportFeedbackForm::isAccepted(
                                                  outcome.reply, capturedId,
                                                  SupportFeedbackForm::draftKey(session.owner), defaults);
    // The form that sent it, or one opened since on the same draft.
    QList<QPointer<MacFeedbackForm>> showing;
    // Collected first because applyOutcome() emits signals whose receivers may open or close
    // forms, which would change the live list during the loop. The guarded pointers skip a form
    // destroyed by an earlier turn.
    for (MacFeedbackForm* other : liveForms()) {
        if (other->m_owner == session.owner && other->m_id == capturedId) {
            showing.append(other);
        }
    }
    for (const QPointer<MacFeedbackForm>& other : std::as_const(showing)) {
        if (other) {
            other->applyOutcome(accepted, capturedId);
        }
    }
    if (showing.isEmpty() && !accepted) {
        // No form was there to show the failure, so restoreDraft() picks it up from here.
        failedUnseen().insert(session.owner, capturedId);
    }
}

void MacFeedbackForm::applyOutcome(bool accepted, const QString& capturedId) {
    if (accepted) {
        m_receipt = capturedId.toLower();
    } else {
        m_failed = true;
    }
    m_sending = false;
    // A receiver of changed() may delete this form, so it is checked before the second signal.
    const QPointer<MacFeedbackForm> self(this);
    Q_EMIT changed();
    if (self) {
        Q_EMIT sendFinished();
    }
}
