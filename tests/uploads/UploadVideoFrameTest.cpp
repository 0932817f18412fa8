#include "uploads/UploadVideoFrame.h"
#include "TestVideo.h"
#include "support/TempHome.h"
#include "uploads/LibavLibrary.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFile>

#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

// libav is opened on the first grab; when it cannot be, every grab gives no frame, at once, and the reason is
// kept. In a child process of its own: this one has loaded the library already (the fixture writer uses it).
TEST(UploadVideoFrameDeathTest, ALibavThatCannotBeLoadedGivesNoFrame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempHome home;
    const QString path = home.file(u"clip.mp4"_s);
    ASSERT_TRUE(writeTestVideo(path, 64, 48, 3));
    EXPECT_EXIT(
        {
            LibavLibrary::setFormatFileForTesting("libvelmora-absent-avformat.so.59");
            const bool noFrames =
                !UploadVideoFrame::grab(path, 32, 5000) && !UploadVideoFrame::grab(path, 32, 5000);
            const bool said = LibavLibrary::loadError().contains(u"libvelmora-absent-avformat"_s);
            std::exit(noFrames && said && !LibavLibrary::api() ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(UploadVideoFrame::grab(path, 32, 5000)); // the same file, with the library
}

// libswscale stores whole SIMD blocks, so narrow frames, whose rows are no multiple of those, are where a
// scaled frame could spill past its picture; the sanitizer build catches any byte written outside. Every
// width from 2 to 64 over a few heights, odd ones among them, each in full and with every row red.
TEST(UploadVideoFrameTest, SmallAndOddFramesComeOutWhole) {
    TempHome home;
    const QString path = home.file(u"small.mp4"_s);
    for (int width = 2; width <= 64; ++width) {
        const int height = 1 + (width * 7) % 23;
        ASSERT_TRUE(writeTestVideo(path, width, height, 3)) << width << "x" << height;
        const std::optional<QImage> frame = UploadVideoFrame::grab(path, 360, 5000);
        ASSERT_TRUE(frame) << width << "x" << height;
        ASSERT_EQ(frame->size(), QSize(width, height));
        for (int y = 0; y < height; ++y) {
            const QColor left = frame->pixelColor(0, y);
            const QColor right = frame->pixelColor(width - 1, y);
            // Chroma is subsampled, so only the bulk of the colour is certain at the edges of a tiny frame.
            EXPECT_GT(left.red(), left.green() + 60) << width << "x" << height << " row " << y;
            EXPECT_GT(right.red(), right.green() + 60) << width << "x" << height << " row " << y;
        }
    }
    // Scaled down into a narrow picture, and turned.
    ASSERT_TRUE(writeTestVideo(path, 1000, 20, 3, 90));
    const std::optional<QImage> tall = UploadVideoFrame::grab(path, 62, 5000);
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->size(), QSize(1, 62));
}

// What libav says about a damaged video stays out of the standard error stream.
TEST(UploadVideoFrameTest, DamagedVideosLeaveNoTrace) {
    TempHome home;
    const QString path = home.file(u"damaged.mp4"_s);
    ASSERT_TRUE(writeTestVideo(path, 64, 48, 3));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    bytes.replace("moov", "moox");
    file.seek(0);
    file.write(bytes);
    file.close();
    testing::internal::CaptureStderr();
    const std::optional<QImage> frame = UploadVideoFrame::grab(path, 32, 5000);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(frame);
    EXPECT_EQ(said, "");
}
