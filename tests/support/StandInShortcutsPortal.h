#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

// A stand-in for the GlobalShortcuts interface of xdg-desktop-portal on the session bus, on a bus connection
// of its own as "org.freedesktop.portal.Desktop": the "version" property, CreateSession, BindShortcuts and
// ConfigureShortcuts answered through Request objects' Response signals, and Activated, Deactivated and
// ShortcutsChanged on demand. It can decline, answer with values of the wrong types, or not answer at all, as
// a faulty or hostile portal would. The application under test may live in this process or in a child
// process.
//
//     StandInShortcutsPortal portal;
//     portal.triggers = {{u"dictate"_s, u"Ctrl+Alt+D"_s}};
//     ASSERT_TRUE(portal.start());
//     ... the client binds ...
//     portal.activate(u"dictate"_s);
//     portal.deactivate(u"dictate"_s);
class StandInShortcutsPortal : public QDBusVirtualObject {
    Q_OBJECT

public:
    StandInShortcutsPortal();
    ~StandInShortcutsPortal() override;

    // Takes the portal's name on the session bus; false when there is no bus or the name is taken.
    bool start();

    // What it answers. A version of the wrong type is given as `badVersion`.
    uint version = 2;
    bool badVersion = false;
    uint sessionResponse = 0; // 0 success, 1 cancelled by the user, 2 other
    uint bindResponse = 0;
    bool silentBind = false;          // BindShortcuts' request never answers
    bool badBindResults = false;      // "shortcuts" as a text instead of a list
    QStringList extraBoundIds;        // ids the application never asked for, in the bind answer
    QHash<QString, QString> triggers; // id to trigger_description

    // What it was asked.
    QString session;      // the session handle it made, once CreateSession was answered
    QStringList boundIds; // the ids of the last BindShortcuts
    QStringList boundDescriptions;
    int configureCalls = 0;
    QString clientName; // the unique name that created the session

    void activate(const QString& id, const QString& sessionPath = {});
    void deactivate(const QString& id, const QString& sessionPath = {});
    // Emits ShortcutsChanged with `changed` as the new triggers.
    void changeTriggers(const QHash<QString, QString>& changed);
    // Emits an Activated signal whose arguments are of the wrong types.
    void activateWithWrongTypes();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void respond(const QDBusMessage& call, const QString& token, uint code, const QVariantMap& results);
    void emitShortcutSignal(const QString& name, const QString& id, const QString& sessionPath);

    std::optional<QDBusConnection> m_bus;
    int m_sessions = 0;
};
