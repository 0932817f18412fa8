#include "RoundControllerFixture.h"

#include "base/SupportDiagnostics.h"
#include "desktop/OwnAccessibility.h"

#include <QApplication>
#include <QLineEdit>

using namespace Qt::StringLiterals;

// A round that ends with one of our own windows in front: its focused text field takes the text in process
// (the accessibility bus cannot reach our own main thread), and without one the capsule keeps it.
TEST_F(ControllerTest, AResultForOurOwnWindowGoesIntoItsFocusedField) {
    OwnAccessibility own(desktop);
    Accessibility::setCurrent(&own);
    desktop.addApplication(QCoreApplication::applicationPid(), u"Velmora"_s, u"app.velmora"_s);
    QWidget window;
    auto* field = new QLineEdit(u"Note: "_s, &window);
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    field->end(false);

    for (const bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "a field of ours has the focus" : "no field of ours has the focus");
        surface->capsule.reset();
        desktop.activate(editorPid);
        controller();
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello world"_s));
        // The user went to our window meanwhile.
        desktop.activate(QCoreApplication::applicationPid());
        if (!focused) {
            field->clearFocus();
            window.setFocus();
        }
        pressShortcut();
        ASSERT_TRUE(waitForIdle());
        if (focused) {
            EXPECT_EQ(field->text(), u"Note: Hello world."_s);
            EXPECT_FALSE(surface->capsule);
        } else {
            EXPECT_EQ(field->text(), u"Note: Hello world."_s) << "nothing more written";
            ASSERT_TRUE(surface->capsule);
            EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
        }
    }
    SupportDiagnostics::flush();
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 2);
    EXPECT_EQ(delivered[0].value(u"method"_s).toString(), u"ax_direct"_s);
    EXPECT_EQ(delivered[0].value(u"reason"_s).toString(), u"own_window"_s);
    EXPECT_EQ(delivered[1].value(u"method"_s).toString(), u"panel"_s);
    Accessibility::setCurrent(&desktop);
}
