#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <initializer_list>

// Well-known applications, one table a class of application, by the identity the workspace reports for them
// (`RunningApplication::bundleIdentifier`). Every table lists the macOS bundle identifiers, which synced data
// and the backend know, and the Linux identities of the same applications: the GTK application id or desktop
// file id, the WM_CLASS class and instance names, and the Flatpak id where the application ships as one.
namespace KnownApplications {

class Table {
public:
    // macOS bundle identifiers compare exactly; Linux identities without regard to case, since WM_CLASS names
    // change their capitals between releases and packagings.
    Table(QStringList bundleIDs, QStringList linuxIDs);
    Table(std::initializer_list<const Table*> parts);

    bool contains(const QString& identity) const;
    const QStringList& bundleIDs() const { return m_bundleIDs; }
    const QStringList& linuxIDs() const { return m_linuxIDs; }

private:
    QStringList m_bundleIDs;
    QStringList m_linuxIDs;
    QSet<QString> m_exact;
    QSet<QString> m_folded;
};

// Terminal emulators. They paste with Ctrl+Shift+V.
const Table& terminals();
// Terminals whose Paste stays disabled until they have asked the clipboard's new owner what it offers and had
// the answer: a paste chord that comes sooner does nothing there.
const Table& terminalsPastingOnceOffersAreKnown();
// Editors of the Visual Studio Code family (Cursor, VSCodium...), whose integrated terminal takes commands.
const Table& commandEditors();
// The applications in which voice commands act: the terminals and the Visual Studio Code family.
const Table& terminalBundleIDs();
// Code editors, the Visual Studio Code family included.
const Table& codeEditors();
const Table& chatApplications();
const Table& mailApplications();
// Nothing is read from these.
const Table& passwordManagers();

} // namespace KnownApplications
