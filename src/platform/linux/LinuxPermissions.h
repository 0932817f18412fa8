#pragma once

#include "platform/Permissions.h"

#include <QObject>
#include <atomic>
#include <memory>

// A Linux desktop has no per-application microphone permission outside a sandbox: capture is authorized when
// the sound server answers and offers an input, denied otherwise. Other applications' text and keys are
// reachable in an X11 session whose accessibility bus (AT-SPI) is enabled: toolkits publish their text fields
// only then. A Wayland session hides other windows' keys and text whatever the bus says.
//
// Neither is read on the caller's thread: the accessibility flag follows the bus's property-change signal
// and an asynchronous read at most every half second; the sound server is asked on Qt's thread pool.
class LinuxPermissions final : public QObject, public Permissions {
    Q_OBJECT

public:
    LinuxPermissions();
    ~LinuxPermissions() override;

    MicrophoneStatus microphoneStatus() const override;
    void requestMicrophone(QObject* context, std::function<void(bool granted)> done) override;

    bool accessibilityTrusted() const override;
    bool requestAccessibility() override;
    AccessibilityBlock accessibilityBlock() const override;

    // Tests: the accessibility flag and the microphone status are read again now.
    void refreshNow();

private Q_SLOTS:
    void statusPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&);

private:
    void readEnabled() const;
    void probeMicrophone(std::function<void(bool)> done) const;

    struct State;
    std::shared_ptr<State> m_state;
};
