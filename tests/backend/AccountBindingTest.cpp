#include "backend/AccountBinding.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(DeviceNameTest, UsesTheNameOrTheFallbackWithTheIdSuffix) {
    const QString id = u"0e9b1c2d-3f4a-4b5c-8d6e-7f80914f2a9C"_s;
    const QString longName = QString(79, u'x') + u"é"_s + u"\u0301"_s + QString(30, u'y');
    const struct {
        std::optional<QString> name;
        bool always;
        QString expected;
    } cases[] = {
        {u"  Ada's Desk \n"_s, false, u"Ada's Desk"_s},
        {u"Ada's Desk"_s, true, u"Ada's Desk (4f2a9c)"_s},
        {u"localhost"_s, false, u"Linux (4f2a9c)"_s},
        {u"LocalHost.LocalDomain"_s, false, u"Linux (4f2a9c)"_s},
        {u"::1"_s, false, u"Linux (4f2a9c)"_s},
        {u"Unknown"_s, false, u"Linux (4f2a9c)"_s},
        {u"   "_s, false, u"Linux (4f2a9c)"_s},
        {std::nullopt, false, u"Linux (4f2a9c)"_s},
        {QString(100, u'n'), false, QString(80, u'n')},
        // The cluster "é" + combining acute would end past 80 units, so it goes whole.
        {longName, false, QString(79, u'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backend::deviceName(c.name, Backend::deviceNameFallback, id, c.always), c.expected);
    }
    EXPECT_EQ(Backend::deviceName(QString(), u"Mac"_s, id, false), u"Mac (4f2a9c)"_s);
}

} // namespace
