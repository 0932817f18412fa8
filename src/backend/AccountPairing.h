#pragma once

#include <QByteArray>
#include <QCoroFwd>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

// The devices signed in to the user's account: the store behind the devices page. Loads the list from the
// backend, signs a device out, and forgets the list whenever the account changes. Lives on the main thread.
class AccountPairing : public QObject {
    Q_OBJECT
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    // One signed-in device as the backend lists it. Also the element of a sign-in refused by the device
    // limit.
    struct Device {
        QString id;
        QString name;
        QString platform;
        QString created;                  // the backend's text, or a number in decimal; empty when absent
        QString lastSeen;                 // likewise
        std::optional<qint64> lastSeenMs; // "lastSeen" read as milliseconds, when it is a whole number
        bool current = false;             // this device

        bool operator==(const Device&) const = default;

        // A JSON array of device objects; empty optional when it is not an array, holds more than maxDevices,
        // or any element lacks a required member or has one of the wrong type.
        static std::optional<QList<Device>> decodeList(const QByteArray& json);
    };

    // What is taken from the server: a longer answer, or a longer list, fails like an unreadable one.
    static constexpr qint64 maxAnswerBytes = 8 * 1024 * 1024;
    static constexpr qsizetype maxDevices = 10'000;

    // The answer to "GET v1/devices": the list ("devices", missing reads as empty) and the integer "limit"
    // when there is one.
    struct Listing {
        QList<Device> devices;
        std::optional<int> limit;
    };
    // None when the answer is not an object, its list cannot be read (as decodeList) or it is longer than
    // maxAnswerBytes. Any thread: the page's list is decoded off the main thread.
    static std::optional<Listing> decodeAnswer(const QByteArray& body);

    // The one store of the process, created on first use.
    static AccountPairing& shared();

    explicit AccountPairing(QObject* parent = nullptr);

    const QList<Device>& devices() const { return m_devices; }
    int deviceCount() const { return int(m_devices.size()); }
    std::optional<int> deviceLimit() const { return m_deviceLimit; }
    // Empty when there is no problem to show.
    QString message() const { return m_message; }

    // Reloads the list for the stored session. Never fails: a failure only sets the message.
    QCoro::Task<void> refresh();
    // Signs the device out of the account; removing this device signs this device out.
    QCoro::Task<void> remove(Device device);

Q_SIGNALS:
    void devicesChanged();
    void messageChanged();

private:
    void setState(QList<Device> devices, std::optional<int> limit, QString message);
    void setMessage(QString message);

    QList<Device> m_devices;
    std::optional<int> m_deviceLimit;
    QString m_message;
};
