#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// The update state a view shows (the home page, the about section): a status line, a download button and
// release notes. Each view makes its own. Updates come with the system's packages, so nothing changes these
// after construction and the views show none of them; the model keeps the shape the views are written for.
// Main thread only.
class AppUpdate : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl downloadURL READ downloadURL NOTIFY downloadURLChanged)
    Q_PROPERTY(QStringList notes READ notes NOTIFY notesChanged)

public:
    struct State {
        enum class Kind { available, idle, checking, current, unpublished, failed, signIn };
        Kind kind = Kind::idle;
        QString version; // only for available

        static State available(const QString& version) { return {Kind::available, version}; }
        bool operator==(const State&) const = default;
    };

    explicit AppUpdate(QObject* parent = nullptr);

    State state() const { return m_state; }
    // Empty when there is no downloadable update.
    QUrl downloadURL() const { return m_downloadURL; }
    QStringList notes() const { return m_notes; }

    // The status line of a state in the interface language; none for idle.
    static std::optional<QString> statusText(const State& state);

Q_SIGNALS:
    void stateChanged();
    void downloadURLChanged();
    void notesChanged();

private:
    State m_state;
    QUrl m_downloadURL;
    QStringList m_notes;
};
