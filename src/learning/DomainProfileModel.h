#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The values of the domain profile the backend learns from the user's delivered sentences, their stored and
// wire forms, and the pure functions on them. No locks, files or network here.

// One delivered sentence pair, each text trimmed and at most 600 characters.
struct ProfileSentence {
    QString raw;
    QString clean;

    bool operator==(const ProfileSentence&) const = default;
};

struct ProfileDomain {
    QString name;
    qint64 share = 0; // percent; shown clamped to 0...100

    bool operator==(const ProfileDomain&) const = default;
};

// The profile as the backend returns it and as it is stored.
struct ProfileResult {
    qint64 v = 0;
    QList<ProfileDomain> domains;
    QStringList terms;
    qint64 learned = 0;
    QString updated; // ISO 8601

    bool operator==(const ProfileResult&) const = default;

    // Every key required, integers only when finite, integral and in range; none otherwise.
    static std::optional<ProfileResult> fromJson(const QByteArray& json);
    // What clean-up requests carry under "profile": none without domains and terms.
    static std::optional<QJsonObject> requestValue(const std::optional<ProfileResult>& profile);
    // The domains shown in the settings: shares of 5 and above, highest first, stable.
    static QList<ProfileDomain> visibleDomains(const std::optional<ProfileResult>& profile);
};

// The value of the synced record "personalization.profile": a profile, or a clear at a time.
struct SyncedProfile {
    std::optional<ProfileResult> profile;
    QString clearedAt; // when there is no profile

    bool operator==(const SyncedProfile&) const = default;

    static SyncedProfile cleared(const QString& updated) { return SyncedProfile{std::nullopt, updated}; }
    QString updated() const { return profile ? profile->updated : clearedAt; }

    // The record's "value" text; none when it does not parse or carries no valid time.
    static std::optional<SyncedProfile> parse(const QString& text);
    // Compact, keys sorted: the same value always gives the same text.
    QString json() const;
};

enum class ProfileMergeOutcome { none, applied, pushLocal };

// The whole stored state of one owner ("domain-profile.v1").
struct ProfileState {
    static constexpr int bufferLimit = 500;
    static constexpr int textLimit = 600; // characters

    QList<ProfileSentence> buffer;       // oldest first
    qint64 pending = 0;                  // added since the last successful push
    std::optional<qint64> lastAttemptMs; // ms since 1970; stored as seconds since 2001
    std::optional<ProfileResult> profile;
    std::optional<QString> stamp; // ISO 8601 time of the profile's last change

    bool operator==(const ProfileState&) const = default;

    void append(const QString& raw, const QString& clean);
    ProfileMergeOutcome mergeSynced(const std::optional<SyncedProfile>& remote);

    QByteArray encoded() const;
    // Throws Json::DecodeError when a required member is missing or mistyped.
    static ProfileState decode(const QByteArray& json);
};

// The body of a push: "sentences" oldest first and the user's own "terms".
QJsonObject profileRequestBody(const QList<ProfileSentence>& sentences, const QStringList& terms);

// The English label of a domain name the backend uses, by exact name.
std::optional<QString> domainLabel(const QString& name);

namespace ProfileTime {
// The time as an ISO 8601 text in UTC with milliseconds and "Z".
QString format(qint64 msSince1970);
// An internet date-time with or without fractional seconds; none when it is neither.
std::optional<qint64> parseMs(const QString& text);
} // namespace ProfileTime
