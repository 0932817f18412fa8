#pragma once

#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInUploads.h"
#include "support/TempHome.h"
#include "support/TextPrinting.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <ostream>

// A temporary home, an in-memory keychain holding the session "session-token", and the uploads stand-in the
// client talks to.
class UploadsTest : public ::testing::Test {
protected:
    UploadsTest();
    ~UploadsTest() override;

    void setSession(const std::optional<QString>& token);
    // A file of `size` bytes (a repeating pattern) below the temporary home.
    QString makeFile(const QString& name, qint64 size);
    static QByteArray pattern(qint64 size);
    static bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30'000);

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
    StandInUploads uploads{backend};
};
