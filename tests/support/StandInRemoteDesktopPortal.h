#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <utility>

// A stand-in for the RemoteDesktop interface of xdg-desktop-portal on the session bus, on a bus connection of
// its own as "org.freedesktop.portal.Desktop": its properties, CreateSession, SelectDevices and Start
// answered through Request objects' Response signals, NotifyKeyboardKeysym recorded in the order it arrives,
// and the session's Closed signal on demand. It can decline, answer with values of the wrong types, or not
// answer at all, as a faulty or hostile portal would.
//
//     StandInRemoteDesktopPortal portal;
//     portal.nextToken = u"token-1"_s;
//     ASSERT_TRUE(portal.start());
//     ... the client starts its session and posts keys ...
//     EXPECT_EQ(portal.keysyms, ...);
class StandInRemoteDesktopPortal : public QDBusVirtualObject {
    Q_OBJECT

public:
    StandInRemoteDesktopPortal();
    ~StandInRemoteDesktopPortal() override;

    // Takes the portal's name on the session bus; false when there is no bus or the name is taken.
    bool start();

    // What it answers.
    uint version = 2;
    uint availableTypes = 7;    // keyboard, pointer, touchscreen
    bool badProperties = false; // the properties of the wrong types
    uint sessionResponse = 0;   // 0 success, 1 cancelled by the user, 2 other
    uint selectResponse = 0;
    uint startResponse = 0;
    uint grantedDevices = 1;        // the devices Start says it granted
    QVariant nextToken;             // the restore token Start gives (none when invalid)
    bool silentStart = false;       // Start's request never answers
    bool badStartResults = false;   // "devices" as a text
    bool wrongResponseType = false; // Start's Response signal with arguments of the wrong types

    // What it was asked.
    QString session; // the session handle it made, once CreateSession was answered
    int sessionsCreated = 0;
    QVariantMap selectOptions; // the options of the last SelectDevices, without the handle token
    int startCalls = 0;
    QList<std::pair<int, uint>> keysyms; // (keysym, state) of each NotifyKeyboardKeysym of its session
    int foreignKeysyms = 0;              // calls naming another session
    // Runs after each keysym of its session is recorded.
    std::function<void(int keysym, uint state)> onKeysym;

    // Ends the session as the desktop does when the user revokes it.
    void closeSession();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void respond(const QDBusMessage& call, const QString& token, uint code, const QVariantMap& results);
    QString requestPath(const QDBusMessage& call, const QString& token) const;

    std::optional<QDBusConnection> m_bus;
};
