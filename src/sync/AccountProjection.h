#pragma once

#include "personal/PersonalRecord.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

struct PersonalSyncState;

// What the stores are handed of one owner's sync state: built off the main thread from a copy of the state,
// so the main thread only checks tickets and passes ready lists on. Building never fails: a field missing or
// of another kind leaves the record out of the item that needs it.
struct AccountProjection {
    QList<PersonalRecord> all;         // every record, deleted ones included, in the map's order
    QList<PersonalRecord> live;        // the records not deleted, in record order
    QString deletionStamp;             // "category|entity:generation" of deleted words, corrections, history
    QSet<QString> blocked;             // texts of deleted words and corrections
    QSet<QString> protectedTexts;      // texts of words the user added
    QList<PersonalRecord> words;       // live words of type "word"
    QList<PersonalRecord> expressions; // live expression records
    QList<PersonalRecord> settings;    // settings records, deleted ones included
    QMap<QString, bool> policy;
    int conflicts = 0; // conflicting field values over all records

    static AccountProjection build(const PersonalSyncState& state);
};

// The record order: by the text of raw category, "|" and entity, compared by Unicode scalar values after
// NFC, so categories group alphabetically ("associations" first, "words" last). Stable: records with equal
// keys keep their order.
void sortInRecordOrder(QList<PersonalRecord>& records);
