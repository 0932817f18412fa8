/*
 * Drives an EditWatcher over a scripted text field. The fixture puts a sentence in the field, a
 * test calls deliver() to start the watch, changes the field's text as a user would, then calls
 * check() and looks at what userEdited collected in reported. Calling check() by hand decides when
 * the field is compared. The similarity measure is tested alone, without a desktop.
 */
#include "desktop/EditWatcher.h"

#include "desktop/AXTextField.h"
#include "support/ScriptedDesktop.h"

#include <gtest/gtest.h>

namespace {

class EditWatcherTest : public ::testing::Test {
protected:
    EditWatcherTest() {
        auto app =
            desktop.addApplication(6100, QStringLiteral("Editor"), QStringLiteral("org.example.Editor"));
        auto window = desktop.addWindow(app, QStringLiteral("Doc"));
        element =
            desktop.addField(window, QStringLiteral("Intro. Meet at the cafe tomorrow. End"), TextRange{});
        field = std::make_shared<AXTextField>(6100, app, element, window);
        watcher.userEdited.add([this](const QString& delivered, const QString& edited) {
            reported.append({delivered, edited});
        });
    }

    // Seven is where the sentence starts, right after "Intro. "; the last argument is the length
    // of the whole field, 37 at first, not of the sentence.
    void deliver() { watcher.watch(field, delivered, 7, element->text->size()); }

    ScriptedDesktop desktop;
    std::shared_ptr<ScriptedElement> element;
    std::shared_ptr<AXTextField> field;
    EditWatcher watcher;
    const QString delivered = QStringLiteral("Meet at the cafe tomorrow.");
    QList<QPair<QString, QString>> reported;
};

TEST_F(EditWatcherTest, ReportsACorrectionOfTheDeliveredTextOnce) {
    deliver();
    element->text = QStringLiteral("Intro. Meet at the café tomorrow! End");
    watcher.check();
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported[0].second, QStringLiteral("Meet at the café tomorrow!"));
    watcher.check();
    EXPECT_EQ(reported.size(), 1);
}

TEST_F(EditWatcherTest, IgnoresUntouchedTextContinuationsRewritesAndProtectedFields) {
    const QString untouched = *element->text;
    const QString continued = QStringLiteral("Intro. Meet at the cafe tomorrow. See you. End");
    const QString rewritten = QStringLiteral("Intro. Totally different words here now! End");
    for (const QString& text : {untouched, continued, rewritten}) {
        // Each round starts a new watch, so one ended by an earlier check cannot make the next
        // case pass by silence.
        deliver();
        element->text = text;
        watcher.check();
    }
    deliver();
    element->text = QStringLiteral("Intro. Meet at the café tomorrow! End");
    element->protectedContent = true;
    watcher.check();
    EXPECT_TRUE(reported.isEmpty());
}

TEST(EditWatcherSimilarity, IsOneMinusEditDistanceOverTheLongerLength) {
    // Two empty strings leave no length to divide by and count as equal. Below, one replaced
    // letter of four gives 1 - 1/4.
    EXPECT_DOUBLE_EQ(EditWatcher::similarity(QString(), QString()), 1.0);
    EXPECT_DOUBLE_EQ(EditWatcher::similarity(QStringLiteral("abcd"), QStringLiteral("abXd")), 0.75);
    EXPECT_DOUBLE_EQ(EditWatcher::similarity(QStringLiteral("ab"), QStringLiteral("abcd")), 0.5);
    EXPECT_DOUBLE_EQ(EditWatcher::similarity(QStringLiteral("abc"), QStringLiteral("xyz")), 0.0);
}

} // namespace
