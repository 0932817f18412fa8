#pragma once

#include "platform/RemoteKeyboard.h"

#include <QHash>
#include <QList>
#include <QString>

class PortalRequest;
class QDBusMessage;

// The RemoteDesktop interface of xdg-desktop-portal ("org.freedesktop.portal.RemoteDesktop"), for its
// keyboard only: CreateSession, SelectDevices (the keyboard, kept until the user revokes it where the portal
// can keep it, with the restore token of the last session), Start (where the desktop shows its dialog), then
// NotifyKeyboardKeysym for each key. The restore token the portal gives back is kept in the settings for the
// next session; it lets the desktop skip its dialog, so it is private: never logged or shown.
//
// The portal's answers are taken as they come from another process: signatures and types are checked before
// a value is read, the token is bounded, a session the portal did not give is ignored, and an answer that
// never comes is given up after a while.
class PortalRemoteDesktop final : public RemoteKeyboard {
    Q_OBJECT

public:
    // `busName` names the session bus connection to use (the shared one when empty).
    explicit PortalRemoteDesktop(const QString& busName = {},
                                 int responseTimeoutMs = defaultResponseTimeoutMs);
    ~PortalRemoteDesktop() override;

    State state() const override { return m_state; }
    void start() override;

    bool postKey(int virtualKey, bool down, quint64 flags) override;
    bool typeCharacter(char32_t) override { return false; }
    quint64 heldModifiers() override { return 0; }

    // How long a request may go unanswered (the desktop's dialog waits for the user).
    static constexpr int defaultResponseTimeoutMs = 120'000;
    // The longest restore token kept; a longer one (or one with other than printable ASCII) is not kept.
    static constexpr int maxTokenLength = 512;
    // The setting that keeps the restore token.
    static inline const QString restoreTokenKey = QStringLiteral("remoteDesktopRestoreToken");

    // The portal's device type bit of a keyboard.
    static constexpr uint keyboardDevice = 1;

private Q_SLOTS:
    void onClosed(const QDBusMessage& message);

private:
    void readProperties();
    void createSession();
    void selectDevices();
    void startSession();
    void takeRestoreToken(const QVariantMap& results);
    void refuse(const QString& problem);
    void closeSession();
    bool sendKeysym(quint32 keysym, bool down);
    void setState(State state);

    QString m_busName;
    PortalRequest* m_request;
    State m_state = State::idle;
    uint m_version = 0;
    QString m_session;
    // The modifier keysyms pressed with each key still down, released after it.
    QHash<int, QList<quint32>> m_heldWith;
};
