#pragma once

#include "base/Snapshot.h"
#include "core/AppState.h"
#include "ui/settings/SettingsPage.h"

#include <QList>
#include <QString>

class QAbstractItemView;
class QWidget;

// The screenshot tool: renders or captures the application's pages, settings sections, caption states and
// onboarding steps to PNG files in a folder, one line on standard output per file written. Four modes:
// offscreen pictures of every page in light and dark ("--snapshot"), offscreen baselines in light
// ("--snapshot-baseline"), the real windows on screen captured from the X server ("--snapshot-live"), and the
// real main window placed off screen ("--snapshot-window"). The caller has made the application object and
// wired the subsystems; everything runs on the main thread, in order, waiting by running the event loop.
namespace Snapshot {

// One picture of the main window: the file name (without ".png") and the page shown.
struct MainPage {
    QString name;
    AppState::Tab tab;
};
// Adding a page to the tool is a line in one of these lists.
const QList<MainPage>& mainPages();
const QList<std::pair<SettingsPage::Section, QString>>& settingsSections(); // with their file-name words

void renderPages(const QString& folder);
void renderBaseline(const QString& folder);
void renderLive(const QString& folder);
void renderMainWindow(const QString& folder);

// Renders `view` offscreen, centred in a width × height frame over the window background, after the view had
// 0.6 s to settle; writes the PNG and prints "snapshot <path>". False (and no line) when nothing was written.
bool renderView(QWidget& view, const QString& path, int width, int height);
// An image of the window as it draws itself (on screen or off), then the rows report of its item views.
void captureWindowImage(const QString& name, QWidget& window, const QString& folder);
// The window as the X server shows it, with an image of its own drawing as fall-back.
void captureWindow(QWidget& window, const QString& name, const QString& folder);
void stopPlayback();
// Every item view (QAbstractItemView and subclasses) below `view`, depth first in child order, without
// looking inside an item view.
QList<QAbstractItemView*> tableViews(QWidget* view);

} // namespace Snapshot
