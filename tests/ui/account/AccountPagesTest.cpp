/*
 * Drives the account section of the settings panel against scripted HTTP answers and checks what
 * it shows and what it sends. A typical test sets the answers, opens the section, waits for the
 * rows, clicks, and then compares the labels and the recorded requests. Waits go by condition,
 * because transfers end on the event loop; where the point is that nothing was sent,
 * settleSession() has to run before the requests are read. Clearing the record just before a step
 * limits the comparison to that step. The activity and date texts are also checked directly,
 * without a page.
 */
#include "ui/settings/SettingsFixture.h"

#include "backend/AccountBinding.h"
#include "backend/DeleteAccountFlow.h"
#include "core/AuthKeychain.h"
#include "net/HttpSession.h"
#include "support/EventLoopWait.h"
#include "support/StandInBackend.h"
#include "ui/account/AccountPages.h"
#include "ui/kit/ConfirmSheet.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/onboarding/DeviceLimitSheet.h"

#include <QAccessible>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>

using namespace Qt::Literals::StringLiterals;
using Section = SettingsPage::Section;
using Reply = StandInBackend::Reply;

namespace {

// Builds one entry of the devices answer. A time is left out only when passed as undefined; the
// defaults are null, so device(u"b"_s) carries lastSeen and created as explicit nulls. Both take
// any JSON value, which lets tests send -7, 1e300 or words where a time belongs.
QJsonObject device(const QString& id, bool current = false, const QJsonValue& lastSeen = {},
                   const QJsonValue& created = {}) {
    QJsonObject object{{u"id"_s, id},
                       {u"name"_s, QString(u"Desk "_s + id)},
                       {u"platform"_s, u"mac"_s},
                       {u"current"_s, current}};
    if (!lastSeen.isUndefined()) {
        object.insert(u"lastSeen"_s, lastSeen);
    }
    if (!created.isUndefined()) {
        object.insert(u"created"_s, created);
    }
    return object;
}

// The account section against the stand-in backend, signed in.
class AccountPagesTest : public SettingsFixture {
public:
    // The token and the email address make up the signed-in state the tests start from. A test
    // that needs another state changes it itself, as the sign-out test does by removing the token.
    AccountPagesTest() {
        backend.serveAsBackend();
        AuthKeychain::set(u"session"_s, u"tok"_s);
        state.setEmail(u"ada@example.com"_s);
    }
    // Opens the section first, since the page is looked up among the widgets the panel holds at
    // that moment. The result is null when there is no such page, and the panel's view keeps
    // ownership of it.
    AccountDevicesPage* devices() {
        panel.setRoute(Section::account);
        return panelView()->findChild<AccountDevicesPage*>();
    }
    // The rows' "Sign out" buttons, by device id.
    QStringList signOutButtons(AccountDevicesPage* page) {
        QStringList ids;
        for (const QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
            // The page may hold hidden buttons, so one counts only when nothing between it and the
            // page hides it. isVisibleTo() answers that without the window having to be on screen.
            if (button->objectName().startsWith(u"device-signout-"_s) && button->isVisibleTo(page)) {
                // The prefix device-signout- is 15 characters long, so device-signout-b gives b.
                // If the prefix changes, this number has to change too, here and in the test that
                // checks the buttons' names.
                ids.append(button->objectName().mid(15));
            }
        }
        // Sorting makes comparisons independent of the order in which findChildren() meets the
        // buttons. It is a text sort: d10 comes before d2.
        ids.sort();
        return ids;
    }
    // What the account pages sent: the account's personal data syncs beside them at its own times.
    QStringList requestLine() {
        QStringList lines;
        for (const auto& request : backend.requests()) {
            // The settle requests are the test's own. If they were kept, the list could not be
            // empty after settleSession().
            if (!request.path.startsWith(u"v1/personalization"_s) && request.path != settlePath) {
                lines.append(QString::fromLatin1(request.method) + u" "_s + request.path);
            }
        }
        return lines;
    }
    // Lets what the pages started on the shared session so far reach the backend and come back: the session
    // starts its transfers in order and hands their ends back to this thread in turn, so two requests of the
    // test's own, one after the other, go last. What "sent nothing" waits for.
    void settleSession() {
        for (int round = 0; round < 2; ++round) {
            HttpRequest request;
            request.url = backend.url(settlePath);
            request.timeoutSeconds = 30;
            const std::shared_ptr<HttpTask> task = HttpSession::shared().start(std::move(request));
            // A failed ASSERT_TRUE returns from this helper only: the test is marked as failed,
            // but its body goes on.
            ASSERT_TRUE(task->waitForFinished(30'000));
            // Delivers what is queued for this thread, so handlers of finished transfers run
            // before the next round starts.
            QCoreApplication::processEvents();
        }
    }

    static inline const QString settlePath = u"settle"_s;
    StandInBackend backend;
};

} // namespace

TEST(DeviceTexts, LastActiveCountsWholeDaysBack) {
    constexpr qint64 now = 1'800'000'000'000;
    constexpr qint64 day = 86'400'000;
    struct Case {
        std::optional<qint64> lastSeen;
        std::optional<QString> english;
    };
    // Days are whole spans of 86'400'000 ms back from now, not calendar days: one millisecond
    // short of a span is still today, exactly one span is yesterday. The last step lies at 31
    // spans, 31 × 86'400'000 = 2'678'400'000; one millisecond less still counts 30 days. Zero and
    // negative times give no text, while 1 is taken as a real, very old time. Times ahead of now
    // count as today, up to the largest qint64.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {0, std::nullopt},
        {-42, std::nullopt},
        {now - 3'600'000, u"Last active today"_s},
        {now - (day - 1), u"Last active today"_s},
        {now - day, u"Last active yesterday"_s},
        {now - 2 * day, u"Last active 2 days ago"_s},
        {now - 2'678'399'999, u"Last active 30 days ago"_s},
        {now - 2'678'400'000, u"Last active over 30 days ago"_s},
        {1, u"Last active over 30 days ago"_s},
        {now + 23 * 3'600'000, u"Last active today"_s},
        {now + day, u"Last active today"_s},
        {std::numeric_limits<qint64>::max(), u"Last active today"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceLimitSheet::lastActiveText(c.lastSeen, now, false), c.english)
            << (c.lastSeen ? *c.lastSeen : -1);
    }
    // True selects the Chinese texts, which follow the same steps: 5 spans give a number, 40 give
    // the open-ended form.
    EXPECT_EQ(DeviceLimitSheet::lastActiveText(now - 5 * day, now, true), u"5 天前活跃"_s);
    EXPECT_EQ(DeviceLimitSheet::lastActiveText(now - 40 * day, now, true), u"30 天以上未活跃"_s);
}

TEST_F(AccountPagesTest, OnlyADecimalCreatedGivesASignInDate) {
    // The text has to be one whole decimal integer that fits qint64, with an optional sign. 12.5
    // and the ISO date fail because more follows the digits, and the twenty-digit number because
    // it is above 9'223'372'036'854'775'807. Parsing lets -5 through; it is signedInText() that
    // gives no text for it.
    const std::pair<QString, std::optional<qint64>> table[] = {
        {u"1700000000000"_s, 1'700'000'000'000},
        {u"+12"_s, 12},
        {u"-5"_s, -5},
        {QString(), std::nullopt},
        {u"yesterday"_s, std::nullopt},
        {u"2026-01-01T00:00:00Z"_s, std::nullopt},
        {u"12.5"_s, std::nullopt},
        {u"99999999999999999999"_s, std::nullopt},
    };
    for (const auto& [text, value] : table) {
        EXPECT_EQ(AccountDevicesPage::parseCreated(text), value) << text.toStdString();
    }
    // The zone is passed so that the day does not depend on the machine: this time is 22:13:20 UTC
    // on November 14, which a zone two hours ahead would already show as the 15th.
    EXPECT_EQ(DeviceLimitSheet::signedInText(1'700'000'000'000, false, "UTC"), u"Signed in Nov 14, 2023"_s);
    EXPECT_EQ(DeviceLimitSheet::signedInText(-5, false, "UTC"), std::nullopt);
    state.setLanguage(AppLanguage::zh);
    EXPECT_EQ(DeviceLimitSheet::signedInText(1'700'000'000'000, true, "UTC"), u"登录于 2023年11月14日"_s);
}

TEST_F(AccountPagesTest, DevicesShowTheirRowsCountAndButtons) {
    // An hour is less than one whole span of a day, so the text says today even when the test runs
    // just after midnight.
    const qint64 hourAgo = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
    backend.on(
        "GET", "v1/devices",
        Reply::json(QJsonObject{{u"devices"_s, QJsonArray{device(u"a"_s, true, hourAgo, u"1700000000000"_s),
                                                          device(u"b"_s), device(u"c"_s, false, -7)}},
                                {u"limit"_s, 5}}));
    AccountDevicesPage* page = devices();
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 3; }));
    EXPECT_EQ(page->countLabel()->text(), u"3 / 5"_s);
    EXPECT_TRUE(page->countLabel()->isVisibleTo(page));
    EXPECT_EQ(signOutButtons(page), (QStringList{u"b"_s, u"c"_s})); // none on this device
    const auto details = page->findChildren<QLabel*>(u"device-detail"_s);
    ASSERT_EQ(details.size(), 3);
    // This computer signs in as a Mac but is shown as what it is; the others keep their platform's label.
    EXPECT_EQ(details[0]->text(), u"Linux · This device · Last active today · Signed in "_s +
                                      DeviceLimitSheet::signedInText(1'700'000'000'000, false)->mid(10));
    EXPECT_EQ(details[2]->text(), u"Mac"_s); // a negative last activity shows nothing
    EXPECT_FALSE(page->messageLabel()->isVisibleTo(page));
}

// Every "Sign out" shows the same word, the account's own and each other device's: a screen reader hears
// which device a row's button signs out, also once the list has scrolled and its rows show other devices.
TEST_F(AccountPagesTest, EachDevicesSignOutIsNamedWithItsDevice) {
    QJsonObject unnamed = device(u"e"_s);
    unnamed.insert(u"name"_s, u"  "_s);
    QJsonArray list{device(u"a"_s, true), device(u"b"_s), unnamed};
    // The three devices above and these forty make 43 rows, so m39 sits at index 42, the row
    // scrolled to below.
    for (int index = 0; index < 40; ++index) {
        list.append(device(u"m%1"_s.arg(index)));
    }
    backend.on("GET", "v1/devices", Reply::json(QJsonObject{{u"devices"_s, list}, {u"limit"_s, 50}}));
    const auto nameOf = [](const QWidget* widget) {
        // The cast only serves the signature of queryAccessibleInterface(), which takes a
        // non-const object. A missing widget or interface yields "(none)", so the comparison fails
        // with a readable text instead of a crash.
        QAccessibleInterface* accessible =
            widget ? QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget)) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : u"(none)"_s;
    };
    const struct {
        AppLanguage language;
        QString account;
        QString device;  // before the device's name
        QString unnamed; // a device without a name goes by its platform
    } cases[] = {{AppLanguage::en, u"Sign out"_s, u"Sign out "_s, u"Sign out Mac"_s},
                 {AppLanguage::zh, u"退出登录"_s, u"退出 "_s, u"退出 Mac"_s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.rawValue().toStdString());
        state.setLanguage(c.language);
        AccountDevicesPage* page = devices();
        ASSERT_TRUE(page);
        ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 43; }));
        EXPECT_EQ(nameOf(panelView()->findChild<QWidget*>(u"account-sign-out"_s)), c.account);
        // Every button in view, at the top of the list and at its end.
        for (const bool end : {false, true}) {
            if (end) {
                page->rows()->scrollTo(42);
            }
            QStringList ids;
            for (const QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
                if (!button->isVisibleTo(page) || !button->objectName().startsWith(u"device-signout-"_s)) {
                    continue;
                }
                const QString id = button->objectName().mid(15);
                ids.append(id);
                EXPECT_EQ(nameOf(button), id == u"e"_s ? c.unnamed : c.device + u"Desk "_s + id);
            }
            // Shows that scrolling really changed the rows: b and e are in view only at the top,
            // m39 only at the end. Without these checks the loop above could pass after seeing the
            // same buttons twice, or none.
            EXPECT_EQ(ids.contains(u"m39"_s), end);
            EXPECT_EQ(ids.contains(u"b"_s), !end);
            EXPECT_EQ(ids.contains(u"e"_s), !end);
        }
    }
    state.setLanguage(AppLanguage::en);
}

TEST_F(AccountPagesTest, TheCountNeedsAnIntegerLimit) {
    struct Case {
        const char* name;
        QJsonValue limit;
    };
    // None of these limits can stand in a count: the text although it reads as a number, 2.5
    // because it is not whole, 1e300 because it is far beyond the integer types. Null means that
    // the key is left out of the answer, which the check in the loop sees to.
    const Case cases[] = {{"text", u"5"_s}, {"fraction", 2.5}, {"missing", QJsonValue()}, {"huge", 1e300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject answer{{u"devices"_s, QJsonArray{device(u"a"_s, true), device(u"b"_s)}}};
        if (!c.limit.isNull()) {
            answer.insert(u"limit"_s, c.limit);
        }
        backend.on("GET", "v1/devices", Reply::json(answer));
        // Cleared before the section opens, so the wait below is for this round's own request. The
        // device count alone would not do, as it may still be 2 from the round before.
        backend.clearRequests();
        AccountDevicesPage* page = devices();
        ASSERT_TRUE(backend.waitForRequests(1));
        ASSERT_TRUE(waitUntil([&] { return pairing.deviceCount() == 2 && page->rows()->rowCount() == 2; }));
        EXPECT_FALSE(page->countLabel()->isVisibleTo(page));
        // Closing lets the next round open the section anew, which sends the next request.
        panel.close();
    }
}

TEST_F(AccountPagesTest, RemovingAnotherDeviceAsksThenDeletesAndReloads) {
    backend.on("GET", "v1/devices",
               Reply::json(QJsonObject{{u"devices"_s, QJsonArray{device(u"a"_s, true), device(u"b"_s)}},
                                       {u"limit"_s, 3}}));
    backend.on("DELETE", "v1/devices/b", Reply::json(QJsonObject{{u"ok"_s, true}}));
    AccountDevicesPage* page = devices();
    ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 2; }));
    auto* button = page->findChild<QAbstractButton*>(u"device-signout-b"_s);
    ASSERT_TRUE(button);

    click(button);
    ASSERT_TRUE(page->confirmation());
    EXPECT_EQ(page->confirmation()->message(), u"Desk b"_s);
    backend.clearRequests();
    click(page->confirmation()->cancelButton());
    // Carries out pending deleteLater() calls now. With no event loop running, processEvents()
    // alone would leave them waiting, and the sheet could still be found below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(page->confirmation());
    settleSession();
    EXPECT_EQ(requestLine(), QStringList()); // cancelling sends nothing

    page = panelView()->findChild<AccountDevicesPage*>();
    click(page->findChild<QAbstractButton*>(u"device-signout-b"_s));
    ASSERT_TRUE(page->confirmation());
    click(page->confirmation()->findChild<QAbstractButton*>(u"confirm-sign-out"_s));
    // Waits for at least two requests and then compares the whole list, so the order counts,
    // DELETE before the reload, and a further request recorded by then fails the test as well.
    ASSERT_TRUE(waitUntil([&] { return requestLine().size() >= 2; }));
    EXPECT_EQ(requestLine(), (QStringList{u"DELETE v1/devices/b"_s, u"GET v1/devices"_s}));
}

TEST_F(AccountPagesTest, FailedAndHostileAnswersOnlySetTheMessage) {
    backend.on("GET", "v1/devices",
               Reply::json(QJsonObject{{u"devices"_s, QJsonArray{device(u"a"_s, true)}}, {u"limit"_s, 2}}));
    AccountDevicesPage* page = devices();
    ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 1; }));
    // An error status, well-formed JSON whose device list is text, and a reply made with cutOff().
    // The second also brings a limit of 9, which must not reach the label: a bad answer is dropped
    // whole, so the count stays at 1 / 2.
    for (const Reply& reply :
         {Reply::status(500), Reply::json(QJsonObject{{u"devices"_s, u"lots"_s}, {u"limit"_s, 9}}),
          Reply::cutOff()}) {
        backend.on("GET", "v1/devices", reply);
        backend.clearRequests();
        click(page->refreshButton());
        ASSERT_TRUE(backend.waitForRequests(1));
        ASSERT_TRUE(waitUntil([&] { return page->messageLabel()->isVisibleTo(page); }))
            << pairing.message().toStdString();
        EXPECT_EQ(page->messageLabel()->text(), u"Devices could not be loaded."_s);
        EXPECT_EQ(page->rows()->rowCount(), 1); // the list stays
        EXPECT_EQ(page->countLabel()->text(), u"1 / 2"_s);
    }
    // A thousand devices all show.
    QJsonArray many;
    for (int index = 0; index < 1000; ++index) {
        // Unusable times do not cost a device its row: 1e300 fits no qint64, and the words do not
        // parse as a time. The number of devices may also exceed the limit and is shown as it is.
        many.append(device(u"d%1"_s.arg(index), index == 0, 1e300, u"in words"_s));
    }
    backend.on("GET", "v1/devices", Reply::json(QJsonObject{{u"devices"_s, many}, {u"limit"_s, 5}}));
    click(page->refreshButton());
    ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 1000; }));
    EXPECT_EQ(page->countLabel()->text(), u"1000 / 5"_s);
    EXPECT_FALSE(page->messageLabel()->isVisibleTo(page));
}

TEST_F(AccountPagesTest, ThousandsOfDevicesShowTheRowsInViewAndEachStillActs) {
    const qint64 hourAgo = QDateTime::currentMSecsSinceEpoch() - 3'600'000;
    QJsonArray many;
    for (int index = 0; index < 5'000; ++index) {
        many.append(device(u"d%1"_s.arg(index), index == 2'500, hourAgo));
    }
    backend.on("GET", "v1/devices", Reply::json(QJsonObject{{u"devices"_s, many}, {u"limit"_s, 5}}));
    backend.on("DELETE", "v1/devices/d4999", Reply::json(QJsonObject{{u"ok"_s, true}}));
    AccountDevicesPage* page = devices();
    ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 5'000; }));
    DeviceList* list = page->rows();
    EXPECT_EQ(page->countLabel()->text(), u"5000 / 5"_s);
    // The rows shown, by name, top down.
    const auto shownNames = [&] {
        QStringList names;
        for (QWidget* row : list->shownRows()) {
            names.append(row->findChild<QLabel*>(u"device-name"_s)->text());
        }
        return names;
    };
    // Rows exist for what is in view only, and the card keeps the height of a few.
    EXPECT_LE(list->shownRows().size(), DeviceList::visibleRows + 1);
    // This search takes in hidden labels too, so it bounds how many rows exist and not just how
    // many are seen.
    EXPECT_LE(page->findChildren<QLabel*>(u"device-detail"_s).size(), DeviceList::visibleRows + 2);
    EXPECT_LT(list->height(), 60 * (DeviceList::visibleRows + 1));
    ASSERT_FALSE(shownNames().isEmpty());
    EXPECT_EQ(shownNames().first(), u"Desk d0"_s);
    EXPECT_TRUE(signOutButtons(page).contains(u"d0"_s));

    // This device, in the middle: its line says so and it has no button.
    list->scrollTo(2'500);
    ASSERT_TRUE(shownNames().contains(u"Desk d2500"_s)) << shownNames().join(u", "_s).toStdString();
    bool thisDevice = false;
    for (QWidget* row : list->shownRows()) {
        if (row->findChild<QLabel*>(u"device-name"_s)->text() == u"Desk d2500"_s) {
            thisDevice = true;
            EXPECT_EQ(row->findChild<QLabel*>(u"device-detail"_s)->text(),
                      u"Linux · This device · Last active today"_s);
        }
    }
    EXPECT_TRUE(thisDevice);
    EXPECT_FALSE(signOutButtons(page).contains(u"d2500"_s));
    EXPECT_TRUE(signOutButtons(page).contains(u"d2499"_s));

    // The last one, scrolled to with the wheel's bar, signs out after the confirmation.
    list->scrollBar()->setValue(list->scrollBar()->maximum());
    EXPECT_EQ(shownNames().last(), u"Desk d4999"_s);
    auto* last = page->findChild<QAbstractButton*>(u"device-signout-d4999"_s);
    ASSERT_TRUE(last && last->isVisibleTo(page));
    click(last);
    ASSERT_TRUE(page->confirmation());
    EXPECT_EQ(page->confirmation()->message(), u"Desk d4999"_s);
    // The shorter list has to be in place before the confirmation: the reload follows the DELETE
    // by itself and would otherwise bring d4999 back.
    QJsonArray fewer = many;
    fewer.removeLast();
    backend.on("GET", "v1/devices", Reply::json(QJsonObject{{u"devices"_s, fewer}, {u"limit"_s, 5}}));
    backend.clearRequests();
    click(page->confirmation()->findChild<QAbstractButton*>(u"confirm-sign-out"_s));
    ASSERT_TRUE(waitUntil([&] { return list->rowCount() == 4'999; }));
    EXPECT_EQ(requestLine(), (QStringList{u"DELETE v1/devices/d4999"_s, u"GET v1/devices"_s}));
    // The list was scrolled to its end and has to be there still after shrinking, with the new
    // last device in view.
    EXPECT_EQ(shownNames().last(), u"Desk d4998"_s);

    // Hostile answers: too large, nested without end, of the wrong types. The message, and the list stays.
    QByteArray huge = R"({"devices":[{"id":"a","platform":"mac","name":")";
    // The name alone is maxAnswerBytes long, so the whole body is over that size whatever its
    // value. The JSON is otherwise well formed, which leaves the size as the reason to refuse it.
    huge += QByteArray(AccountPairing::maxAnswerBytes, 'x') + R"("}]})";
    // The brackets balance, but two million levels are far more than Qt's JSON parser accepts. The
    // last two answers parse: one has a number for an id and a boolean for a name, the other an
    // object where the array belongs.
    const Reply hostile[] = {
        Reply::raw(huge, 200, "application/json"),
        Reply::raw(QByteArray(2'000'000, '[') + QByteArray(2'000'000, ']'), 200, "application/json"),
        Reply::json(QJsonObject{{u"devices"_s, QJsonArray{QJsonObject{{u"id"_s, 1}, {u"name"_s, true}}}}}),
        Reply::json(QJsonObject{{u"devices"_s, QJsonObject{{u"id"_s, u"a"_s}}}}),
    };
    for (const Reply& reply : hostile) {
        backend.on("GET", "v1/devices", reply);
        click(page->refreshButton());
        ASSERT_TRUE(waitUntil([&] { return page->messageLabel()->isVisibleTo(page); }));
        EXPECT_EQ(page->messageLabel()->text(), u"Devices could not be loaded."_s);
        EXPECT_EQ(list->rowCount(), 4'999);
        // A good answer clears the message before the next.
        backend.on("GET", "v1/devices", Reply::json(QJsonObject{{u"devices"_s, fewer}, {u"limit"_s, 5}}));
        click(page->refreshButton());
        // The next round waits for the message to be visible. If this one were still there, that
        // wait would end before the next bad answer had arrived.
        ASSERT_TRUE(waitUntil([&] { return pairing.message().isEmpty(); }));
    }
}

TEST_F(AccountPagesTest, TheEmailRowAndSignOutWithoutConfirmation) {
    panel.setRoute(Section::account);
    auto* email = panelView()->findChild<QLabel*>(u"account-email"_s);
    EXPECT_EQ(email->text(), u"ada@example.com"_s);
    state.setEmail(QString());
    EXPECT_EQ(email->text(), u"–"_s);

    int signOuts = 0;
    int resets = 0;
    // Counts the calls and runs the real Backend::signOut(), calling finished only once that has
    // ended.
    state.backendSignOut = [&signOuts](std::function<void()> finished) {
        ++signOuts;
        // The callback is a parameter, not a capture, because parameters are moved into the
        // coroutine's own frame. The lambda object is gone at the end of this statement, so a
        // capture would dangle once co_await suspends. QCoro starts the task at once and lets it
        // run on when the returned Task is dropped.
        [](std::function<void()> then) -> QCoro::Task<void> {
            co_await Backend::signOut();
            then();
        }(std::move(finished));
    };
    state.afterSignOutReset().add([&resets] { ++resets; });
    AuthKeychain::replace(u"session"_s, std::nullopt); // no stored token: no request, the reset still runs
    backend.clearRequests();
    click(panelView()->findChild<QAbstractButton*>(u"account-sign-out"_s));
    EXPECT_TRUE(waitUntil([&] { return resets == 1; }));
    EXPECT_EQ(signOuts, 1);
    // The reset alone does not show that no request is under way, so the session is settled before
    // looking for a logout.
    settleSession();
    EXPECT_EQ(backend.requests(u"v1/auth/logout"_s).size(), 0);
}

TEST_F(AccountPagesTest, CancellingTheDeletionSendsNothing) {
    panel.setRoute(Section::account);
    auto* actions = panelView()->findChild<AccountActionsPage*>();
    click(actions->deleteButton());
    ASSERT_TRUE(actions->confirmation());
    EXPECT_EQ(actions->confirmation()->title(), u"Delete account?"_s);
    backend.clearRequests();
    click(actions->confirmation()->cancelButton());
    EXPECT_FALSE(actions->flow()->isPresented());
    EXPECT_FALSE(actions->flow()->isBusy());
    settleSession();
    EXPECT_EQ(requestLine(), QStringList());
    // A cancelled deletion leaves the user signed in, with the token set in the constructor.
    EXPECT_EQ(AuthKeychain::string(u"session"_s), u"tok"_s);
}

TEST_F(AccountPagesTest, ConfirmedDeletionReturnsToSignInAndFailuresSayWhy) {
    struct Case {
        const char* name;
        Reply reply;
        int resets;
        QString alertTitle; // after the answer; empty: none
    };
    const Case cases[] = {
        {"deleted", Reply::json(QJsonObject{{u"deleted"_s, true}}), 1, QString()},
        {"server error", Reply::status(500), 0, u"Couldn't delete account"_s},
        {"session expired", Reply::status(401), 0, u"Sign in again"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each round, so that every case starts signed in whatever the one before did to
        // the token.
        AuthKeychain::set(u"session"_s, u"tok"_s);
        int resets = 0;
        // The page runs on a state of its own, outside the panel, so each round counts only its
        // own resets. The order of declaration matters: the page goes first at the end of the
        // round, then the state it refers to, then the counter its handler writes to.
        AppState fresh(Defaults::standard());
        fresh.afterSignOutReset().add([&resets] { ++resets; });
        AccountActionsPage actions(fresh);
        actions.resize(600, 400); // room for the confirmation over it
        actions.show();
        backend.on("POST", "v1/account/delete", c.reply);
        click(actions.deleteButton());
        ASSERT_TRUE(actions.confirmation());
        click(actions.confirmation()->findChild<QAbstractButton*>(u"confirm-delete"_s));
        // Not being busy is also true before the flow has started, so a recorded request is needed
        // as well. This relies on the record being cleared at the end of each round.
        ASSERT_TRUE(waitUntil([&] { return !actions.flow()->isBusy() && backend.requests().size() > 0; }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(actions.alert() ? actions.alert()->windowTitle() : QString(), c.alertTitle);
        EXPECT_TRUE(actions.isEnabled());
        // Answers the alert through its button, so that it does not stay open into the next case.
        if (QMessageBox* alert = actions.alert()) {
            click(alert->buttons().first()); // "OK"
        }
        backend.clearRequests();
    }
}

TEST_F(AccountPagesTest, TheConfirmationsAreSheetsOverTheWindowWithTheFocusOnCancel) {
    backend.on("GET", "v1/devices",
               Reply::json(QJsonObject{{u"devices"_s, QJsonArray{device(u"a"_s, true), device(u"b"_s)}},
                                       {u"limit"_s, 3}}));
    const struct {
        const char* name;
        std::function<void()> ask;
        QString sheet;
        QString title;
    } confirmations[] = {
        {"device sign-out",
         [this] {
             AccountDevicesPage* page = devices();
             ASSERT_TRUE(waitUntil([&] { return page->rows()->rowCount() == 2; }));
             click(page->findChild<QAbstractButton*>(u"device-signout-b"_s));
         },
         u"device-signout-confirmation"_s, u"Sign out this device?"_s},
        {"account deletion",
         [this] {
             panel.setRoute(Section::account);
             click(panelView()->findChild<AccountActionsPage*>()->deleteButton());
         },
         u"account-delete-confirmation"_s, u"Delete account?"_s},
    };
    for (const auto& c : confirmations) {
        SCOPED_TRACE(c.name);
        c.ask();
        // A sheet of the kit over the main window, with the kit's buttons: a dialog named by its question.
        QWidget* sheet = window.findChild<QWidget*>(c.sheet);
        // Also ends the test when ask() gave up early, since an assert in there returns from the
        // lambda only.
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(sheet->isVisible());
        // The kit's buttons derive from QAbstractButton but not from QPushButton, so a QPushButton
        // found here would come from a stock dialog.
        EXPECT_TRUE(sheet->findChildren<QPushButton*>().isEmpty()) << "stock buttons";
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(sheet);
        EXPECT_EQ(accessible->role(), QAccessible::Dialog);
        EXPECT_EQ(accessible->text(QAccessible::Name), c.title);
        auto* cancel = sheet->findChild<QAbstractButton*>(u"confirm-cancel"_s);
        // With the focus on Cancel, a space bar pressed by accident cancels instead of confirming.
        EXPECT_EQ(QApplication::focusWidget(), cancel);
        // Esc cancels: the sheet goes and nothing is sent.
        backend.clearRequests();
        escape();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(window.findChild<QWidget*>(c.sheet));
        // The panel has a route while it is open. The sheet has to use up the key press; passed
        // on, it would close the panel too.
        EXPECT_TRUE(panel.route().has_value()) << "Esc reached the panel";
        settleSession();
        EXPECT_EQ(requestLine(), QStringList());
        // The next confirmation starts from a closed panel and opens the section itself.
        panel.close();
        QCoreApplication::processEvents();
    }
}
