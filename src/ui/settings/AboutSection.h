#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <optional>

class AppState;
class QAbstractButton;
class QLabel;

// One open-source notice of the notices resource.
struct MacOpenSourceEntry {
    QString id;
    QString name;
    QString version;
    QString license;
    QString homepage;
    std::optional<QString> note;
    QString text;
    std::optional<QStringList> platforms;

    bool operator==(const MacOpenSourceEntry&) const = default;
    // "1.2 · MIT", leaving out the empty parts.
    QString detail() const;
};

// The sheet that lists the notices, 520 wide; 440 high with entries, 200 without (it then says what the
// program is built on and links to the web site's notices).
class MacOpenSourceSheet : public QDialog {
    Q_OBJECT

public:
    static inline const QString resourcePath = QStringLiteral(":/oss-licenses.json");

    explicit MacOpenSourceSheet(QList<MacOpenSourceEntry> entries, QWidget* parent = nullptr);

    // The entries of this edition: those without "platforms" or naming "mac". Empty when the resource is
    // missing, unreadable or any object in it is malformed.
    static QList<MacOpenSourceEntry> loadEntries(const QString& path = resourcePath);
    static QList<MacOpenSourceEntry> decodeEntries(const QByteArray& json);
    // The web site's page of every edition's notices.
    static QUrl openSourcePageUrl();

    const QList<MacOpenSourceEntry>& entries() const { return m_entries; }

private:
    QList<MacOpenSourceEntry> m_entries;
};

// The "Version" and "Legal" groups of Feedback & About: version and build, the update check, the terms and
// privacy pages and the notices.
class MacAboutContent : public QWidget {
    Q_OBJECT

public:
    explicit MacAboutContent(AppState& state, QWidget* parent = nullptr);

    // "Version 1.4.0 (77)"; "0.1.0" and "1" stand in for a missing or invalid value.
    static QString versionText();
    // The build stamp, trimmed; none when empty or the unexpanded placeholder.
    static std::optional<QString> buildStamp(const QString& value);
    static std::optional<QString> buildStamp();
    // The terms or privacy page ("/terms", "/privacy"), with ".zh" under a Chinese interface.
    static QUrl legalUrl(const QString& path, bool chinese);

    QAbstractButton* checkUpdatesButton() const { return m_checkUpdates; }
    QAbstractButton* termsButton() const { return m_terms; }
    QAbstractButton* privacyButton() const { return m_privacy; }
    QAbstractButton* openSourceButton() const { return m_openSource; }
    // The notices sheet while it is shown.
    MacOpenSourceSheet* openSourceSheet() const;

private:
    AppState& m_state;
    QAbstractButton* m_checkUpdates;
    QAbstractButton* m_terms;
    QAbstractButton* m_privacy;
    QAbstractButton* m_openSource;
    QWidget* m_sheet = nullptr;
};
