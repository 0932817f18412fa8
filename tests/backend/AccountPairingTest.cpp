#include "backend/AccountPairing.h"
#include "AccountTestSupport.h"
#include "base/NotificationCenter.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Device = AccountPairing::Device;

namespace {

// An empty optional means the text was refused. That differs from an engaged optional holding an
// empty list, which is what "[]" gives.
std::optional<QList<Device>> decode(const char* json) {
    return Device::decodeList(QByteArray(json));
}

TEST(AccountPairingDeviceTest, ReadsFlexibleTimes) {
    // The six devices mix the forms a time may take. Numbers lose their fraction toward zero, so
    // 12.9 reads as "12" and -7.8 as "-7", and a text of digits such as "-42" also yields a
    // number.
    const auto devices = decode(R"([
        {"id": "a", "name": "Desk", "platform": "mac", "created": 1700000000000, "lastSeen": 123, "current": true},
        {"id": "b", "name": "Lap", "platform": "ios", "lastSeen": "2026-01-01T00:00:00Z"},
        {"id": "c", "name": "Tab", "platform": "ios", "created": 12.9, "lastSeen": "-42"},
        {"id": "d", "name": "Pi", "platform": "linux", "created": null, "lastSeen": -7.8},
        {"id": "e", "name": "Old", "platform": "mac", "created": 1e300, "lastSeen": "99999999999999999999"},
        {"id": "f", "name": "Odd", "platform": "mac", "created": true, "lastSeen": "+12a"}
    ])");
    ASSERT_TRUE(devices);
    // All six must survive: an unreadable time costs only that one value, never the device or the
    // list.
    ASSERT_EQ(devices->size(), 6);
    const Device& a = devices->at(0);
    EXPECT_EQ(a.created, QStringLiteral("1700000000000"));
    // A last-seen time is held twice, as text and as a number of milliseconds.
    EXPECT_EQ(a.lastSeen, QStringLiteral("123"));
    EXPECT_EQ(a.lastSeenMs, 123);
    EXPECT_TRUE(a.current);
    EXPECT_EQ(devices->at(1).lastSeen, QStringLiteral("2026-01-01T00:00:00Z"));
    // A date text is kept as it came but is no whole number, so the millisecond value stays
    // absent.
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
    // Twenty nines exceed even an unsigned 64-bit integer, so there is no number to hold.
    EXPECT_EQ(devices->at(4).lastSeenMs, std::nullopt);
    // A boolean is not read as a time, and the letter after "+12" spoils the whole number instead
    // of being cut off.
    EXPECT_EQ(devices->at(5).created, QString());
    EXPECT_EQ(devices->at(5).lastSeenMs, std::nullopt);
}

TEST(AccountPairingDeviceTest, RefusesListsWithABrokenDevice) {
    // One broken device refuses the whole list, so a caller never sees a partial one. Here id,
    // name and platform must be present as texts, while current may be left out but must be a
    // boolean when given.
    EXPECT_FALSE(decode(R"([{"id": "a", "platform": "mac"}])"));             // no name
    EXPECT_FALSE(decode(R"([{"id": 7, "name": "n", "platform": "mac"}])"));  // id not a text
    EXPECT_FALSE(decode(R"([{"id": "a", "name": "n", "platform": null}])")); // null is missing
    EXPECT_FALSE(decode(R"([{"id": "a", "name": "n", "platform": "mac", "current": "yes"}])"));
    EXPECT_FALSE(decode(R"([42])"));
    // A lone device object is not accepted as a list of one.
    EXPECT_FALSE(decode(R"({"id": "a"})"));
    EXPECT_FALSE(decode("not json"));
    EXPECT_EQ(decode("[]"), QList<Device>());
}

// A devices answer of `count` small devices, padded with `padding` bytes of name.
QByteArray devicesAnswer(qsizetype count, qsizetype padding = 0) {
    // The limit is fixed at 5 whatever the count, so tests can check it apart from the number of
    // devices.
    QByteArray body = R"({"limit":5,"devices":[)";
    for (qsizetype index = 0; index < count; ++index) {
        // The comma goes before each device but the first, so a count of 0 still gives valid JSON.
        // The ids run from d0 to d(count - 1), and the padding is added to every name, so the body
        // grows by count times padding.
        body += (index ? "," : "") + QByteArray(R"({"id":"d)") + QByteArray::number(index) +
                R"(","name":"n)" + QByteArray(padding, 'x') + R"(","platform":"mac"})";
    }
    return body + "]}";
}

TEST(AccountPairingDeviceTest, AnswersAreReadWithinBounds) {
    // Exactly the maximum is still accepted; one more is refused in the table below.
    const auto many = AccountPairing::decodeAnswer(devicesAnswer(AccountPairing::maxDevices));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->devices.size(), AccountPairing::maxDevices);
    // The ids start at d0, so d9999 as the last one means 10,000 devices were read.
    EXPECT_EQ(many->devices.last().id, u"d9999"_s);
    EXPECT_EQ(many->limit, 5);
    // A missing devices key reads as an empty list, unlike a null or a value of another type,
    // which refuses the answer.
    EXPECT_EQ(AccountPairing::decodeAnswer(R"({})")->devices, QList<Device>());

    // Each body breaks one rule. The one larger than the bound has just two devices, so its size
    // refuses it and not its count: two names of half the bound each use it up, and the JSON
    // around them goes past it.
    const struct {
        const char* name;
        QByteArray body;
    } refused[] = {
        {"one device too many", devicesAnswer(AccountPairing::maxDevices + 1)},
        {"larger than the bound", devicesAnswer(2, AccountPairing::maxAnswerBytes / 2)},
        {"nested without end", QByteArray(100'000, '[') + QByteArray(100'000, ']')},
        {"nested in a device", R"({"devices":[{"id":"a","name":"n","platform":"mac","current":)" +
                                   QByteArray(5'000, '[') + QByteArray(5'000, ']') + "}]}"},
        {"devices not a list", R"({"devices":{"id":"a","name":"n","platform":"mac"}})"},
        {"devices null", R"({"devices":null})"},
        {"a name that is a number", R"({"devices":[{"id":"a","name":5,"platform":"mac"}]})"},
        {"a device that is a list", R"({"devices":[["a","n","mac"]]})"},
        {"a list, not an object", R"([{"id":"a","name":"n","platform":"mac"}])"},
        {"cut off", devicesAnswer(3).chopped(4)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(AccountPairing::decodeAnswer(c.body));
    }
    // The list decoder can be called without decodeAnswer in front of it, so it must turn down
    // endless nesting on its own.
    EXPECT_FALSE(Device::decodeList(QByteArray(100'000, '[') + QByteArray(100'000, ']')));

    // Only a whole number in range is a limit; the list still reads.
    for (const char* limit :
         {R"("5")", "2.5", "5.0", "1e300", "-1e30", "4294967296", "18446744073709551615", "null", "[5]"}) {
        // The written form counts, not just the value: 5.0 is no limit although it equals 5.
        // 4294967296 is 2 to the power of 32, one more than 32 unsigned bits can hold.
        SCOPED_TRACE(limit);
        const auto listing =
            AccountPairing::decodeAnswer(QByteArray(R"({"devices":[],"limit":)") + limit + "}");
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->limit, std::nullopt);
    }
    // A negative whole number passes through unchanged; the decoder does not clamp it to zero.
    EXPECT_EQ(AccountPairing::decodeAnswer(R"({"limit":-3})")->limit, -3);
}

// Builds one device as the backend would send it. The name is derived from the id, so "b" is
// called "Desk b", which lets a test tell devices apart by name too.
QJsonObject deviceJson(const QString& id, bool current = false) {
    return {{u"id"_s, id},
            {u"name"_s, QString(u"Desk "_s + id)},
            {u"platform"_s, u"mac"_s},
            {u"current"_s, current}};
}

// Runs AccountPairing as a signed-in client. The temporary home, keychain and backend belong to
// the base class, so they are built before the pairing object and outlive it.
class AccountPairingTest : public AccountTest {
protected:
    AccountPairingTest() {
        // The tests compare messages with their English wording, so the language must not depend
        // on the machine.
        Defaults::standard().set(u"language"_s, u"en"_s);
        storeSession(u"tok"_s);
    }
    // Runs the task to its end, so the state can be read on the next line. Tests that must act in
    // the middle of a refresh call the pairing object directly.
    void refresh() { waitForTask(pairing.refresh()); }
    void remove(const AccountPairing::Device& device) { waitForTask(pairing.remove(device)); }
    AccountPairing::Device device(const QString& id, bool current = false) {
        // The values follow the order of the fields in Device. Both times are empty texts and the
        // millisecond value is absent; only id and current vary between tests.
        return AccountPairing::Device{id, u"n"_s, u"mac"_s, {}, {}, std::nullopt, current};
    }

    AccountPairing pairing;
};

TEST_F(AccountPairingTest, RefreshReadsTheListAndTheLimit) {
    backend.on(
        "GET", u"v1/devices"_s,
        object({{u"devices"_s, QJsonArray{deviceJson(u"a"_s, true), deviceJson(u"b"_s)}}, {u"limit"_s, 3}}));
    refresh();
    // The token stored by the fixture's constructor must arrive as the bearer.
    EXPECT_EQ(backend.lastRequest().header("Authorization"), QByteArray("Bearer tok"));
    ASSERT_EQ(pairing.devices().size(), 2);
    EXPECT_TRUE(pairing.devices()[0].current);
    EXPECT_EQ(pairing.devices()[1].name, u"Desk b"_s);
    EXPECT_EQ(pairing.deviceLimit(), 3);
    EXPECT_EQ(pairing.message(), QString());

    // An empty list is a valid answer and replaces the two devices loaded before.
    backend.on("GET", u"v1/devices"_s, object({{u"devices"_s, QJsonArray()}, {u"limit"_s, 3}}));
    refresh();
    EXPECT_TRUE(pairing.devices().isEmpty());
    EXPECT_EQ(pairing.deviceLimit(), 3);

    // This answer has no devices key and a limit that is no whole number. It still counts as a
    // success, so the earlier limit of 3 is cleared instead of being kept.
    backend.on("GET", u"v1/devices"_s, object({{u"limit"_s, 2.5}}));
    refresh();
    EXPECT_TRUE(pairing.devices().isEmpty());
    EXPECT_EQ(pairing.deviceLimit(), std::nullopt);
}

TEST_F(AccountPairingTest, FailuresKeepTheListAndSetTheMessage) {
    backend.on("GET", u"v1/devices"_s, object({{u"devices"_s, QJsonArray{deviceJson(u"a"_s)}}}));
    refresh();
    ASSERT_EQ(pairing.devices().size(), 1);
    // Covers each stage that can fail: a device without a name, a list of the wrong type, an error
    // status, transfers that break, and bodies that are not a JSON object.
    const QList<Reply> failures{
        object({{u"devices"_s, QJsonArray{QJsonObject{{u"id"_s, u"x"_s}, {u"platform"_s, u"mac"_s}}}}}),
        object({{u"devices"_s, u"none"_s}}),
        object({{u"error"_s, u"boom"_s}}, 500),
        Reply::drop(),
        Reply::cutOff(),
        Reply::garbage(),
        // A 200 whose body is no object is no empty list.
        Reply::json(QJsonArray{deviceJson(u"b"_s)}),
        Reply::raw(R"("devices")", 200, "application/json"),
        Reply::status(200),
        Reply::raw("devices: none"),
    };
    for (const Reply& failure : failures) {
        backend.on("GET", u"v1/devices"_s, failure);
        refresh();
        EXPECT_EQ(pairing.message(), u"Devices could not be loaded."_s);
        // The one device is the one loaded before the loop, so no failure has emptied or replaced
        // the list.
        EXPECT_EQ(pairing.devices().size(), 1);
    }
    EXPECT_TRUE(session());
}

TEST_F(AccountPairingTest, AnAnswerPastTheBoundIsNotTakenIn) {
    // Larger than the bound: the transfer stops and the list stays as it was.
    backend.on("GET", u"v1/devices"_s, object({{u"devices"_s, QJsonArray{deviceJson(u"a"_s)}}}));
    refresh();
    // The single name alone is as long as the bound, so the JSON around it takes the body over,
    // while the device count stays far below its own maximum.
    backend.on("GET", u"v1/devices"_s,
               Reply::raw(devicesAnswer(1, AccountPairing::maxAnswerBytes), 200, "application/json"));
    refresh();
    EXPECT_EQ(pairing.message(), u"Devices could not be loaded."_s);
    ASSERT_EQ(pairing.devices().size(), 1);
    EXPECT_EQ(pairing.devices()[0].id, u"a"_s);

    // Within it, thousands of devices come in whole and in order.
    backend.on("GET", u"v1/devices"_s, Reply::raw(devicesAnswer(5'000), 200, "application/json"));
    refresh();
    // A refresh that succeeds also clears the message left by the failed one.
    EXPECT_EQ(pairing.message(), QString());
    ASSERT_EQ(pairing.devices().size(), 5'000);
    EXPECT_EQ(pairing.devices().first().id, u"d0"_s);
    EXPECT_EQ(pairing.devices().last().id, u"d4999"_s);
    EXPECT_EQ(pairing.deviceLimit(), 5);
}

TEST_F(AccountPairingTest, AnswersForAnEndedSessionAreDropped) {
    // The answer is held back so that the session can change while the request is out.
    backend.on("GET", u"v1/devices"_s,
               object({{u"devices"_s, QJsonArray{deviceJson(u"a"_s)}}}).heldUntil(u"answer"_s));
    auto running = pairing.refresh();
    // The request must have reached the backend before the session is replaced. Otherwise it could
    // go out with the new token, and its answer would rightly be taken in.
    ASSERT_TRUE(backend.waitForRequests(1));
    storeSession(u"other"_s);
    backend.release(u"answer"_s);
    waitForTask(std::move(running));
    EXPECT_TRUE(pairing.devices().isEmpty());
    // The late answer is dropped silently: it neither fills the list nor counts as a failure to
    // load.
    EXPECT_EQ(pairing.message(), QString());
}

TEST_F(AccountPairingTest, WithoutASessionNothingIsAsked) {
    // Replacing the item with nullopt removes the session that the fixture stored.
    AuthKeychain::replace(u"session"_s, std::nullopt);
    refresh();
    remove(device(u"a"_s));
    EXPECT_EQ(backend.requestCount(), 0);
}

TEST_F(AccountPairingTest, RemovingAnotherDeviceReloadsTheList) {
    // The id is escaped as one path segment: the space becomes %20, the hash %23 and the percent
    // sign %25. Left bare, the hash would start a fragment and cut the id short.
    backend.on("DELETE", u"v1/devices/a%20b%23c%25"_s, Reply::status(200));
    backend.on("GET", u"v1/devices"_s, object({{u"devices"_s, QJsonArray{deviceJson(u"me"_s, true)}}}));
    remove(device(u"a b#c%"_s));
    const auto requests = backend.requests();
    // The order matters: the list is asked for after the removal, so that it no longer shows the
    // removed device. The empty 200 is enough to count as removed.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, QByteArray("DELETE"));
    EXPECT_EQ(requests[0].path, u"v1/devices/a%20b%23c%25"_s);
    EXPECT_EQ(requests[1].path, u"v1/devices"_s);
    EXPECT_EQ(pairing.devices().size(), 1);
}

TEST_F(AccountPairingTest, RemovingThisDeviceSignsOut) {
    // Must exist before the removal, since it records only what is posted during its lifetime.
    NotificationRecorder notes;
    backend.on("DELETE", u"v1/devices/me"_s, object({}));
    remove(device(u"me"_s, true));
    // Only the DELETE goes out. Removing the current device ends the session, so there is no list
    // left to reload.
    EXPECT_EQ(backend.requestCount(), 1);
    EXPECT_FALSE(session());
    EXPECT_EQ(notes.count(Notifications::personalAccountChanged), 1);
    EXPECT_EQ(notes.count(Notifications::historyAccountChanged), 1);
}

TEST_F(AccountPairingTest, RemovalFailuresAndUnusableIdsOnlySetTheMessage) {
    backend.on("DELETE", u"v1/devices/a"_s, Reply::status(500));
    // The device is marked as the current one, so a failure wrongly taken for success would sign
    // out and show in the session check.
    remove(device(u"a"_s, true));
    EXPECT_EQ(pairing.message(), u"Device could not be removed."_s);
    EXPECT_TRUE(session());
    // None of these ids can stand as a single path segment. Dots and slashes could point the
    // DELETE at another route, and an empty id would leave no device in the path.
    for (const QString& id : {QString(), u"."_s, u".."_s, u"a/b"_s, u"../../v1/account/delete"_s, u"a?b"_s}) {
        remove(device(id, true));
        EXPECT_EQ(pairing.message(), u"Device could not be removed."_s);
    }
    // The one request is the one answered with 500 above; the six unusable ids were turned down
    // before anything was sent.
    EXPECT_EQ(backend.requestCount(), 1);
    EXPECT_TRUE(session());
}

TEST_F(AccountPairingTest, AnAccountChangeEmptiesTheList) {
    backend.on("GET", u"v1/devices"_s,
               object({{u"devices"_s, QJsonArray{deviceJson(u"a"_s)}}, {u"limit"_s, 2}}));
    refresh();
    ASSERT_EQ(pairing.devices().size(), 1);
    // Posted directly, without a sign-out, so the notification alone must empty the list.
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    // Waits with the event loop running, so the list may be emptied by the post itself or by work
    // queued from it.
    ASSERT_TRUE(waitUntil([&] { return pairing.devices().isEmpty(); }));
    EXPECT_EQ(pairing.deviceLimit(), std::nullopt);
    EXPECT_EQ(pairing.message(), QString());
}

} // namespace
