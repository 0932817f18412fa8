#pragma once

#include "platform/GlobalShortcuts.h"

#include <QHash>
#include <QString>
#include <QVariantMap>
#include <functional>

class PortalRequest;
class QDBusMessage;

// The GlobalShortcuts interface of xdg-desktop-portal ("org.freedesktop.portal.GlobalShortcuts", version 1 or
// later): CreateSession, then BindShortcuts, each answered through the Response signal of a request object
// whose path follows from the handle token; then the Activated and Deactivated signals of that session, and
// ShortcutsChanged. Version 2 adds ConfigureShortcuts, the desktop's dialog to change the keys.
//
// The portal's answers are taken as they come from another process: every message's signature is checked
// before it is read, texts are bounded, a session or shortcut id the application did not make is ignored, and
// an answer that never comes is given up after a while.
class PortalGlobalShortcuts : public GlobalShortcuts {
    Q_OBJECT

public:
    // `busName` names the session bus connection to use (the shared one when empty).
    explicit PortalGlobalShortcuts(const QString& busName = {});
    ~PortalGlobalShortcuts() override;

    void bind(const QList<Shortcut>& shortcuts) override;
    State state() const override { return m_state; }
    QString triggerDescription(const QString& id) const override { return m_triggers.value(id); }
    bool canConfigure() const override;
    void configure() override;

    // The longest trigger description kept; a longer one is cut.
    static constexpr int maxTriggerLength = 120;
    // How long a request may go unanswered (a desktop's dialog waits for the user).
    static constexpr int responseTimeoutMs = 120'000;

private Q_SLOTS:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);

private:
    void readVersion();
    void createSession();
    void bindShortcuts();
    // Calls `method` with `arguments`, whose last is the options map that gets a fresh handle token, and runs
    // `answered` with the response code and results of its request; a failed request refuses the binding.
    void request(const QString& method, QList<QVariant> arguments,
                 std::function<void(uint, const QVariantMap&)> answered);
    void takeTriggers(const QVariant& shortcuts);
    void setState(State state);
    bool fromOurSession(const QDBusMessage& message, QString* id) const;

    QString m_busName;
    State m_state = State::idle;
    uint m_version = 0;
    QList<Shortcut> m_shortcuts;
    QHash<QString, QString> m_triggers;
    QString m_session;
    PortalRequest* m_request;
};
