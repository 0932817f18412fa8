#pragma once

#include "learning/ContextualCorrections.h"

#include <QString>

// Correction events as the tests of correction learning use them: a voice dictation of `owner` whose raw and
// displayed text is `displayed`, edited by a person.
inline ContextualCorrectionEvent correctionEvent(const QString& id, const QString& displayed,
                                                 const QString& edited,
                                                 const QString& owner = QStringLiteral("acct-1")) {
    ContextualCorrectionEvent event;
    event.utteranceID = id;
    event.account = owner;
    event.raw = displayed;
    event.displayed = displayed;
    event.edited = edited;
    event.humanEdit = true;
    event.learningAllowed = true;
    event.mode = QStringLiteral("voice");
    event.source = QStringLiteral("raw_asr");
    event.timestamp = 1000.5;
    return event;
}

// 天起 corrected to 天气 in three dictations with three contexts, two of them about the back office (后台).
inline QList<ContextualCorrectionEvent> weatherTrio(const QString& owner = QStringLiteral("acct-1")) {
    return {
        correctionEvent(QStringLiteral("u1"), QStringLiteral("后台今天天起很好"),
                        QStringLiteral("后台今天天气很好"), owner),
        correctionEvent(QStringLiteral("u2"), QStringLiteral("后台昨日天起不错"),
                        QStringLiteral("后台昨日天气不错"), owner),
        correctionEvent(QStringLiteral("u3"), QStringLiteral("这里天起真冷"), QStringLiteral("这里天气真冷"),
                        owner),
    };
}
