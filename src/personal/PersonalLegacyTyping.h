#pragma once

#include "personal/PersonalModel.h"

#include <QList>
#include <QString>

class Defaults;

// Carries the typing data that older versions kept in the standard user defaults ("learnedWords",
// "englishTypingHabits.v1", "pinyinAssociations.v1") into an account's personal data. First the values are
// copied once, unchanged, into sealed files of the owner "local"; then, when the personal keychain item
// "typing-claim-request" names the active owner, the copies become counter operations in that owner's inbox.
// The claim record, a sealed file of "local", lets one owner at most claim the data, resumes an interrupted
// claim with the very same operations and never repeats a finished one. Nothing of this runs in an app
// extension.
namespace PersonalLegacyTyping {

inline const QString learnedWordsKey = QStringLiteral("learnedWords");
inline const QString englishHabitsKey = QStringLiteral("englishTypingHabits.v1");
inline const QString pinyinAssociationsKey = QStringLiteral("pinyinAssociations.v1");
inline const QString claimFileName = QStringLiteral("legacy-typing-claim");
inline const QString claimRequestItem = QStringLiteral("typing-claim-request");
inline const QString claimedOwnerItem = QStringLiteral("typing-claimed-owner");

// The claim record: who claimed the legacy data, its operations in the order they are appended, and whether
// all of them have been appended.
struct Claim {
    QString owner;
    QList<PersonalLocalOperation> operations;
    bool complete = false;

    bool operator==(const Claim&) const = default;

    Json::Value toJson() const;
    static Claim fromJson(const Json::Value& json);
    QByteArray encoded() const;
    static Claim decode(const QByteArray& bytes);
};

// Copies the legacy values into the sealed files of "local" where no copy exists yet. Values of the wrong
// type are ignored. Never fails.
void importLegacy(const Defaults& defaults);

// Runs the import, then, under the learning lock of "local", the claim for the active owner when the claim
// request names it. Never fails; the claim's error is dropped and the request stays for the next time.
void claimIfRequested(const Defaults& defaults);

// The claim for the owner; runs under the learning lock of "local". Fails with the error of the step that
// failed; what was saved before stays.
void claim(const QString& owner);

} // namespace PersonalLegacyTyping
