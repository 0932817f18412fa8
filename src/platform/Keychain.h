#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Generic-password items keyed by service and account: the desktop's secret store. Implementations fail
// closed: when no secret store answers, reads find nothing and writes fail; secrets never go to plain files.
class Keychain {
public:
    enum class Status {
        Success,
        NotFound,    // no such item (the design's status -25300)
        Duplicate,   // add of an item that exists (-25299)
        Unavailable, // no secret store answered, or it is locked
        Failure,     // any other failure
    };
    // Who may read an item; kept as an attribute where the store has no such notion.
    enum class Accessibility { AfterFirstUnlock, AfterFirstUnlockThisDeviceOnly };

    // The identity of one item: what a query for a single generic-password item names.
    struct Query {
        QString service;
        QString account;
    };

    struct ReadResult {
        Status status = Status::NotFound;
        QByteArray data; // the item's value when status is Success
    };

    virtual ~Keychain() = default;

    virtual ReadResult read(const QString& service, const QString& account) = 0;
    // Replaces the value of an existing item, keeping its other attributes; NotFound when it does not exist.
    virtual Status update(const QString& service, const QString& account, const QByteArray& data) = 0;
    // Adds a new item; Duplicate when it exists already.
    virtual Status add(const QString& service, const QString& account, const QByteArray& data,
                       Accessibility accessibility) = 0;
    virtual Status remove(const QString& service, const QString& account) = 0;

    // Reads without ever asking the user to unlock the store: Unavailable at once while it is locked.
    virtual ReadResult readWithoutPrompt(const QString& service, const QString& account) {
        return read(service, account);
    }
    // Once the user has refused to unlock the store (Cancel on its prompt, or no answer in time), calls
    // answer Unavailable without asking again. An action of the user that needs the store (signing in,
    // opening the history again) calls this first, so that it may ask once more.
    virtual void allowPrompt() {}
    // Whether the desktop has a secret store at all.
    enum class Presence {
        present, // one running, or one the desktop starts when asked
        absent,  // none installed, or none could be started: the user can be told at once
        unknown, // the session bus did not say within its moment (a loaded desktop): ask again later
    };
    // Asks for a moment at most; any thread.
    virtual Presence servicePresence() { return Presence::present; }
    // False while the store keeps a call waiting past a moment without answering (a keyring that hangs, or
    // takes many seconds to start), and after a call it left unanswered until the next answer; the time the
    // user takes to answer an unlock prompt does not count. Never waits; any thread.
    virtual bool serviceResponsive() { return true; }
    // The process is quitting: a call in progress gets a moment more, and later ones never wait long for a
    // store that does not answer, nor prompt. On the main thread.
    virtual void prepareForQuit() {}

    // The keychain in effect: the Secret Service unless a test installed its own.
    // An item's value as UTF-8 text; absent on any failure, a missing item or bytes that are not UTF-8.
    std::optional<QString> readText(const QString& service, const QString& account);
    // Updates the item (keeping its attributes) or adds it with `accessibility`, then reads it back. False
    // when the store refused either step or the value read back differs from `text`.
    bool writeTextVerified(const QString& service, const QString& account, const QString& text,
                           Accessibility accessibility);

    // The item's value, adding `create()` as a new item only when the store answers for certain that there is
    // none: a locked, unavailable or failing store never leads to a new item, which would replace the real
    // one once the store opens again. When another writer adds the item first, its value wins. Success with
    // the value, or the status that stopped it.
    ReadResult readOrAdd(const QString& service, const QString& account,
                         const std::function<QByteArray()>& create, Accessibility accessibility);

    static Keychain& current();
    static void setCurrent(Keychain* keychain); // nullptr restores the system keychain
};
