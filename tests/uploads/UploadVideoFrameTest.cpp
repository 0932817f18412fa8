#include "uploads/UploadVideoFrame.h"
#include "TestVideo.h"
#include "support/TempHome.h"
#include "uploads/LibavLibrary.h"

#include <gtest/gtest.h>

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
