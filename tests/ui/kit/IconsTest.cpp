/*
 * Checks the icon set from its tables to its pixels: the cases and their raw values first, then
 * the drawing ops, the paths built from them for a rectangle, and what the painter leaves on an
 * image. Most checks loop over all cases, so a new icon is covered as soon as it is listed there.
 * The last test does the same for named symbols, counting the pixels each one leaves in the
 * requested colour.
 */
#include "ui/kit/Icons.h"

#include "core/Symbols.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <set>

using namespace Qt::Literals::StringLiterals;

TEST(Icons, RawValuesRoundTripAndMatchExactly) {
    const auto all = VelmoraIcons::allCases();
    EXPECT_EQ(all.size(), 61u);
    std::set<QString> seen;
    for (size_t i = 0; i < all.size(); ++i) {
        // Each enumerator's value is its index in the list, so a new case must take the same place
        // in both, and the count above must grow with it.
        EXPECT_EQ(int(all[i]), int(i));
        const QString raw = VelmoraIcons::rawValue(all[i]);
        EXPECT_FALSE(raw.isEmpty());
        // insert reports false for a string already in the set, so two kinds sharing a raw value
        // fail here.
        EXPECT_TRUE(seen.insert(raw).second) << raw.toStdString();
        EXPECT_EQ(VelmoraIcons::kindFromRawValue(raw), all[i]) << raw.toStdString();
    }
    EXPECT_EQ(VelmoraIcons::kindFromRawValue(u"mic"_s), VelmoraIconKind::mic);
    // The enumerator has an underscore because delete is a C++ keyword; the raw value goes without
    // it, and the lookup below must refuse "delete_".
    EXPECT_EQ(VelmoraIcons::rawValue(VelmoraIconKind::delete_), u"delete"_s);
    for (const QString& other : {u"Mic"_s, u""_s, u"mic "_s, u"delete_"_s}) {
        EXPECT_EQ(VelmoraIcons::kindFromRawValue(other), std::nullopt) << other.toStdString();
    }
}

TEST(Icons, StrokeAndFillListsAsEachKindDefines) {
    const std::set<VelmoraIconKind> fillOnly{VelmoraIconKind::pause, VelmoraIconKind::more,
                                             VelmoraIconKind::shiftFill, VelmoraIconKind::stop};
    const std::set<VelmoraIconKind> both{VelmoraIconKind::micFill, VelmoraIconKind::caps};
    const QRectF square(0, 0, 24, 24);
    for (VelmoraIconKind kind : VelmoraIcons::allCases()) {
        const auto name = VelmoraIcons::rawValue(kind).toStdString();
        // Kinds in neither set are stroke only. For example pause gives stroke false and fill
        // true, micFill gives both true.
        const bool stroke = !fillOnly.count(kind);
        const bool fill = fillOnly.count(kind) || both.count(kind);
        EXPECT_EQ(!VelmoraIcons::strokeOps(kind).empty(), stroke) << name;
        EXPECT_EQ(!VelmoraIcons::fillOps(kind).empty(), fill) << name;
        EXPECT_EQ(VelmoraIcons::strokePath(kind, square).isEmpty(), !stroke) << name;
        EXPECT_EQ(VelmoraIcons::fillPath(kind, square).isEmpty(), !fill) << name;
    }
}

TEST(Icons, EveryPointLiesInsideTheGridMargin) {
    for (VelmoraIconKind kind : VelmoraIcons::allCases()) {
        for (const auto ops : {VelmoraIcons::strokeOps(kind), VelmoraIcons::fillOps(kind)}) {
            for (const VelmoraIcons::Op& op : ops) {
                // A curve holds three points, so six numbers; a close holds none; the other ops
                // hold one point. Entries of v past that count are not checked.
                const int count = op.type == VelmoraIcons::Op::Type::c   ? 6
                                  : op.type == VelmoraIcons::Op::Type::z ? 0
                                                                         : 2;
                for (int k = 0; k < count; ++k) {
                    // Control points are held to the range too, which keeps the whole curve inside
                    // it.
                    EXPECT_GE(op.v[k], 2.0f) << VelmoraIcons::rawValue(kind).toStdString();
                    EXPECT_LE(op.v[k], 22.0f) << VelmoraIcons::rawValue(kind).toStdString();
                }
            }
        }
    }
}

TEST(Icons, LaidIntoAWideRectangleAtItsLeftEdge) {
    // close: m 6 6 l 18 18 m 18 6 l 6 18, in a 48 × 24 rectangle at (10, 5): one unit is one point.
    const QRectF bounds =
        VelmoraIcons::strokePath(VelmoraIconKind::close, QRectF(10, 5, 48, 24)).boundingRect();
    // 10 + 6 = 16 and 5 + 6 = 11, with 18 - 6 = 12 a side. Centring in the 48 wide rectangle would
    // give x 28 instead.
    EXPECT_EQ(bounds, QRectF(16, 11, 12, 12));
    const QRectF half = VelmoraIcons::strokePath(VelmoraIconKind::close, QRectF(0, 0, 12, 40)).boundingRect();
    // The shorter side sets the scale, 12 / 24 = 0.5, so 6 becomes 3. The spare height stays
    // below: centred, y would be 17.
    EXPECT_EQ(half, QRectF(3, 3, 6, 6));
}

TEST(Icons, TierSizesAndStrokeWidths) {
    EXPECT_EQ(VelmoraIcons::size(VelmoraIconTier::s), 16);
    EXPECT_EQ(VelmoraIcons::size(VelmoraIconTier::m), 20);
    EXPECT_EQ(VelmoraIcons::size(VelmoraIconTier::l), 24);
    // Not in proportion to the large tier, which would give 1.8 × 16 / 24 = 1.2: small icons get a
    // relatively heavier line.
    EXPECT_NEAR(VelmoraIcons::strokeWidth(VelmoraIconTier::s), 4.0 / 3.0, 1e-9);
    EXPECT_NEAR(VelmoraIcons::strokeWidth(VelmoraIconTier::m), 1.5, 1e-9);
    EXPECT_NEAR(VelmoraIcons::strokeWidth(VelmoraIconTier::l), 1.8, 1e-9);
}

TEST(Icons, AZeroLengthSegmentDrawsARoundDot) {
    // The warning triangle's point (12, 17.6) at tier l, in white on black.
    QImage image(24, 24, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so the dark checks below depend on this fill.
    image.fill(Qt::black);
    QPainter painter(&image);
    VelmoraIcons::paint(painter, VelmoraIconKind::warning, VelmoraIconTier::l, QPointF(0, 0), Qt::white);
    painter.end();
    // A dot 1.8 wide around x 12: lit in its own column, dark one pixel to either side.
    EXPECT_GT(qRed(image.pixel(12, 17)), 200);
    // Column 11 is left out because the dot, from 11.1 to 12.9, covers most of it.
    EXPECT_LT(qRed(image.pixel(10, 17)), 30);
    EXPECT_LT(qRed(image.pixel(14, 17)), 30);
    // The widget takes its tier's square and lets clicks through.
    VelmoraIcon icon(VelmoraIconKind::stop, VelmoraIconTier::s);
    EXPECT_EQ(icon.size(), QSize(16, 16));
    EXPECT_TRUE(icon.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(Symbols, EverySymbolTheViewsNameDrawsFromOurOwnFiles) {
    const char* names[] = {"house",
                           "clock",
                           "book",
                           "person.crop.circle",
                           "iphone",
                           "gearshape",
                           "questionmark.circle",
                           "magnifyingglass",
                           "xmark",
                           "chevron.left",
                           "chevron.right",
                           "exclamationmark.triangle.fill",
                           "mic.fill"};
    for (const char* name : names) {
        QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        Symbols::paint(painter, QString::fromLatin1(name), QRectF(0, 0, 24, 24), Qt::red);
        painter.end();
        int drawn = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) {
                // pixel() returns colour with the alpha divided out, so a faint red pixel still
                // reads as full red; the alpha test is what rejects it. A symbol drawn in black
                // fails the red test.
                drawn += qAlpha(image.pixel(x, y)) > 128 && qRed(image.pixel(x, y)) > 128 ? 1 : 0;
            }
        }
        EXPECT_GT(drawn, 10) << name;
    }
    EXPECT_FALSE(Symbols::exists(u"no.such.symbol"_s));
}
