#include "backend/AccountPairing.h"

#include <gtest/gtest.h>

namespace {

using Device = AccountPairing::Device;

std::optional<QList<Device>> decode(const char* json) {
    return Device::decodeList(QByteArray(json));
}

TEST(AccountPairingDeviceTest, ReadsFlexibleTimes) {
    const auto devices = decode(R"([
        {"id": "a", "name": "Desk", "platform": "mac", "created": 1700000000000, "lastSeen": 123, "current": true},
        {"id": "b", "name": "Lap", "platform": "ios", "lastSeen": "2026-01-01T00:00:00Z"},
        {"id": "c", "name": "Tab", "platform": "ios", "created": 12.9, "lastSeen": "-42"},
        {"id": "d", "name": "Pi", "platform": "linux", "created": null, "lastSeen": -7.8},
        {"id": "e", "name": "Old", "platform": "mac", "created": 1e300, "lastSeen": "99999999999999999999"},
        {"id": "f", "name": "Odd", "platform": "mac", "created": true, "lastSeen": "+12a"}
    ])");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 6);
    const Device& a = devices->at(0);
    EXPECT_EQ(a.created, QStringLiteral("1700000000000"));
    EXPECT_EQ(a.lastSeen, QStringLiteral("123"));
    EXPECT_EQ(a.lastSeenMs, 123);
    EXPECT_TRUE(a.current);
    EXPECT_EQ(devices->at(1).lastSeen, QStringLiteral("2026-01-01T00:00:00Z"));
    EXPECT_EQ(devices->at(1).lastSeenMs, std::nullopt);
    EXPECT_EQ(devices->at(1).created, QString());
    EXPECT_FALSE(devices->at(1).current);
    EXPECT_EQ(devices->at(2).created, QStringLiteral("12"));
    EXPECT_EQ(devices->at(2).lastSeenMs, -42);
    EXPECT_EQ(devices->at(3).created, QString());
    EXPECT_EQ(devices->at(3).lastSeen, QStringLiteral("-7"));
    EXPECT_EQ(devices->at(3).lastSeenMs, -7);
    // Out of range never stops the list: the value reads as empty or absent.
    EXPECT_EQ(devices->at(4).created, QString());
    EXPECT_EQ(devices->at(4).lastSeenMs, std::nullopt);
    EXPECT_EQ(devices->at(5).created, QString());
    EXPECT_EQ(devices->at(5).lastSeenMs, std::nullopt);
}

TEST(AccountPairingDeviceTest, RefusesListsWithABrokenDevice) {
    EXPECT_FALSE(decode(R"([{"id": "a", "platform": "mac"}])"));             // no name
    EXPECT_FALSE(decode(R"([{"id": 7, "name": "n", "platform": "mac"}])"));  // id not a text
    EXPECT_FALSE(decode(R"([{"id": "a", "name": "n", "platform": null}])")); // null is missing
    EXPECT_FALSE(decode(R"([{"id": "a", "name": "n", "platform": "mac", "current": "yes"}])"));
    EXPECT_FALSE(decode(R"([42])"));
    EXPECT_FALSE(decode(R"({"id": "a"})"));
    EXPECT_FALSE(decode("not json"));
    EXPECT_EQ(decode("[]"), QList<Device>());
}

} // namespace
