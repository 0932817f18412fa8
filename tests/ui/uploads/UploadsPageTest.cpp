#include "ui/settings/SettingsFixture.h"

#include "base/NotificationCenter.h"
#include "core/AppearanceService.h"
#include "core/AuthKeychain.h"
#include "round/DictationResultPanel.h"
#include "support/StandInBackend.h"
#include "support/StandInUploads.h"
#include "support/TestClock.h"
#include "support/TextPrinting.h"
#include "support/WaitForTask.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/PageControls.h"
#include "ui/settings/PageView.h"
#include "ui/settings/UploadSpaceSettings.h"
#include "ui/uploads/FileViews.h"
#include "ui/uploads/PreviewImage.h"
#include "ui/uploads/QuickLookOverlayHost.h"
#include "ui/uploads/VideoView.h"
#include "uploads/TestVideo.h"
#include "uploads/UploadSpaceController.h"
#include "uploads/UploadThumbnailCache.h"

#include <QAccessible>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTimer>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using Section = SettingsPage::Section;
using VelmoraUpload::File;

namespace {

constexpr double day = 86'400'000.0;

// ---- the zoom steps, as pure functions

TEST(PreviewZoomTest, ZoomClampsAndRecentres) {
    const QSizeF area(400, 300);
    const QSizeF wide(400, 300);
    // At scale 1 this picture fills the height but only half the width of the area, so the two
    // axes get different bounds: at scale 2 it is exactly 400 wide, which leaves no horizontal
    // travel, and 600 high, which leaves (600 - 300) / 2 = 150.
    const QSizeF tall(200, 300);
    struct Case {
        const char* name;
        QSizeF fitted;
        double startScale;
        QPointF startOffset;
        double factor;
        QPointF anchor;
        double scale;
        QPointF offset;
    };
    // The expected offset keeps the point under the anchor in place: offset' = anchor - (anchor -
    // offset) * newScale / oldScale. About the pointer this gives 100 - (100 - 0) * 2 = -100 and
    // 50 - 50 * 2 = -50. Anchors and offsets are measured from the centre of the area. The result
    // is then clamped to half of what overhangs the area, and a scale of at most 1.000001 drops
    // the offset to zero instead.
    const Case cases[] = {
        {"below 1 clamps to 1 and centres", wide, 1.5, {50, 20}, 0.1, {0, 0}, 1.0, {0, 0}},
        {"above 6 clamps to 6", wide, 5.0, {0, 0}, 3.0, {0, 0}, 6.0, {0, 0}},
        {"within 1.000001 recentres", wide, 2.0, {100, 60}, 0.5000004, {30, 30}, 1.0000008, {0, 0}},
        {"just above it clamps instead",
         wide,
         2.0,
         {100, 60},
         0.5000006,
         {30, 30},
         1.0000012,
         {0.00024, 0.00018}},
        {"about the pointer", wide, 1.0, {0, 0}, 2.0, {100, 50}, 2.0, {-100, -50}},
        {"clamped where the picture is narrower than the area",
         tall,
         1.0,
         {0, 0},
         2.0,
         {100, 50},
         2.0,
         {0, -50}},
        {"plus about the centre scales the offset", wide, 2.0, {40, 0}, 1.25, {0, 0}, 2.5, {50, 0}},
        {"minus from 110 % stops at 100 %", wide, 1.1, {10, 5}, 0.8, {0, 0}, 1.0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewZoom::State state;
        state.scale = c.startScale;
        state.offset = c.startOffset;
        // The two cases around 1.000001 differ by a hair: 2 * 0.5000004 = 1.0000008 recentres but
        // keeps that scale unrounded, while 2 * 0.5000006 = 1.0000012 clamps to (1.0000012 * 400 -
        // 400) / 2 = 0.00024 across and 0.00018 down. The offset tolerance of 1e-6 is fine enough
        // to tell this from zero.
        PreviewZoom::zoom(state, c.factor, c.anchor, c.fitted, area);
        EXPECT_NEAR(state.scale, c.scale, 1e-9);
        EXPECT_NEAR(state.offset.x(), c.offset.x(), 1e-6);
        EXPECT_NEAR(state.offset.y(), c.offset.y(), 1e-6);
        // Every origin follows the step.
        EXPECT_EQ(state.dragOrigin, state.offset);
        // A later pan or pinch starts from these origins. Were one left behind after a zoom step,
        // the next gesture would jump back to the offset or scale from before the step.
        EXPECT_EQ(state.pinchOrigin, state.offset);
        EXPECT_EQ(state.pinchStart, state.scale);
        // Half the overhang of the scaled picture is the furthest it may move sideways before a
        // gap opens at its edge. The max with 0 covers a picture narrower than the area, whose
        // difference is negative: it has to stay centred.
        const double bx = std::max(0.0, (state.scale * c.fitted.width() - area.width()) / 2);
        EXPECT_LE(std::abs(state.offset.x()), bx + 1e-9);
    }
}

// One state runs through the gestures in sequence, so the numbers of each step build on the step
// before: the pan ends at (-30, 10) at scale 2, and the pinch starts from exactly that.
TEST(PreviewZoomTest, PanPinchAndLabels) {
    const QSizeF area(400, 300);
    const QSizeF fitted(400, 300);
    PreviewZoom::State state;
    // At 100 % (and up to 100.1 %) a pan does nothing.
    state.scale = 1.001;
    // The offset stays zero and no drag is begun either, so a pan refused at 100.1 % leaves
    // nothing behind that would need a matching panEnded.
    PreviewZoom::pan(state, {50, 50}, fitted, area);
    EXPECT_EQ(state.offset, QPointF(0, 0));
    EXPECT_FALSE(state.dragging);
    // Above it the pan is clamped to the bound ((2 * 400 - 400) / 2 = 200, (2 * 300 - 300) / 2 = 150).
    state.scale = 2;
    // The translation is the whole distance since the drag began. 500 is cut to the bound of 200,
    // while -40 lies within 150 and passes unchanged.
    PreviewZoom::pan(state, {500, -40}, fitted, area);
    EXPECT_EQ(state.offset, QPointF(200, -40));
    PreviewZoom::pan(state, {-30, 10}, fitted, area); // from the pan's origin, not cumulative
    // Measured from the drag's origin (0, 0), a translation of (-30, 10) lands on (-30, 10).
    // Adding it to the previous offset would have given (170, -30).
    EXPECT_EQ(state.offset, QPointF(-30, 10));
    // Ending the pan turns the offset reached into the origin of the next gesture. Without it the
    // next drag would start from (0, 0) again and the picture would jump.
    PreviewZoom::panEnded(state);
    EXPECT_FALSE(state.dragging);
    EXPECT_EQ(state.dragOrigin, QPointF(-30, 10));

    // Pinch about the centre, from the scale at its start; the end keeps the result.
    PreviewZoom::pinch(state, 1.5, fitted, area);
    // The factor applies to the scale at the pinch's start: 2 * 1.5 = 3. The offset grows by the
    // same ratio about the centre, so (-30, 10) becomes (-45, 15).
    EXPECT_DOUBLE_EQ(state.scale, 3.0);
    EXPECT_EQ(state.offset, QPointF(-45, 15));
    // Still the same pinch, so the factors are cumulative values that are not multiplied together:
    // 2 * 10 = 20 stops at 6, then 2 * 0.01 = 0.02 stops at 1, where the offset is recentred as
    // well.
    PreviewZoom::pinch(state, 10, fitted, area);
    EXPECT_DOUBLE_EQ(state.scale, 6.0);
    PreviewZoom::pinch(state, 0.01, fitted, area);
    EXPECT_DOUBLE_EQ(state.scale, 1.0);
    EXPECT_EQ(state.offset, QPointF(0, 0));
    PreviewZoom::pinchEnded(state);
    EXPECT_FALSE(state.pinching);

    struct Label {
        double scale;
        const char* text;
        bool minus;
        bool plus;
        bool whole;
    };
    // These rows sit on both sides of the thresholds. Zooming out is off up to 1.02 and on from
    // 1.0201; zooming in is on at 5.989 and off from 5.99. The text rounds to the nearest percent
    // with halves going up, so 1.125 reads 113% and 0.985 reads 99%. A button can therefore differ
    // while the label is the same, as with the two rows reading 102%.
    const Label labels[] = {
        {1.0, "100%", false, true, true},    {1.02, "102%", false, true, false},
        {1.0201, "102%", true, true, false}, {1.125, "113%", true, true, false},
        {0.985, "99%", false, true, true},   {5.99, "599%", true, false, false},
        {5.989, "599%", true, true, false},  {6.0, "600%", true, false, false},
    };
    for (const Label& label : labels) {
        SCOPED_TRACE(label.scale);
        EXPECT_EQ(PreviewZoom::percentText(label.scale), QString::fromUtf8(label.text));
        EXPECT_EQ(PreviewZoom::canZoomOut(label.scale), label.minus);
        EXPECT_EQ(PreviewZoom::canZoomIn(label.scale), label.plus);
        EXPECT_EQ(PreviewZoom::isWhole(label.scale), label.whole);
    }
    // A notched wheel step of one line counts 8 points: about 6.6 % a notch.
    EXPECT_NEAR(PreviewZoom::wheelFactor(8), 1.0661, 1e-4);
    // Fitting: small images are enlarged; empty extents give nothing.
    EXPECT_EQ(PreviewZoom::fittedSize(QSizeF(1, 1), area), QSizeF(300, 300));
    // The tighter side decides the fit: 400 / 30000 is smaller than 300 / 10, so the height
    // becomes 10 * 400 / 30000, the 400 / 3000 written here. The single pixel above is limited by
    // the height and grows to 300 by 300.
    EXPECT_EQ(PreviewZoom::fittedSize(QSizeF(30000, 10), area), QSizeF(400, 400.0 / 3000));
    EXPECT_EQ(PreviewZoom::fittedSize(QSizeF(0, 10), area), QSizeF(0, 0));
    // A size that is not known yet takes the whole area, unlike a size known to be empty, which
    // gives nothing.
    EXPECT_EQ(PreviewZoom::fittedSize(std::nullopt, area), area);
}

TEST(UploadFileViewsTest, NamesAreCutInTheMiddleKeepingTheExtension) {
    // Widths are measured with a real font, so the test checks the limit, the ellipsis and the
    // ending, not an exact string that would change with the font installed.
    const QFontMetricsF metrics(Fonts::system(13));
    const QString longName = QString(10'000, u'x') + u".pdf"_s;
    const QString cut = UploadFileViews::elideName(longName, metrics, 150);
    EXPECT_TRUE(cut.endsWith(u".pdf"_s));
    EXPECT_TRUE(cut.contains(u"…"_s));
    EXPECT_LE(metrics.horizontalAdvance(cut), 150);
    // A name that fits comes back unchanged, without an ellipsis.
    EXPECT_EQ(UploadFileViews::elideName(u"short.txt"_s, metrics, 150), u"short.txt"_s);
}

// ---- the page in the settings panel, against the stand-in service

class UploadsPageTest : public SettingsFixture {
public:
    UploadsPageTest() {
        backend.serveAsBackend();
        AuthKeychain::replace(u"session"_s, u"session-token"_s);
    }
    ~UploadsPageTest() override {
        panel.close();
        QCoreApplication::processEvents();
        AuthKeychain::replace(u"session"_s, std::nullopt);
    }

    // Adds `count` files uploaded one minute apart, the newest first, starting at `atMs`.
    void addFiles(int count, double atMs, const QString& prefix = u"f"_s,
                  const QString& type = u"text/plain"_s) {
        // Tokens count from 1 while ages count from 0: with 25 files, f1 is uploaded at atMs and
        // f25 24 minutes earlier. With the listing in its newest-first order, f1 is therefore at
        // index 0 and f25 at index 24. The content is one byte, and the files expire five days
        // after the clock's present, not after their upload.
        for (int i = 0; i < count; ++i) {
            const QString token = prefix + QString::number(i + 1);
            uploads.addFile(token, token + u".txt"_s, type, "x", atMs - i * 60'000.0,
                            clock.nowMs() + 5 * day);
        }
    }

    UploadSpaceSettings* openPage() {
        panel.open(Section::uploads);
        // The page is looked up after opening and may be absent. ASSERT macros cannot be used in a
        // function that returns a value, so a missing page is recorded as a failure and handed
        // back as null; callers assert on the pointer before using it.
        auto* page = find<UploadSpaceSettings>(u"upload-page"_s);
        EXPECT_TRUE(page);
        if (page) {
            // The listing arrives asynchronously. Waiting until the state is no longer loading,
            // not until files show, makes this usable for the empty and signed-out states too.
            EXPECT_TRUE(QTest::qWaitFor([&] { return page->contentState() != u"loading"_s; }, 30'000));
        }
        return page;
    }
    // Returns once the load has ended, so a test can check the page on the next line. Calling
    // load() without waiting leaves the request running and needs a wait of its own.
    static void reload(UploadSpaceSettings* page) { waitForTask(page->controller().load()); }
    // Looks the overlay up afresh at each call and gives null while no preview of that type is
    // set. Tests that need one assert on it first.
    QuickLookOverlay* overlay() { return qobject_cast<QuickLookOverlay*>(view->previewHost()->preview()); }
    void key(int key, Qt::KeyboardModifiers modifiers = {}) {
        // Keys go where the keyboard focus is, as a real press would, and to the panel's view when
        // nothing has the focus. This makes a test's outcome depend on which widget was focused
        // before, which several of the tests use on purpose. The event run afterwards lets queued
        // consequences arrive before the next check.
        QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : view;
        QTest::keyClick(to, Qt::Key(key), modifiers);
        QCoreApplication::processEvents();
    }

    // Time stands still unless a test advances it, so labels such as "Copied" can be checked to
    // the millisecond.
    TestClock clock{1'767'268'800'000}; // 2026-01-01 12:00 UTC
    StandInBackend backend;
    StandInUploads uploads{backend};
};

TEST_F(UploadsPageTest, StatesOfTheContent) {
    // Nobody signed in: the sign-in state and a disabled upload button.
    AuthKeychain::replace(u"session"_s, std::nullopt);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->contentState(), u"signIn"_s);
    EXPECT_FALSE(page->uploadButton()->isEnabled());
    EXPECT_FALSE(page->countLabel()->isVisible());
    panel.close();

    // Signed in with nothing uploaded.
    AuthKeychain::replace(u"session"_s, u"session-token"_s);
    page = openPage();
    EXPECT_EQ(page->contentState(), u"empty"_s);
    EXPECT_TRUE(page->uploadButton()->isEnabled());
    EXPECT_EQ(page->countLabel()->text(), u"0 files"_s);

    // A search that matches nothing: no match, never "nothing uploaded", and the plural count of 0.
    addFiles(1, clock.nowMs());
    // The page is already open and does not learn of the added file by itself; the reload fetches
    // the listing with it.
    reload(page);
    EXPECT_EQ(page->contentState(), u"files"_s);
    EXPECT_EQ(page->countLabel()->text(), u"1 file"_s);
    page->openSearch();
    QTest::keyClicks(page->searchField(), u"zzz"_s);
    EXPECT_EQ(page->contentState(), u"noMatch"_s);
    // The count follows the search, not the number of files stored: one file exists, none matches.
    EXPECT_EQ(page->countLabel()->text(), u"0 files"_s);
    page->closeSearch();

    // A failing service: the failure's text in the retry button, which loads again.
    backend.on("GET", u"v1/uploads",
               [](const StandInBackend::Request&) { return StandInBackend::Reply::status(500); });
    // The page showed files a moment ago. Changing the session and telling the controller about it
    // makes the load run for another owner, and its failure is then what the page has to show.
    AuthKeychain::replace(u"session"_s, u"other-session"_s);
    page->controller().refreshOwner();
    page->controller().load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->contentState() == u"failure"_s; }, 30'000));
    // A listing that failed was no upload: the text says what failed.
    auto* retry = page->findChild<PillButton*>(u"upload-retry"_s);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), u"Your uploads could not be loaded. Try again"_s);
    // Counted before the click, so that any further request to the listing proves that the button
    // loaded again. The service still answers 500, which is why the request is checked and not a
    // recovery.
    const int before = backend.requests(u"v1/uploads"_s).size();
    retry->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend.requests(u"v1/uploads"_s).size() > before; }, 30'000));
}

TEST_F(UploadsPageTest, AVideoTileShowsAPlayBadgeOnItsFrame) {
    // Both files have a grey picture in the thumbnail folder; only the video's carries the badge.
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128);
    const QString video = u"badge-video-"_s + suffix;
    const QString image = u"badge-image-"_s + suffix;
    // A flat grey of 160 lies well between the dark disc and the white symbol, so the badge can be
    // told from the picture by brightness alone.
    QImage grey(320, 200, QImage::Format_RGB32);
    grey.fill(QColor(160, 160, 160));
    for (const QString& token : {video, image}) {
        // Saving an image does not create its folder, and the thumbnail folder may not exist yet
        // when this test runs first.
        QDir().mkpath(QFileInfo(UploadThumbnailCache::diskPath(token)).path());
        ASSERT_TRUE(grey.save(UploadThumbnailCache::diskPath(token), "JPG", 95));
    }
    // The contents are a single letter that no decoder could turn into a picture. The thumbnails
    // can therefore come only from the two files saved above, which must exist before the page
    // asks for them.
    uploads.addFile(video, u"clip.mp4"_s, u"video/mp4"_s, "v", clock.nowMs() - 60'000, clock.nowMs() + day);
    uploads.addFile(image, u"still.png"_s, u"image/png"_s, "i", clock.nowMs() - 120'000, clock.nowMs() + day);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return UploadThumbnailCache::shared().thumbnail(video) &&
                   UploadThumbnailCache::shared().thumbnail(image);
        },
        30'000));
    // Lets the tiles take up and paint the thumbnails before they are grabbed.
    QCoreApplication::processEvents();
    const auto picture = [&](const QString& token) {
        auto* tile = page->findChild<QWidget*>(u"upload-tile-"_s + token);
        EXPECT_TRUE(tile) << token.toStdString();
        return tile ? tile->grab().toImage() : QImage();
    };
    const QImage videoTile = picture(video);
    const QImage imageTile = picture(image);
    ASSERT_FALSE(videoTile.isNull());
    ASSERT_FALSE(imageTile.isNull());
    // The badge: a 16-point disc 6 points in from the picture's bottom leading corner (the picture starts 10
    // in and is 96 high), a white play symbol at its centre.
    const QPoint disc(10 + 6 + 2, 10 + 96 - 6 - 8);
    // Worked out, the disc covers x 16 to 32 and y 84 to 100, so its centre is (24, 92). The other
    // sample, (18, 92), lies two points inside its left edge, where the disc shows and the symbol
    // does not.
    const QPoint symbol(10 + 6 + 8, 10 + 96 - 6 - 8);
    const auto grayAt = [](const QImage& picture, QPoint at) {
        // The grab has the screen's pixel density while the points above are in widget
        // coordinates: at a ratio of 2, (24, 92) is read at pixel (48, 184).
        return qGray(picture.pixel(at * picture.devicePixelRatio()));
    };
    // The picture went through lossy JPEG and scaling, hence a tolerance of 12 around 160. The
    // image tile is sampled at the badge's place to show that the bare picture is grey there.
    EXPECT_NEAR(grayAt(imageTile, disc), 160, 12);
    EXPECT_NEAR(grayAt(imageTile, symbol), 160, 12);
    EXPECT_LT(grayAt(videoTile, disc), 100) << "no dark disc";
    EXPECT_GT(grayAt(videoTile, symbol), 200) << "no white play symbol";
    // Away from the badge the two pictures are alike.
    const QPoint middle(videoTile.width() / videoTile.devicePixelRatio() / 2, 10 + 30);
    EXPECT_NEAR(grayAt(videoTile, middle), grayAt(imageTile, middle), 12);
}

TEST_F(UploadsPageTest, TheSettingsPageShowsThePageWithoutClose) {
    addFiles(2, clock.nowMs() - 1000);
    // The page is made without a parent here, so the test owns it. It does not come from the
    // panel, so openPage() cannot be used and the test waits for the listing itself.
    std::unique_ptr<QWidget> made(SettingsPage::makePage(Section::uploads, panel.context));
    auto* page = qobject_cast<UploadSpaceSettings*>(made.get());
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->findChild<QWidget*>(u"settings-close"_s));
    page->resize(700, 500);
    page->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->contentState() == u"files"_s; }, 30'000));
    EXPECT_EQ(page->countLabel()->text(), u"2 files"_s);
}

// Every text of the page, and what a screen reader reads of it, follows the interface language: the panel
// makes its page anew, the settings page keeps its page, which writes its texts again.
TEST_F(UploadsPageTest, EveryTextFollowsTheInterfaceLanguage) {
    addFiles(2, clock.nowMs() - 1000);
    // A missing widget or accessible interface reads as "(none)", which matches no expected text.
    // The row then fails under its own name instead of crashing the whole run.
    const auto nameOf = [](QWidget* widget) {
        QAccessibleInterface* accessible = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : u"(none)"_s;
    };
    using Read = std::function<QString(UploadSpaceSettings*)>;
    // Builds a reader that finds a widget by name when called. The name and nameOf are captured by
    // value because the reader outlives this call; a reference to the argument would dangle by the
    // time the table is walked.
    const auto named = [&](const QString& objectName) -> Read {
        return [nameOf, objectName](UploadSpaceSettings* page) {
            return nameOf(page->findChild<QWidget*>(objectName));
        };
    };
    // The rows hold functions that take the page, not widget pointers: a language change may
    // replace the page or its children, and a stored pointer would then refer to something
    // destroyed.
    const struct {
        const char* what;
        Read read;
        QString english;
        QString chinese;
    } texts[] = {
        {"title", named(u"settings-panel-title"_s), u"Uploads"_s, u"上传空间"_s},
        {"sort", named(u"upload-sort"_s), u"Time ▾"_s, u"时间 ▾"_s},
        {"sort on screen",
         [](UploadSpaceSettings* page) {
             return page->findChild<QAbstractButton*>(u"upload-sort"_s)->text();
         },
         u"Time ▾"_s, u"时间 ▾"_s},
        {"search field", [&](UploadSpaceSettings* page) { return nameOf(page->searchField()); }, u"Search"_s,
         u"搜索"_s},
        {"search button", named(u"page-search-button"_s), u"Search"_s, u"搜索"_s},
        {"upload", named(u"upload-add"_s), u"Upload"_s, u"上传"_s},
        {"filter", named(u"upload-filter-image"_s), u"Images"_s, u"图片"_s},
        {"count", [](UploadSpaceSettings* page) { return page->countLabel()->text(); }, u"2 files"_s,
         u"2 个文件"_s},
        {"view", named(u"upload-view-list"_s), u"List"_s, u"列表"_s},
        {"banner", [](UploadSpaceSettings* page) { return page->bannerLabel()->text(); },
         u"Full. Delete some files to upload more."_s, u"满了，删掉一些再传。"_s},
        {"dismiss", named(u"upload-error-dismiss"_s), u"Dismiss"_s, u"关闭"_s},
        {"selection", [&](UploadSpaceSettings* page) { return nameOf(page->selectionBar()->cancelButton()); },
         u"Cancel"_s, u"取消"_s},
        {"copy links", named(u"upload-copy-selected"_s), u"Copy link"_s, u"复制链接"_s},
        {"a file's menu",
         [&](UploadSpaceSettings* page) {
             // The tile of f1 is looked up at each reading, since the files view may have made new
             // tiles. Null is passed on to nameOf if the view, the tile or the button is missing.
             QWidget* tile = page->filesView() ? page->filesView()->itemFor(u"f1"_s) : nullptr;
             return nameOf(tile ? tile->findChild<QWidget*>(u"upload-more"_s) : nullptr);
         },
         u"More"_s, u"更多"_s},
    };
    // Declared ahead of the table of hosts, whose functions capture it by reference to fill it and
    // to read it.
    std::unique_ptr<QWidget> settingsPage;
    // The same checks run on both places that can show the page. One function opens the host, the
    // other finds its present page, which after a language change need not be the one that was
    // opened.
    const struct {
        const char* name;
        std::function<void()> open;
        std::function<UploadSpaceSettings*()> shown;
    } hosts[] = {
        {"the settings panel", [&] { openPage(); },
         [&] {
             return find<UploadSpaceSettings>(u"upload-page"_s);
         }},
        {"the settings page",
         [&] {
             settingsPage.reset(SettingsPage::makePage(Section::uploads, panel.context));
             settingsPage->resize(700, 500);
             settingsPage->show();
         },
         [&] {
             return qobject_cast<UploadSpaceSettings*>(settingsPage.get());
         }},
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.name);
        // Starting in English makes the first step of the loop below a real change to Chinese; the
        // second step checks the way back.
        state.setLanguage(AppLanguage::en);
        host.open();
        for (const AppLanguage language : {AppLanguage(AppLanguage::zh), AppLanguage(AppLanguage::en)}) {
            SCOPED_TRACE(language.rawValue().toStdString());
            state.setLanguage(language);
            // Objects given to deleteLater() stay alive until their deferred deletion is handled.
            // Handling it now removes a replaced page, so that the lookup by name below cannot
            // find the old one.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            UploadSpaceSettings* page = host.shown();
            ASSERT_TRUE(page);
            // A page made anew loads its listing again, and rows such as the count and the file's
            // menu have nothing to read before that is done.
            ASSERT_TRUE(QTest::qWaitFor([&] { return page->contentState() == u"files"_s; }, 30'000));
            for (const auto& text : texts) {
                EXPECT_EQ(text.read(page), language == AppLanguage::zh ? text.chinese : text.english)
                    << text.what;
            }
        }
        // Runs after either host: closing and resetting clear whichever of the two is in use, so
        // the next round starts with no page left.
        panel.close();
        settingsPage.reset();
        QCoreApplication::processEvents();
    }
}

TEST_F(UploadsPageTest, StorageBanner) {
    struct Case {
        qint64 limit;
        bool shown;
    };
    uploads.addFile(u"a"_s, u"a.bin"_s, u"application/octet-stream"_s, QByteArray(100, 'a'), clock.nowMs());
    // With 100 bytes stored, the banner shows when the limit is reached (100) or passed (99) and
    // not with one byte to spare (101). A limit of 0 means that no limit applies, not that the
    // space is full.
    const Case cases[] = {{100, true}, {99, true}, {101, false}, {0, false}};
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        uploads.setLimits(c.limit, 0);
        // The limits come with the listing, so a changed limit shows only after another load.
        reload(page);
        EXPECT_EQ(page->bannerLabel()->isVisible(), c.shown);
    }
    EXPECT_TRUE(page->countLabel()->toolTip().startsWith(u"Used "_s))
        << page->countLabel()->toolTip().toStdString();
}

TEST_F(UploadsPageTest, PagesAndSectionTitles) {
    // 25 files: a pager and a second page holding one file.
    addFiles(25, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->contentState(), u"files"_s);
    EXPECT_EQ(page->countLabel()->text(), u"25 files"_s);
    ASSERT_TRUE(page->pageBar());
    EXPECT_EQ(page->pageBar()->pages(), 2);
    EXPECT_TRUE(page->pageBar()->isVisible());
    // A page holds 24 files, so 25 leave one for the second page. The anchored pattern counts the
    // tiles themselves and skips children whose names do not begin that way.
    EXPECT_EQ(page->filesView()->findChildren<QWidget*>(QRegularExpression(u"^upload-tile-"_s)).size(), 24);
    click(page->pageBar()->nextButton());
    // Page numbers of the controller count from 0, so 1 is the second page.
    EXPECT_EQ(page->controller().page(), 1);
    const QList<QWidget*> second =
        page->filesView()->findChildren<QWidget*>(QRegularExpression(u"^upload-tile-"_s));
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second.first()->objectName(), u"upload-tile-f25"_s);

    // All uploaded today, sorted by time: one titled section; the grid draws no title, the list does.
    EXPECT_TRUE(page->filesView()->drawnTitles().isEmpty());
    click(page->findChild<QWidget*>(u"upload-view-list"_s));
    EXPECT_EQ(page->filesView()->drawnTitles(), QStringList{u"Today"_s});
    // The switch to the list keeps the second page, and items are found by token in both views.
    EXPECT_TRUE(page->filesView()->itemFor(u"f25"_s));
    EXPECT_EQ(page->filesView()->itemFor(u"f25"_s)->height(), 36);

    // Two sections: titles in the grid too; a section without a file on this page does not appear.
    uploads.addFile(u"old"_s, u"old.txt"_s, u"text/plain"_s, "x", clock.nowMs() - 30 * day,
                    clock.nowMs() + day);
    // Now 26 files: f25 and old share the second page, one from today and one from 30 days ago,
    // which is why two titles are expected there.
    reload(page);
    click(page->findChild<QWidget*>(u"upload-view-grid"_s));
    EXPECT_EQ(page->controller().page(), 1);
    EXPECT_EQ(page->filesView()->drawnTitles(), (QStringList{u"Today"_s, u"Earlier"_s}));
    // The first page holds f1 to f24, all from today. Its single title is still drawn in the grid,
    // because the listing as a whole has two sections; with one section in the whole listing the
    // grid drew none.
    page->controller().movePage(-1);
    EXPECT_EQ(page->filesView()->drawnTitles(), QStringList{u"Today"_s});

    // Sorting by size gives one untitled section: nothing to title in either view.
    page->controller().chooseSort(UploadGrouping::SortMode::size);
    EXPECT_TRUE(page->filesView()->drawnTitles().isEmpty());
}

// A second pick of the same order flips its direction, on the page and in what is stored, although the page
// follows the stored values (and so hears each of the two writes).
TEST_F(UploadsPageTest, PickingTheSameSortAgainFlipsItsDirection) {
    addFiles(3, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    struct Pick {
        UploadGrouping::SortMode mode;
        bool ascending;
    };
    // The first pick of size starts descending and each repeat flips it. The final pick changes
    // the order while the direction is ascending, and so shows that a different order starts
    // descending again and does not take over the old direction.
    const Pick picks[] = {
        {UploadGrouping::SortMode::size, false}, {UploadGrouping::SortMode::size, true},
        {UploadGrouping::SortMode::size, false}, {UploadGrouping::SortMode::size, true},
        {UploadGrouping::SortMode::time, false},
    };
    for (const Pick& pick : picks) {
        controller.chooseSort(pick.mode);
        EXPECT_EQ(controller.sort(), pick.mode);
        EXPECT_EQ(controller.sortAsc(), pick.ascending);
        // The order and its direction are two stored values. Both are compared after each pick,
        // because a page that reacted to the first write before the second was made could fall
        // back to the old direction.
        EXPECT_EQ(Defaults::standard().boolValue(u"uploads.sortAsc"_s), pick.ascending);
        EXPECT_EQ(Defaults::standard().textValue(u"uploads.sort"_s), UploadGrouping::rawValue(pick.mode));
    }
}

// The Upload button follows the session through an account change while the page stays open.
TEST_F(UploadsPageTest, TheUploadButtonFollowsTheAccount) {
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->uploadButton()->isEnabled());
    AuthKeychain::replace(u"session"_s, std::nullopt);
    // The keychain entry is replaced first and the change announced second, so that whoever hears
    // the notice reads the new session. The button is checked without running the event loop,
    // which means the page has to react within the post itself.
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    EXPECT_FALSE(page->uploadButton()->isEnabled());
    AuthKeychain::replace(u"session"_s, u"session-token"_s);
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    EXPECT_TRUE(page->uploadButton()->isEnabled());
}

TEST_F(UploadsPageTest, APageBeyondTheLastShowsTheLast) {
    addFiles(30, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    page->controller().movePage(1);
    // 30 files fill one page of 24 and leave 6 on the second.
    EXPECT_EQ(page->filesView()->findChildren<QWidget*>(QRegularExpression(u"^upload-tile-"_s)).size(), 6);
    // The listing shrinks under the second page: the first (last existing) page shows.
    QSet<QString> gone;
    // Picks f7 to f30, which are 24 files. Six remain, they fit on one page, and the second page
    // that is showing ceases to exist.
    for (int i = 7; i <= 30; ++i) {
        gone.insert(u"f"_s + QString::number(i));
    }
    // Attached before the deletion starts, so that its end cannot be missed.
    QSignalSpy finished(&page->controller(), &UploadSpaceController::workFinished);
    page->controller().setPicked(gone);
    page->controller().deleteSelected();
    ASSERT_TRUE(finished.wait(30'000));
    // The second page showed six tiles as well, f25 to f30, so the tile count alone would not show
    // a change. The whole listing having shrunk to 6 is what makes the tiles counted next the
    // remaining first page.
    EXPECT_EQ(page->controller().presentation().flatFiles.size(), 6);
    EXPECT_EQ(page->filesView()->findChildren<QWidget*>(QRegularExpression(u"^upload-tile-"_s)).size(), 6);
}

TEST_F(UploadsPageTest, KeysSelectPreviewAndStep) {
    addFiles(30, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();

    // Ctrl+Shift+A is not the page's; Ctrl+A selects every file of every page.
    key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(controller.picked().isEmpty());
    // 30 files span two pages, so a count of 30 shows that the selection reaches beyond the tiles
    // on screen.
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(controller.picked().size(), 30);
    EXPECT_TRUE(page->selectionBar()->isVisible());
    EXPECT_TRUE(page->selectionBarShown());
    EXPECT_EQ(page->selectionBar()->count(), 30);
    controller.clearSelection();
    // The bar slides out, then hides.
    EXPECT_FALSE(page->selectionBarShown());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->selectionBar()->isVisible(); }, 30'000));

    // With the search field focused, Ctrl+A and Space go to the field.
    page->openSearch();
    // Focus can arrive after openSearch() returns. The keys below go to the focused widget, so
    // sending them earlier would test the page's shortcuts instead of the field's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->searchField()->hasFocus(); }, 30'000));
    QTest::keyClicks(page->searchField(), u"f1"_s);
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(controller.picked().isEmpty());
    EXPECT_EQ(page->searchField()->selectedText(), u"f1"_s);
    // Ctrl+A selected the text "f1", so the blank replaces it. The query becomes a single blank
    // and no preview opens.
    key(Qt::Key_Space);
    EXPECT_FALSE(controller.quickLookToken());
    EXPECT_EQ(controller.search(), u" "_s); // the selected text was replaced by the blank
    page->closeSearch();

    // In the files (a click on one brings the focus there) Space with a modifier passes; without one it
    // opens the preview of the current target.
    QWidget* third = page->filesView()->itemFor(controller.presentation().flatTokens[2]);
    ASSERT_TRUE(third);
    QTest::mouseClick(third, Qt::LeftButton);
    // Precondition for the next steps: Space opens the preview only with the focus in the files
    // view, and key() sends to whatever has the focus.
    ASSERT_EQ(QApplication::focusWidget(), page->filesView());
    controller.setQuickLookToken(std::nullopt); // the click opened it
    key(Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_FALSE(controller.quickLookToken());
    key(Qt::Key_Space);
    ASSERT_TRUE(controller.quickLookToken());
    ASSERT_TRUE(overlay());
    // The clicked file was at index 2 and the counter starts at 1, hence 3 of 30. Closing the
    // preview did not forget which file Space refers to.
    EXPECT_EQ(overlay()->counter()->text(), u"3 / 30"_s);
    // The arrows step the open preview, modifiers or not.
    key(Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(overlay()->counter()->text(), u"4 / 30"_s);
    // Two steps back from the fourth file lead to the second.
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    EXPECT_EQ(overlay()->counter()->text(), u"2 / 30"_s);
    key(Qt::Key_Space);
    EXPECT_FALSE(controller.quickLookToken());
    EXPECT_FALSE(view->previewHost()->isVisible());
    // Without a preview the arrows pass.
    key(Qt::Key_Right);
    EXPECT_FALSE(controller.quickLookToken());

    // Keys of another window of the application are not the page's.
    QWidget other;
    other.show();
    // Sent straight to the other window and not through key(), which would pick the focused
    // widget. The shortcuts must react to their own window only, even though both belong to one
    // application.
    QTest::keyClick(&other, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&other, Qt::Key_Space);
    EXPECT_TRUE(controller.picked().isEmpty());
    EXPECT_FALSE(controller.quickLookToken());
}

TEST_F(UploadsPageTest, SpacePressesTheFocusedControlAndPreviewsOnlyFromTheFiles) {
    addFiles(3, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    // A file clicked: there is a file that Space could preview.
    QTest::mouseClick(page->filesView()->itemFor(u"f2"_s), Qt::LeftButton);
    ASSERT_EQ(controller.quickLookToken(), u"f2"_s);
    controller.setQuickLookToken(std::nullopt);
    // Searches the whole panel and not just the page, because the rail's section buttons are
    // pressed this way too. The focus is given as the Tab key would give it, then the key goes
    // through key() to the focused control. A wrong name is reported and skipped, not
    // dereferenced.
    const auto press = [&](const QString& name, Qt::Key pressed = Qt::Key_Space) {
        auto* control = panelView()->findChild<QAbstractButton*>(name);
        EXPECT_TRUE(control) << name.toStdString();
        if (control) {
            control->setFocus(Qt::TabFocusReason);
            key(pressed);
        }
    };

    // On a control, Space presses that control and leaves the preview closed.
    press(u"upload-filter-image"_s);
    EXPECT_EQ(controller.typeFilter(), UploadSpaceController::TypeFilter::image);
    press(u"upload-filter-all"_s);
    EXPECT_EQ(controller.typeFilter(), UploadSpaceController::TypeFilter::all);
    press(u"page-search-button"_s);
    EXPECT_TRUE(page->isSearching());
    page->closeSearch();
    press(u"upload-view-list"_s);
    EXPECT_EQ(controller.viewMode(), UploadGrouping::ViewMode::list);
    press(u"upload-view-grid"_s);
    EXPECT_EQ(controller.viewMode(), UploadGrouping::ViewMode::grid);
    // Checked once after the whole series: none of the presses on controls may have opened the
    // preview, although f2 was there for Space to show.
    EXPECT_FALSE(controller.quickLookToken());

    // In the files it opens the preview, and closes it again.
    QTest::mouseClick(page->filesView()->itemFor(u"f2"_s), Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), page->filesView());
    controller.setQuickLookToken(std::nullopt);
    key(Qt::Key_Space);
    EXPECT_EQ(controller.quickLookToken(), u"f2"_s);
    key(Qt::Key_Space);
    EXPECT_FALSE(controller.quickLookToken());

    // The rail takes Space and Return too: the section can be left from the keyboard.
    press(u"settings-cat-about"_s);
    EXPECT_EQ(panel.route(), Section::about);
    panel.open(Section::uploads);
    // Leaving the section and coming back may have made a new page, so it is looked up again. The
    // controller reference taken earlier belongs to the first page and is not used past this
    // point.
    page = find<UploadSpaceSettings>(u"upload-page"_s);
    ASSERT_TRUE(page);
    press(u"settings-cat-general"_s, Qt::Key_Return);
    EXPECT_EQ(panel.route(), Section::general);
}

TEST_F(UploadsPageTest, EscClosesPreviewSelectionSearchThenPanel) {
    addFiles(5, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    page->openSearch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->searchField()->hasFocus(); }, 30'000));
    // A focused field would take Esc for itself. Without the focus the key reaches the panel's own
    // order: preview, selection, search, panel.
    page->searchField()->clearFocus(); // open, not focused
    controller.setPicked({u"f1"_s, u"f2"_s});
    // With the search open as well, all three layers are up together, so each Esc below has to
    // show that it removes exactly the topmost one.
    controller.setQuickLookToken(u"f3"_s);
    ASSERT_TRUE(overlay());

    escape(view);
    EXPECT_FALSE(controller.quickLookToken());
    EXPECT_FALSE(view->previewHost()->isVisible());
    // The selection survives the Esc that closed the preview.
    EXPECT_EQ(controller.picked().size(), 2);
    escape(view);
    EXPECT_TRUE(controller.picked().isEmpty());
    EXPECT_TRUE(page->isSearching());
    escape(view);
    EXPECT_FALSE(page->isSearching());
    EXPECT_EQ(panel.route(), Section::uploads);
    escape(view);
    // No route means that the panel is closed. It took a fourth Esc: the one that ended the search
    // left the section open.
    EXPECT_EQ(panel.route(), std::nullopt);
}

TEST_F(UploadsPageTest, TheResultCapsuleTakesEscBeforeThePreview) {
    addFiles(2, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    page->controller().setQuickLookToken(u"f1"_s);
    DictationResultPanel capsule;
    capsule.show(u"Hello there"_s, u"Could not paste"_s, true);
    ASSERT_TRUE(capsule.shown());
    // The key is sent to the panel's view, not to the capsule, and still dismisses the capsule
    // first. The preview needs an Esc of its own, and the panel stays open after both.
    escape(view);
    EXPECT_FALSE(capsule.shown());
    EXPECT_EQ(page->controller().quickLookToken(), u"f1"_s);
    escape(view);
    EXPECT_FALSE(page->controller().quickLookToken());
    EXPECT_EQ(panel.route(), Section::uploads);
}

TEST_F(UploadsPageTest, EscInTheFocusedSearchFieldClosesOnlyTheSearch) {
    addFiles(3, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    page->openSearch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->searchField()->hasFocus(); }, 30'000));
    QTest::keyClicks(page->searchField(), u"f2"_s);
    EXPECT_EQ(page->controller().presentation().flatFiles.size(), 1);
    // Sent to the field itself, unlike the Esc sent to the view in the test before the last. It
    // clears the query as well as hiding the field, so all three files are listed again.
    escape(page->searchField());
    EXPECT_FALSE(page->isSearching());
    EXPECT_EQ(page->controller().search(), QString());
    EXPECT_EQ(page->controller().presentation().flatFiles.size(), 3);
    EXPECT_EQ(panel.route(), Section::uploads);

    // A page shown again with its search in effect opens with the field.
    page->controller().setSearch(u"f"_s);
    // The query was set through the controller, which does not open the field. Hiding and showing
    // the page makes it look at the query again; otherwise the list would be filtered with nothing
    // on screen to say so.
    page->hide();
    page->show();
    EXPECT_TRUE(page->isSearching());
}

TEST_F(UploadsPageTest, DeletingTheSelectionAsksFirst) {
    addFiles(4, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    struct Case {
        QSet<QString> picked;
        QString title;
        bool confirm;
    };
    // The order matters, since the files are really removed: f1 is first asked about and kept,
    // then deleted, and the last case takes the remaining three, leaving the listing empty.
    const Case cases[] = {
        {{u"f1"_s}, u"Delete 1 file?"_s, false},
        {{u"f1"_s}, u"Delete 1 file?"_s, true},
        {{u"f2"_s, u"f3"_s, u"f4"_s}, u"Delete 3 files?"_s, true},
    };
    // Turns null by itself once the box is destroyed, so comparing with it is fine whether or not
    // the old box still exists. In the first round it is null.
    QPointer<QMessageBox> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString() + (c.confirm ? " confirmed" : " cancelled"));
        // Forgets the requests of earlier rounds, so the DELETEs collected below belong to this
        // case alone.
        backend.clearRequests();
        controller.setPicked(c.picked);
        click(page->selectionBar()->deleteButton());
        QMessageBox* box = page->deleteConfirmation();
        ASSERT_TRUE(box);
        // A new ask, even while the last one's deferred deletion has not run yet.
        EXPECT_NE(box, previous.data());
        EXPECT_TRUE(box->isVisible());
        previous = box;
        EXPECT_EQ(box->text(), c.title);
        EXPECT_EQ(box->informativeText(), u"Links stop working right away."_s);
        // Watching starts before the click because a confirmed deletion can finish within the
        // events run right after it.
        QSignalSpy finished(&controller, &UploadSpaceController::workFinished);
        box->findChild<QPushButton*>(c.confirm ? u"upload-delete-confirm"_s : u"upload-delete-cancel"_s)
            ->click();
        QCoreApplication::processEvents();
        // The question is settled by either answer; a flag left set would keep the page asking.
        EXPECT_FALSE(controller.confirmDelete());
        if (!c.confirm) {
            EXPECT_EQ(controller.picked(), c.picked); // Cancel keeps the selection
            EXPECT_TRUE(backend.requests().isEmpty() ||
                        std::none_of(backend.requests().begin(), backend.requests().end(),
                                     [](const auto& r) { return r.method == "DELETE"; }));
            continue;
        }
        // The processEvents above may already have delivered the end of the work.
        ASSERT_TRUE(!finished.isEmpty() || finished.wait(30'000));
        QStringList deleted;
        for (const StandInBackend::Request& request : backend.requests()) {
            if (request.method == "DELETE") {
                // The last part of the path is the file's token: a path ending in /f2 yields f2.
                deleted.append(request.path.section(u'/', -1));
            }
        }
        deleted.sort();
        // A QSet has no defined order, and the requests come in whatever order they were sent, so
        // both lists are sorted before they are compared.
        QStringList expected(c.picked.begin(), c.picked.end());
        expected.sort();
        EXPECT_EQ(deleted, expected);
    }
    EXPECT_TRUE(controller.presentation().flatFiles.isEmpty());
}

TEST_F(UploadsPageTest, BatchCopyReadsCopiedForOneAndAHalfSeconds) {
    addFiles(3, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    page->controller().setPicked({u"f1"_s, u"f2"_s});
    EXPECT_EQ(page->copySelectedButton()->text(), u"Copy link"_s);
    click(page->copySelectedButton());
    EXPECT_EQ(page->copySelectedButton()->text(), u"Copied"_s);
    // 1499 ms keep the text and one more millisecond ends it, which pins the period to 1500 ms.
    // The clock is moved by hand, so no real time passes.
    clock.advance(1499);
    EXPECT_EQ(page->copySelectedButton()->text(), u"Copied"_s);
    clock.advance(1);
    EXPECT_EQ(page->copySelectedButton()->text(), u"Copy link"_s);
}

// Stands in for the file dialog, which would block a test. It answers with whatever the test has
// put in, where nullopt means that the user cancelled, and counts how often it was asked.
class StandInPicker final : public UploadFilePicker {
public:
    std::optional<QStringList> pickFiles(QWidget*) override {
        ++asked;
        return answer;
    }
    std::optional<QStringList> answer;
    int asked = 0;
};

TEST_F(UploadsPageTest, UploadingThroughThePicker) {
    addFiles(1, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    StandInPicker picker;
    page->setFilePicker(&picker);
    // Cancelled: nothing happens.
    click(page->uploadButton());
    EXPECT_EQ(picker.asked, 1);
    EXPECT_FALSE(page->controller().uploading());

    const QString path = home.file(u"new.txt"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("hello");
    // Closing writes the buffered bytes out, so the upload finds the whole file.
    file.close();
    picker.answer = QStringList{path};
    // The uploading state may be over quickly, so it is recorded from within the signal that
    // announces it instead of being looked for afterwards. The handler ignores the signal that
    // reports the end, which would overwrite the record with the idle look.
    QStringList whileUploading;
    QObject::connect(&page->controller(), &UploadSpaceController::uploadingChanged, page, [&] {
        if (page->controller().uploading()) {
            whileUploading = {page->uploadButton()->text(),
                              page->uploadButton()->isEnabled() ? u"on"_s : u"off"_s,
                              page->uploadButton()->isBusy() ? u"spinning"_s : u"still"_s};
        }
    });
    click(page->uploadButton());
    // No waiting in between: the click itself has to start the upload and put the button into its
    // busy state.
    EXPECT_EQ(whileUploading, (QStringList{u"Uploading…"_s, u"off"_s, u"spinning"_s}));
    // The new file in the count and the end of the upload are awaited separately, since they need
    // not come at the same moment. The button is checked only after both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->countLabel()->text() == u"2 files"_s; }, 30'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->controller().uploading(); }, 30'000));
    EXPECT_EQ(page->uploadButton()->text(), u"Upload"_s);
    EXPECT_EQ(page->uploadButton()->symbol(), u"plus"_s);
    EXPECT_FALSE(page->uploadButton()->isBusy());
    EXPECT_TRUE(page->uploadButton()->isEnabled());
}

TEST_F(UploadsPageTest, MenuEnablement) {
    addFiles(3, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    // A copy, not a reference into the presentation: the selection changes and the menus below may
    // make the controller build a new listing.
    const File f1 = controller.presentation().flatFiles[0];
    struct Case {
        const char* name;
        QSet<QString> picked;
        bool downloading;
        // preview, select, copy, reveal enabled; the texts of reveal and delete
        bool preview;
        bool select;
        bool reveal;
        QString revealText;
        QString deleteText;
    };
    // The rule behind the rows: a menu opened on a file that is part of a larger selection speaks
    // for the whole selection. Preview and reveal are then off and the delete text gives the
    // number. With f2 and f3 picked, the menu of f1 still speaks for f1 alone. Select is off as
    // soon as f1 itself is picked.
    const Case cases[] = {
        {"nothing picked", {}, false, true, true, true, u"Show in File Manager"_s, u"Delete"_s},
        {"only this file", {u"f1"_s}, false, true, false, true, u"Show in File Manager"_s, u"Delete"_s},
        {"others picked",
         {u"f2"_s, u"f3"_s},
         false,
         true,
         true,
         true,
         u"Show in File Manager"_s,
         u"Delete"_s},
        {"this and another",
         {u"f1"_s, u"f2"_s},
         false,
         false,
         false,
         false,
         u"Show in File Manager"_s,
         u"Delete 2 files…"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.setPicked(c.picked);
        // Made anew for each case, because the entries take their state from the selection when
        // the menu is filled. The menu is inspected without being shown, and its actions are found
        // as named children.
        QMenu menu;
        UploadFileViews::fillFileMenu(menu, controller, f1);
        auto action = [&](const char* name) {
            return menu.findChild<QAction*>(QString::fromUtf8(name));
        };
        EXPECT_EQ(action("upload-menu-preview")->isEnabled(), c.preview);
        EXPECT_EQ(action("upload-menu-select")->isEnabled(), c.select);
        EXPECT_TRUE(action("upload-menu-copy")->isEnabled());
        EXPECT_EQ(action("upload-menu-reveal")->isEnabled(), c.reveal);
        EXPECT_EQ(action("upload-menu-reveal")->text(), c.revealText);
        EXPECT_EQ(action("upload-menu-delete")->text(), c.deleteText);
        EXPECT_TRUE(action("upload-menu-delete")->isEnabled());
    }

    // The multi-delete item asks; the single one deletes at once.
    controller.setPicked({u"f1"_s, u"f2"_s});
    {
        QMenu menu;
        UploadFileViews::fillFileMenu(menu, controller, f1);
        // Triggering the action runs it without opening the menu. With two files picked it has to
        // raise the question first and delete nothing yet.
        menu.findChild<QAction*>(u"upload-menu-delete"_s)->trigger();
        EXPECT_TRUE(controller.confirmDelete());
        ASSERT_TRUE(page->deleteConfirmation());
        // Dismissed as Cancel would do, so that f1 still exists for the last part.
        page->deleteConfirmation()->reject();
        QCoreApplication::processEvents();
    }
    // "Select" picks the file and enters selection mode.
    controller.clearSelection();
    {
        QMenu menu;
        UploadFileViews::fillFileMenu(menu, controller, f1);
        menu.findChild<QAction*>(u"upload-menu-select"_s)->trigger();
        EXPECT_EQ(controller.picked(), QSet<QString>{u"f1"_s});
        EXPECT_TRUE(controller.selecting());
        // Choosing from the menu also sets the anchor, so a range selection made next would start
        // at this file.
        EXPECT_EQ(controller.lastAnchorToken(), u"f1"_s);
    }
}

TEST_F(UploadsPageTest, MenusOpenWhileTheListingReloadsOrThePanelIsRebuilt) {
    addFiles(3, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->contentState(), u"files"_s);

    // The reload (an upload finished elsewhere) is answered while the menu is open; then the menu is closed,
    // as the user would, if it is still there.
    int added = 0;
    // Prepares a reload that happens under an open menu. The timer has no delay but needs the
    // event loop, so it fires after the menu has been opened, also when the opening call runs a
    // loop of its own and has not returned yet. It therefore has to be set before the menu is
    // opened.
    auto reloadWhileOpen = [&] {
        ++added;
        uploads.addFile(u"new"_s + QString::number(added), u"new.txt"_s, u"text/plain"_s, "x",
                        clock.nowMs() - 10, clock.nowMs() + 5 * day);
        QTimer::singleShot(0, page, [&] {
            // The reload may destroy the menu along with the tile it belongs to. The guarded
            // pointer then reads null and the menu is not closed a second time.
            QPointer<QWidget> open = QApplication::activePopupWidget();
            EXPECT_TRUE(qobject_cast<QMenu*>(open.data())) << "a menu is open";
            reload(page);
            if (open) {
                open->close();
            }
        });
    };
    const char* openers[] = {"the tile's context menu", "the tile's more button"};
    for (const char* opener : openers) {
        SCOPED_TRACE(opener);
        // Guarded as well, because the test's proof of the reload is that this very tile is
        // destroyed and the pointer turns null.
        QPointer<QWidget> tile = page->filesView()->itemFor(u"f1"_s);
        ASSERT_TRUE(tile);
        reloadWhileOpen();
        if (opener == openers[0]) {
            const QPoint at(20, 20);
            // A context menu event carries the position twice, within the tile and on the screen;
            // a menu is placed by the latter.
            QContextMenuEvent event(QContextMenuEvent::Mouse, at, tile->mapToGlobal(at));
            QApplication::sendEvent(tile, &event);
        } else {
            // The more button is hidden until the pointer is over the tile, so the enter event has
            // to come before the click.
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(tile, &enter);
            auto* more = tile->findChild<QAbstractButton*>(u"upload-more"_s);
            ASSERT_TRUE(more && more->isVisible());
            more->click();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tile; }, 30'000)) << "the reload replaced the tile";
        // Runs the deletions still waiting. A menu or tile left over from the old listing would be
        // destroyed here, and an access to it afterwards would show up.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(QApplication::activePopupWidget());
        EXPECT_EQ(page->contentState(), u"files"_s);
        EXPECT_TRUE(page->filesView()->itemFor(u"f1"_s));
        EXPECT_TRUE(page->filesView()->itemFor(u"new"_s + QString::number(added)));
        // One file is added per round: 4 files after the first menu, 5 after the second.
        EXPECT_EQ(page->countLabel()->text(), u"%1 files"_s.arg(3 + added));
    }

    // The sort menu while the panel is rebuilt for another language.
    QPointer<UploadSpaceSettings> old = page;
    // Same arrangement as for the reload, but now the language change rebuilds the panel. The page
    // that owns the sort button can vanish while its own click handler is still running.
    QTimer::singleShot(0, page, [&] {
        QPointer<QWidget> open = QApplication::activePopupWidget();
        EXPECT_TRUE(qobject_cast<QMenu*>(open.data())) << "a menu is open";
        state.setLanguage(AppLanguage::zh);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (open) {
            open->close();
        }
    });
    page->findChild<QAbstractButton*>(u"upload-sort"_s)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !old; }, 30'000)) << "the rebuilt panel replaced the page";
    EXPECT_FALSE(QApplication::activePopupWidget());
    // The old pointer refers to a destroyed page, so the new one is fetched before anything else
    // is checked.
    page = find<UploadSpaceSettings>(u"upload-page"_s);
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->contentState() == u"files"_s; }, 30'000));
    EXPECT_TRUE(page->filesView()->itemFor(u"f1"_s));
}

TEST_F(UploadsPageTest, HoverEndsOnTheLastEnteredTile) {
    addFiles(2, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    QWidget* a = page->filesView()->itemFor(u"f1"_s);
    QWidget* b = page->filesView()->itemFor(u"f2"_s);
    ASSERT_TRUE(a && b);
    // The events are made by hand and sent directly, which allows an order that real pointer
    // movement could not be made to repeat.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(a, &enter);
    EXPECT_EQ(page->controller().hoveredToken(), u"f1"_s);
    EXPECT_TRUE(a->findChild<QWidget*>(u"upload-more"_s)->isVisible());
    QApplication::sendEvent(b, &enter); // B's enter before A's leave
    QApplication::sendEvent(a, &leave);
    // The late leave of the first tile must not clear a hover that already belongs to the second.
    // A leave counts only for the tile that is hovered at present, as the last one below shows.
    EXPECT_EQ(page->controller().hoveredToken(), u"f2"_s);
    EXPECT_FALSE(a->findChild<QWidget*>(u"upload-more"_s)->isVisible());
    EXPECT_TRUE(b->findChild<QWidget*>(u"upload-more"_s)->isVisible());
    QApplication::sendEvent(b, &leave);
    EXPECT_EQ(page->controller().hoveredToken(), std::nullopt);
}

TEST_F(UploadsPageTest, ExpiryCaption) {
    uploads.addFile(u"soon"_s, u"soon.txt"_s, u"text/plain"_s, "x", clock.nowMs() - 1000,
                    clock.nowMs() + 60'000);
    uploads.addFile(u"later"_s, u"later.txt"_s, u"text/plain"_s, "x", clock.nowMs() - 2000,
                    clock.nowMs() + day * 1.5);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    // Listed newest first, so "soon", uploaded one second ago, is at 0 and "later", uploaded two
    // seconds ago, is at 1.
    const auto& files = page->controller().presentation().flatFiles;
    const auto soon = UploadFileViews::expiryLabel(page->controller(), files[0], false);
    // The result is a pair of the text and a flag, which is true for the file with a minute left
    // and false for the one with a day and a half. The last argument chooses the language, with
    // true giving Chinese.
    EXPECT_EQ(soon, std::make_pair(u"Expires today"_s, true));
    EXPECT_EQ(UploadFileViews::expiryLabel(page->controller(), files[0], true).first, u"今天到期"_s);
    const auto later = UploadFileViews::expiryLabel(page->controller(), files[1], false);
    EXPECT_FALSE(later.second);
    EXPECT_NE(later.first, u"Expires today"_s);
}

// ---- the preview

TEST_F(UploadsPageTest, PreviewCountsTheWholeListAndDimsItsEnds) {
    addFiles(40, clock.nowMs() - 1000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    struct Case {
        int index;
        QString counter;
        bool previous;
        bool next;
    };
    // Index 29 lies on the second page of 24, and still reads 30 of 40: the counter goes by the
    // whole listing. The ends dim one arrow each, which means that stepping does not wrap round.
    const Case cases[] = {{2, u"3 / 40"_s, true, true},
                          {29, u"30 / 40"_s, true, true},
                          {0, u"1 / 40"_s, false, true},
                          {39, u"40 / 40"_s, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter.toStdString());
        controller.setQuickLookToken(controller.presentation().flatFiles[c.index].token);
        ASSERT_TRUE(overlay());
        EXPECT_EQ(overlay()->counter()->text(), c.counter);
        EXPECT_EQ(overlay()->previousButton()->isEnabled(), c.previous);
        EXPECT_EQ(overlay()->nextButton()->isEnabled(), c.next);
    }
    // A dimmed end ignores clicks.
    click(overlay()->nextButton());
    EXPECT_EQ(overlay()->counter()->text(), u"40 / 40"_s);
    click(overlay()->previousButton());
    EXPECT_EQ(overlay()->counter()->text(), u"39 / 40"_s);
    // The file holds a single byte and is shown as 1 KB, so small sizes are rounded up and do not
    // read as 0.
    EXPECT_TRUE(overlay()->infoLabel()->text().startsWith(u"1 KB · "_s));
    // The preview lies over the whole window, the settings panel included.
    EXPECT_EQ(view->previewHost()->geometry(), view->rect());

    // The card keeps clicks; the backdrop closes.
    click(overlay()->card());
    EXPECT_TRUE(controller.quickLookToken());
    // A point 3 by 3 from the corner lies on the backdrop, clear of the card. The events run
    // afterwards let the closing finish.
    QTest::mouseClick(overlay(), Qt::LeftButton, {}, QPoint(3, 3));
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.quickLookToken());
    EXPECT_FALSE(view->previewHost()->isVisible());

    // Copy link reads "Copied" for this file.
    controller.setQuickLookToken(u"f5"_s);
    click(overlay()->copyButton());
    EXPECT_EQ(overlay()->copyButton()->text(), u"Copied"_s);
    clock.advance(1500);
    EXPECT_EQ(overlay()->copyButton()->text(), u"Copy link"_s);

    // Filtering the open file away hides the preview and leaves its token; it comes back with the file.
    page->controller().setSearch(u"f6"_s);
    // Of f1 to f40 the query matches f6 alone, so the open file is not listed any more. Only the
    // display goes; the token is kept and serves to bring the preview back.
    EXPECT_FALSE(view->previewHost()->isVisible());
    EXPECT_EQ(controller.quickLookToken(), u"f5"_s);
    page->controller().setSearch(QString());
    EXPECT_TRUE(view->previewHost()->isVisible());
    // Deleting it hides it too.
    QSignalSpy finished(&controller, &UploadSpaceController::workFinished);
    // Index 4 is f5, the file in the preview.
    controller.deleteUpload(controller.presentation().flatFiles[4]);
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30'000));
    EXPECT_FALSE(view->previewHost()->isVisible());
    // Closing the panel closes the preview and lets go of the controller.
    controller.setQuickLookToken(u"f7"_s);
    EXPECT_TRUE(view->previewHost()->isVisible());
    panel.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->previewHost()->isVisible());
    // The presenter is shared and outlives the page, so it must not keep pointing at a controller
    // that goes away with the panel.
    EXPECT_EQ(UploadQuickLookPresenter::shared().controller(), nullptr);
}

QByteArray pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST_F(UploadsPageTest, ImageZoomStartsAfreshForEveryFile) {
    uploads.addFile(u"img1"_s, u"one.png"_s, u"image/png"_s, pngOf(800, 600), clock.nowMs() - 1000);
    uploads.addFile(u"img2"_s, u"two.png"_s, u"image/png"_s, pngOf(1, 1), clock.nowMs() - 2000);
    uploads.addFile(u"bad"_s, u"broken.png"_s, u"image/png"_s, "not a picture", clock.nowMs() - 3000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    controller.setQuickLookToken(u"img1"_s);
    ASSERT_TRUE(overlay());
    // Searches again at each use, because stepping to another file replaces the image widget. Only
    // the comparison below keeps an older pointer.
    auto image = [&] {
        return overlay()->previewArea()->findChild<UploadPreviewImage*>();
    };
    ASSERT_TRUE(image());
    ASSERT_TRUE(QTest::qWaitFor([&] { return image()->hasImage(); }, 30'000));
    UploadPreviewImage* first = image();

    // The wheel zooms about the pointer; a notch is 8 points.
    const QPointF centre = QRectF(first->rect()).center();
    // An angle of 120 is one notch of an ordinary mouse wheel in Qt. It counts as 8 points, and
    // the zoom grows by exp(0.064), about 1.066.
    QWheelEvent notch(centre, first->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(first, &notch);
    EXPECT_NEAR(first->zoomState().scale, std::exp(0.064), 1e-9);
    // A horizontal scroll passes.
    QWheelEvent sideways(centre, first->mapToGlobal(centre), QPoint(), QPoint(120, 10), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(first, &sideways);
    // With 120 across and 10 down the movement is mainly horizontal. It is left unaccepted, so a
    // parent may still use it, and the scale stays as it was, which the next check relies on.
    EXPECT_FALSE(sideways.isAccepted());
    click(first->zoomInButton());
    // The button multiplies by 1.25 on top of the wheel's step: 1.0661 * 1.25 is about 1.333,
    // shown as 133%.
    EXPECT_EQ(first->percentLabel()->text(), PreviewZoom::percentText(std::exp(0.064) * 1.25));
    // A drag of 3 points is no pan, one of 40 is.
    QTest::mousePress(first, Qt::LeftButton, {}, centre.toPoint());
    // A press with a slight movement must remain a click, so 3 points leave the picture in place.
    // The picture is above 100 % here, without which no pan would happen at all.
    QTest::mouseMove(first, centre.toPoint() + QPoint(3, 0));
    EXPECT_EQ(first->zoomState().offset, QPointF(0, 0));
    QTest::mouseMove(first, centre.toPoint() + QPoint(40, 0));
    QTest::mouseRelease(first, Qt::LeftButton, {}, centre.toPoint() + QPoint(40, 0));
    EXPECT_GT(first->zoomState().offset.x(), 0);

    // Stepping away and back shows the first image at 100 % again.
    key(Qt::Key_Right);
    EXPECT_EQ(overlay()->counter()->text(), u"2 / 3"_s);
    // A different widget is the sign that the step took place. The state of the zoom lives in the
    // widget, so the first picture starts at 100 % when it is shown again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return image() && image() != first; }, 30'000));
    key(Qt::Key_Left);
    ASSERT_TRUE(image());
    EXPECT_DOUBLE_EQ(image()->zoomState().scale, 1.0);
    EXPECT_EQ(image()->percentLabel()->text(), u"100%"_s);
    EXPECT_TRUE(image()->wholeButton()->isEnabled());

    // A double click returns to 100 %.
    image()->zoomBy(3, {});
    QTest::mouseDClick(image(), Qt::LeftButton, {}, image()->rect().center());
    EXPECT_DOUBLE_EQ(image()->zoomState().scale, 1.0);

    // A broken picture leaves the progress dots; nothing crashes, the wheel passes.
    controller.setQuickLookToken(u"bad"_s);
    ASSERT_TRUE(image());
    UploadThumbnailCache& cache = UploadThumbnailCache::shared();
    // An image that is missing could also just be late. Once the cache has nothing left to do, its
    // absence is final.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cache.isIdle(); }, 30'000));
    EXPECT_FALSE(image()->hasImage());
}

TEST_F(UploadsPageTest, VideosFallBackToATemporaryCopy) {
    // A static setting, shared by all video views, and lowered so that the failures are noticed
    // sooner. The end of the test puts it back to 100 for those that follow.
    UploadVideoView::checkIntervalMs = 50;
    const QString missing = backend.url(u"missing.mp4"_s).toString();
    backend.on("GET", u"missing.mp4",
               [](const StandInBackend::Request&) { return StandInBackend::Reply::status(404); });
    // Listed with an explicit link that answers 404, so both the stream and the download meant to
    // replace it fail.
    uploads.addFile(u"v404"_s, u"gone.mp4"_s, u"video/mp4"_s, QByteArray(), clock.nowMs() - 1000, 0, missing);
    // Not a video at all: the stream fails, the link downloads, the copy is played (and fails as it may).
    uploads.addFile(u"vbad"_s, u"noise.mp4"_s, u"video/mp4"_s, QByteArray(4096, 'z'), clock.nowMs() - 2000);
    const QString made = home.file(u"clip.mp4"_s);
    ASSERT_TRUE(writeTestVideo(made, 64, 48, 30));
    QFile clip(made);
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    // A small clip written just before, so that one of the three files really plays.
    uploads.addFile(u"vok"_s, u"clip.mp4"_s, u"video/mp4"_s, clip.readAll(), clock.nowMs() - 3000);
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    UploadSpaceController& controller = page->controller();
    // Gives null when there is no preview or when it shows something other than a video, so it can
    // be used inside a wait while the preview is changing.
    auto video = [&]() -> UploadVideoView* {
        return overlay() ? overlay()->previewArea()->findChild<UploadVideoView*>() : nullptr;
    };

    controller.setQuickLookToken(u"v404"_s);
    ASSERT_TRUE(video());
    {
        // The spy is attached to the view of this file and dropped with the block, before the next
        // token replaces that view.
        QSignalSpy settled(video(), &UploadVideoView::settled);
        ASSERT_TRUE(settled.wait(30'000));
    }
    EXPECT_TRUE(video()->failed());
    auto* text = video()->findChild<QLabel*>(u"upload-video-failed-text"_s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), u"Can't play this video"_s);

    // A real video streams from its link: no fallback, no copy.
    controller.setQuickLookToken(u"vok"_s);
    ASSERT_TRUE(video());
    {
        QSignalSpy settled(video(), &UploadVideoView::settled);
        ASSERT_TRUE(settled.wait(30'000));
    }
    EXPECT_FALSE(video()->failed());
    EXPECT_TRUE(video()->player());
    EXPECT_FALSE(video()->temporaryCopy());

    controller.setQuickLookToken(u"vbad"_s);
    // Waits for the copy itself and not for the view to settle: the copy is no video either, so
    // playing it may fail as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return video() && video()->temporaryCopy(); }, 30'000));
    // The path is kept as a string because the view that owns it goes away with the preview. The
    // file must exist while the preview is open and be removed when it closes.
    const QString copy = *video()->temporaryCopy();
    EXPECT_TRUE(QFileInfo(copy).fileName().startsWith(u"velmora-preview-"_s));
    EXPECT_TRUE(QFile::exists(copy));
    controller.setQuickLookToken(std::nullopt);
    EXPECT_FALSE(QFile::exists(copy));
    UploadVideoView::checkIntervalMs = 100;
}

TEST_F(UploadsPageTest, ACopyLargerThanTheListedFileIsRefused) {
    UploadVideoView::checkIntervalMs = 50;
    // Listed at 2 KB, the link answers with 3 MB: the download stops, nothing stays behind.
    backend.on("GET", u"endless.mp4", [](const StandInBackend::Request&) {
        // 3 << 20 is 3,145,728 bytes, far beyond the 2048 listed. The refusal goes by the size in
        // the listing, since that is the only size known before the link answers.
        return StandInBackend::Reply::raw(QByteArray(3 << 20, 'z'), 200, "video/mp4");
    });
    uploads.addFile(u"vbig"_s, u"endless.mp4"_s, u"video/mp4"_s, QByteArray(2048, 'z'), clock.nowMs() - 1000,
                    0, backend.url(u"endless.mp4"_s).toString());
    // Counts the temporary copies on disk. The comparison is with the number before the test and
    // not with zero, because the folder is shared and may hold files of other runs.
    const auto copies = [] {
        return QDir(QDir::tempPath()).entryList({u"velmora-preview-*"_s}, QDir::Files).size();
    };
    const auto before = copies();
    UploadSpaceSettings* page = openPage();
    ASSERT_TRUE(page);
    page->controller().setQuickLookToken(u"vbig"_s);
    auto* video = overlay() ? overlay()->previewArea()->findChild<UploadVideoView*>() : nullptr;
    ASSERT_TRUE(video);
    QSignalSpy settled(video, &UploadVideoView::settled);
    ASSERT_TRUE(settled.wait(30'000));
    EXPECT_TRUE(video->failed());
    EXPECT_FALSE(video->temporaryCopy());
    EXPECT_EQ(copies(), before);
    UploadVideoView::checkIntervalMs = 100;
}

} // namespace

namespace {

// Unlike a plain fill, the outline of the ellipse gives the picture a visible shape. The pen grows
// with the width, 20 for 800 and 15 for 600, and is at least 2, so that small pictures show it
// too.
QByteArray colouredPng(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::white, std::max(2, width / 40)));
    painter.drawEllipse(QRect(width / 4, height / 4, width / 2, height / 2));
    // Painting has to be finished before the image is encoded.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The page closed and opened again, in the other interface language and look, as a user switching the
// appearance does: the tiles' pictures settle again with every kind of file among them (a video whose link is
// gone included), and the preview shows its image again, all from what the first opening fetched.
TEST_F(UploadsPageTest, APageOpenedAgainShowsItsPicturesWithoutFetchingThemAgain) {
    const double now = clock.nowMs();
    // Tokens of this test's own: the thumbnails of the process's one cache outlive a test.
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128);
    // Turns a short name into a token such as p1- followed by the suffix. The suffix is fixed for
    // the test, so the same name gives the same token in both openings, which is what lets the
    // second one find the first one's pictures.
    const auto token = [&](const char* name) -> QString {
        return QString::fromLatin1(name) + u'-' + suffix;
    };
    uploads.addFile(token("p1"), u"Beach at dusk.png"_s, u"image/png"_s,
                    colouredPng(800, 500, QColor(230, 120, 60)), now - 60'000, now + 60'000);
    uploads.addFile(token("p2"), u"Whiteboard.png"_s, u"image/png"_s,
                    colouredPng(600, 800, QColor(60, 140, 200)), now - 120'000, now + 3 * day);
    uploads.addFile(token("d1"), u"Quarterly report.pdf"_s, u"application/pdf"_s, QByteArray(250'000, 'p'),
                    now - 3 * 3'600'000.0, now + 6 * day);
    uploads.addFile(token("a1"), u"会议录音.m4a"_s, u"audio/mp4"_s, QByteArray(300'000, 'a'), now - day,
                    now + 2 * day);
    // Has no content and a link that answers 404, so its thumbnail fails to load. The tiles must
    // still settle with this failure among them.
    uploads.addFile(token("v1"), u"demo.mp4"_s, u"video/mp4"_s, QByteArray(), now - 2 * day, now + day,
                    backend.url(u"missing.mp4"_s).toString());
    uploads.addFile(token("z1"), u"archive"_s, u"application/zip"_s, QByteArray(90'000, 'z'), now - 40 * day,
                    now + 4 * day);
    backend.on("GET", u"missing.mp4",
               [](const StandInBackend::Request&) { return StandInBackend::Reply::status(404); });
    // Two openings that differ in language and look at the same time, so the pictures must be kept
    // independently of both.
    const struct {
        const char* language;
        AppearanceService::Choice look;
    } openings[] = {{"en", AppearanceService::Choice::light}, {"zh", AppearanceService::Choice::dark}};
    for (const auto& opening : openings) {
        SCOPED_TRACE(opening.language);
        state.setLanguage(*AppLanguage::init(QString::fromLatin1(opening.language)));
        AppearanceService::shared().setChoice(opening.look);
        UploadSpaceSettings* page = openPage();
        ASSERT_TRUE(page);
        // Idle means that the failed fetch for the video is over as well, not just that the two
        // pictures have arrived.
        ASSERT_TRUE(QTest::qWaitFor([] { return UploadThumbnailCache::shared().isIdle(); }, 30'000));
        EXPECT_TRUE(UploadThumbnailCache::shared().thumbnail(token("p1")));
        EXPECT_TRUE(UploadThumbnailCache::shared().thumbnail(token("p2")));
        // The preview needs the same file as the thumbnail. Opening it in both rounds shows that
        // it does not cause a download of its own either.
        page->controller().setQuickLookToken(token("p1"));
        ASSERT_TRUE(overlay());
        auto* image = overlay()->previewArea()->findChild<UploadPreviewImage*>();
        ASSERT_TRUE(image);
        ASSERT_TRUE(QTest::qWaitFor([&] { return image->hasImage(); }, 30'000));
        page->controller().setQuickLookToken(std::nullopt);
        panel.close();
        QCoreApplication::processEvents();
    }
    // One download in total, for the thumbnail and the preview over two openings. Both pictures
    // are checked, although only the first was previewed.
    EXPECT_EQ(uploads.downloads(token("p1")), 1);
    EXPECT_EQ(uploads.downloads(token("p2")), 1);
    // Language and look are changed for more than this page; the look sits in a shared service
    // that outlives the test, so both go back to the values of the first opening.
    state.setLanguage(*AppLanguage::init(u"en"_s));
    AppearanceService::shared().setChoice(AppearanceService::Choice::light);
}

} // namespace
