#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <mutex>
#include <optional>

// Typed user defaults: one JSON file per suite under the config folder, written atomically on every change,
// with registered defaults underneath. Values keep their types exactly: booleans, integers, doubles, texts,
// text lists, data, dictionaries (and lists of these), so a stored false reads back false in a new process.
//
// Values are QVariants of these types: bool, qint64 (int and uint are accepted and kept as qint64), double,
// QString, QStringList, QByteArray, QVariantMap, QVariantList. Anything else is refused by set().
class Defaults : public QObject {
    Q_OBJECT
public:
    enum class Type { None, Bool, Integer, Double, Text, TextList, Data, Dictionary, List };

    // The standard suite ("app.velmora.mac") and the suite shared with companion apps.
    static Defaults& standard();
    static Defaults& shared();
    static inline const QString standardSuiteName = QStringLiteral("app.velmora.mac");
    static inline const QString sharedSuiteName = QStringLiteral("group.app.velmora.shared");

    QString suiteName() const { return m_suite; }
    QString filePath() const;

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant value(const QString& key) const;
    // True only for a stored value (registered defaults do not count).
    bool hasStoredValue(const QString& key) const;
    Type type(const QString& key) const;

    // Each answers only when the effective value has exactly that type.
    std::optional<bool> boolValue(const QString& key) const;
    std::optional<qint64> integerValue(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const; // integers read as doubles too
    std::optional<QString> textValue(const QString& key) const;
    std::optional<QStringList> textListValue(const QString& key) const;
    std::optional<QByteArray> dataValue(const QString& key) const;
    std::optional<QVariantMap> dictionaryValue(const QString& key) const;

    // Stores and persists; returns false (and changes nothing) for a value of an unsupported type.
    bool set(const QString& key, const QVariant& value);
    void remove(const QString& key);
    // Adds registered defaults; they are never written to the file.
    void registerDefaults(const QVariantMap& defaults);
    QVariantMap storedValues() const;
    // True when this run found the suite's file but could not read it (or found it damaged): its values
    // are unknown, not absent.
    bool loadFailed() const;
    // True when this run found the suite's file damaged and set it aside: the suite starts from its defaults.
    bool wasReset() const;

    // Holds the suite's file writes while it lives (nested ones until the outermost ends), then writes the
    // file once: for a run of changes made together. Values and change notifications take effect at once.
    class Batch {
    public:
        explicit Batch(Defaults& defaults);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        Defaults& m_defaults;
    };

    // Re-reads the suite file from the current config folder and forgets registered defaults: a fresh
    // process's view. Tests call it when they change the home folder.
    void reload();
    static void reloadAll();

Q_SIGNALS:
    // Emitted after a stored value changed or was removed, from the thread that changed it.
    void changed(const QString& key);

private:
    explicit Defaults(QString suite);
    void loadLocked();
    bool persistLocked();
    static Type typeOf(const QVariant& value);

    QString m_suite;
    mutable std::recursive_mutex m_mutex;
    QVariantMap m_stored;
    QVariantMap m_registered;
    // The file exists but could not be read (or, damaged, moved aside): it is never written over in this run.
    bool m_keepFile = false;
    bool m_loadFailed = false;
    bool m_reset = false;
    int m_batchDepth = 0;
    bool m_batchDirty = false;
};
