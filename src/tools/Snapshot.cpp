/*
 * Puts shared application state into a chosen look, tab, settings route or onboarding step, builds
 * the real widgets over it and saves what they paint as PNG files. Offscreen pictures go through
 * renderView, which lends the widget to a temporary frame; windows that are really shown go
 * through captureWindow or captureWindowImage. The widgets read process-wide singletons, so a
 * scene sets that state first, then builds or captures, and waits by running the event loop.
 * renderPages puts the language and the onboarding step back, while the look, the tab and the
 * voice level stay as the last scene left them.
 */
#include "tools/Snapshot.h"

#include "backend/SignIn.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AppearanceService.h"
#include "history/HistoryStore.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalRecord.h"
#include "platform/Defaults.h"
#include "round/SubtitlePanel.h"
#include "round/VoiceLevel.h"
#include "round/VoiceStatusIcon.h"
#include "ui/MainView.h"
#include "ui/dictionary/DictionaryPage.h"
#include "ui/dictionary/WordCard.h"
#include "ui/history/HistoryAudio.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/Palette.h"
#include "ui/onboarding/DeviceLimitSheet.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/settings/AboutSection.h"
#include "ui/settings/PageView.h"
#include "ui/settings/PanelState.h"
#include "ui/window/MainWindow.h"

#include <QAbstractItemView>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace Snapshot {

namespace {

enum class Look { light, dark };

// One state of the caption icon; `word` ends its file name. Both flags false means plain
// listening, and no entry sets both. renderLive tests `processing` first, so an entry with both
// would be shown as processing there.
struct CaptionState {
    QString word;
    bool processing;
    bool translating;
};

// Built once on the first call and shared afterwards. The order is also the order of the icons in
// the strip picture.
const QList<CaptionState>& captionStates() {
    static const QList<CaptionState> states = {
        {u"listening"_s, false, false},
        {u"polishing"_s, true, false},
        {u"translating"_s, false, true},
    };
    return states;
}

// Each word becomes the middle of a file name: the mic step in the dark look gives
// "onboard-mic-dark.png".
const QList<std::pair<Onboarding::Step, QString>>& onboardingSteps() {
    static const QList<std::pair<Onboarding::Step, QString>> steps = {
        {Onboarding::Step::login, u"login"_s},
        {Onboarding::Step::mic, u"mic"_s},
        {Onboarding::Step::accessibility, u"accessibility"_s},
        {Onboarding::Step::shortcut, u"shortcut"_s},
        {Onboarding::Step::trial, u"trial"_s},
    };
    return steps;
}

QString word(Look look) {
    return look == Look::light ? u"light"_s : u"dark"_s;
}

// Changes the shared appearance service, not one widget, so the look holds for all later pictures
// until the next call. Call it before renderView, which reads the background colour when it is
// called.
void apply(Look look) {
    AppearanceService::shared().setChoice(look == Look::light ? AppearanceService::Choice::light
                                                              : AppearanceService::Choice::dark);
}

// Writes UTF-8 bytes, so a path with non-ASCII letters comes out the same under any locale. The
// flush matters when standard output is a pipe: it would otherwise be buffered, and a reader would
// learn of the files only much later.
void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Runs the event loop for `ms`, so layouts, observers, animations and the window system catch up.
void runLoop(int ms) {
    QEventLoop loop;
    // Armed before exec(), which blocks until quit. With 0 ms the loop ends once the events
    // already waiting have been handled. Other slots and timers of the application run in the
    // meantime, so shared state can change across a call.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Both scales of the pictures: what the design's retina screens show.
constexpr double pictureScale = 2.0;

// A plain frame of a fixed size painting the window background, the view centred in it.
class Frame : public QWidget {
public:
    // Borrows the view: adding it to the layout makes it a child of the frame until the destructor
    // hands it back.
    Frame(QWidget& view, int width, int height, QColor fill)
        : m_fill(fill) {
        // Lets show() run the usual polishing, layout and show events without a window appearing
        // on the screen.
        setAttribute(Qt::WA_DontShowOnScreen);
        setFixedSize(width, height);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // A view that can grow fills the frame; one of a fixed size stays centred in it.
        layout->addWidget(&view);
    }
    ~Frame() override {
        // The caller owns the view.
        if (QWidget* view = layout()->itemAt(0) ? layout()->itemAt(0)->widget() : nullptr) {
            // QWidget's destructor deletes its children, and the layout made the view one of them.
            // The views passed in live on the stack or in a unique_ptr, so leaving the view here
            // would delete it twice.
            layout()->removeWidget(view);
            view->hide();
            view->setParent(nullptr);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Fills the whole frame first, so whatever the view leaves uncovered or transparent shows
        // the fill colour in the picture.
        painter.fillRect(rect(), m_fill);
    }

private:
    QColor m_fill;
};

// Shows the view in a frame, lets it settle, then draws it. The frame is a local, so every return
// path gives the view back to its owner.
bool renderFramed(QWidget& view, const QString& path, int width, int height, const QColor& fill) {
    const QSize size(width, height);
    Frame frame(view, width, height, fill);
    frame.show();
    OffscreenRender::settle(frame, size);
    runLoop(600);
    const QImage image = OffscreenRender::render(frame, size, pictureScale);
    // The scenes in this tool don't look at the returned value: a picture that failed shows only
    // as a missing line in the output, and the run goes on with the next one.
    if (image.isNull() || !image.save(path, "PNG")) {
        return false;
    }
    printLine(u"snapshot "_s + path);
    return true;
}

// Made without a parent, so the unique_ptr is the sole owner and renderFramed can borrow the view.
std::unique_ptr<MainView> newMainView() {
    return std::make_unique<MainView>(AppState::shared(), SettingsPanelState::shared(),
                                      &HistoryStore::shared());
}

// The main window as the application builds it: the frame and the main view inside.
std::unique_ptr<MainWindow> newMainWindow() {
    auto window = std::make_unique<MainWindow>();
    // setCentralWidget takes ownership, so the view is deleted together with the window.
    window->setCentralWidget(new MainView(AppState::shared(), SettingsPanelState::shared(),
                                          &HistoryStore::shared(), window.get()));
    return window;
}

// The result always differs from the argument: history gives dictionary, anything else gives
// history. Going there and back therefore makes a real change even when the wanted tab is already
// the current one.
AppState::Tab otherThan(AppState::Tab tab) {
    return tab == AppState::Tab::history ? AppState::Tab::dictionary : AppState::Tab::history;
}

// The three status icons side by side on grey.
std::unique_ptr<QWidget> statusIconStrip() {
    auto strip = std::make_unique<QWidget>();
    // A plain child widget does not paint its palette's background by itself; without this the
    // frame's fill would show instead of the grey.
    strip->setAutoFillBackground(true);
    QPalette palette = strip->palette();
    palette.setColor(QPalette::Window, Qt::gray);
    strip->setPalette(palette);
    auto* row = new QHBoxLayout(strip.get());
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(16);
    for (const CaptionState& state : captionStates()) {
        // The layout belongs to the strip, so adding an icon makes the strip its parent and owner.
        row->addWidget(new VoiceStatusIcon(&VoiceLevel::shared(), false, state.processing, state.translating),
                       0, Qt::AlignCenter);
    }
    return strip;
}

// Takes the name without an extension: folder "out" and name "home" give "out/home.png". Callers
// that already add ".png" build their path themselves.
QString pathOf(const QString& folder, const QString& name) {
    return folder + u'/' + name + u".png"_s;
}

// Must run before a mode's first picture. Saving an image does not create folders, while mkpath
// makes all missing levels and is content when they exist. The history is seeded before any view
// is built over it.
void prepare(const QString& folder, Look look) {
    apply(look);
    QDir().mkpath(folder);
    HistoryStore::shared().seedDemoEntries();
}

// Builds a new view for each picture, so scrolling or selection kept inside an earlier view can't
// leak into this one; only the shared state carries over.
void renderMain(const QString& path) {
    const std::unique_ptr<MainView> view = newMainView();
    renderView(*view, path, 980, 660);
}

// Sample words of the dictionary pictures, newest first; a text starting with "*" was found automatically.
QList<PersonalRecord> sampleWords() {
    static const QStringList texts = {
        u"Velmora"_s,      u"*Kubernetes"_s, u"pull request"_s,
        u"*Claude Code"_s, u"Soniox"_s,      u"会议纪要"_s,
        u"*worktree"_s,    u"Straße"_s,      u"A word that is much too long to fit on one card of the grid"_s,
        u"*README"_s};
    QList<PersonalRecord> records;
    // Ten texts start at 11,000 and go down by 1,000 each, so the first word is the newest and the
    // last gets 2,000. Adding a text shifts the start, and the times stay distinct and above zero.
    qint64 added = 1'000 * (texts.size() + 1);
    for (const QString& text : texts) {
        const bool automatic = text.startsWith(u'*');
        PersonalRecord record;
        record.category = PersonalCategory::Words;
        // Captures `record` and `added` by reference, so all fields of one word carry that word's
        // own time.
        const auto field = [&](const QString& name, const PersonalValue& value) {
            record.fields.insert(name, PersonalField{value, added, u"snapshot"_s});
        };
        field(u"type"_s, PersonalValue::string(u"word"_s));
        // "*Kubernetes" is stored as "Kubernetes" with `auto` true; "Velmora" has no star and is
        // stored whole with `auto` false.
        field(u"text"_s, PersonalValue::string(automatic ? text.mid(1) : text));
        field(u"added"_s, PersonalValue::number(added));
        field(u"auto"_s, PersonalValue::boolean(automatic));
        records.append(record);
        added -= 1'000;
    }
    return records;
}

// Runs the event loop until the store's queued work has come back to the main thread.
void settleStore(DictionaryStore& store) {
    // One round finishes the queued work, then lets this thread handle the results. Handling them
    // may queue more work, so the round is repeated; three rounds cover a chain of three such
    // hops.
    for (int round = 0; round < 3; ++round) {
        store.io().drain();
        runLoop(0);
    }
}

// The dictionary page's states over a store of its own, shown only: no owner, so nothing is written.
void renderDictionaryStates(const QString& folder, Look look) {
    DictionaryStore store;
    settleStore(store);
    SettingsPanelState& panel = SettingsPanelState::shared();
    const auto path = [&](const QString& state) {
        return pathOf(folder, u"dictionary-"_s + state + u'-' + word(look));
    };
    // Comes before the first page, so that page is built while the store is loading. Each group of
    // pictures has its page in a block of its own: the page is gone before the store moves to the
    // next state, and it never outlives the store it refers to.
    store.beginLoading();
    {
        DesktopDictionaryPage page(store, panel);
        renderView(page, path(u"loading"_s), 980, 660);
    }
    // The store holds no words before or after this call. What differs is that an empty list has
    // now been applied, which separates the "empty" picture from the "loading" one.
    store.applySynced({}, true, std::nullopt);
    settleStore(store);
    {
        DesktopDictionaryPage page(store, panel);
        renderView(page, path(u"empty"_s), 980, 660);
    }
    store.applySynced(sampleWords(), true, std::nullopt);
    settleStore(store);
    {
        DesktopDictionaryPage page(store, panel);
        for (const DictionaryStore::Word& shown : store.words()) {
            // Looked up by text because picking needs the store's id. One of the two was found
            // automatically and the other was not, so the grid shows a picked card of each kind.
            if (shown.text == u"Kubernetes"_s || shown.text == u"Soniox"_s) {
                page.togglePick(shown.id);
            }
        }
        renderView(page, path(u"grid"_s), 980, 660);
        // No sample word contains "zzz", so the search leaves nothing. It is the same page as in
        // the grid picture, with its two words picked before.
        page.setSearch(u"zzz"_s);
        renderView(page, path(u"no-match"_s), 980, 660);
    }
    {
        DesktopDictionaryPage page(store, panel);
        page.openSheet();
        renderView(page, path(u"sheet"_s), 980, 660);
        // Without a sheet nothing is typed, and the second picture still shows the page as it is.
        if (MacNewWordSheet* sheet = page.sheet()) {
            sheet->editor()->setPlainText(u"Velmorix\nKestrel"_s);
        }
        renderView(page, path(u"sheet-typed"_s), 980, 660);
    }
}

// The scenes beyond the pages, in one look: the window at its smallest, every section of the settings rail,
// the open-source notices, the dictionary page's states and the sheet of a sign-in refused for too many
// devices.
void renderStates(const QString& folder, Look look) {
    apply(look);
    // The page loop that runs earlier in renderPages ends on another tab, so home has to be chosen
    // again here.
    AppState::shared().setTab(AppState::Tab::home);
    {
        const std::unique_ptr<MainView> view = newMainView();
        // Asks the view for its minimum, so the picture follows when that minimum changes.
        const QSize smallest = view->minimumSize();
        renderView(*view, pathOf(folder, u"home-smallest-"_s + word(look)), smallest.width(),
                   smallest.height());
    }
    // Takes the list from the settings rail itself, so a section added there gets its pictures
    // here. The list in settingsSections() is separate and serves the other modes.
    for (const SettingsPage::Section section : SettingsPage::railSections()) {
        std::unique_ptr<QWidget> page(SettingsPage::makePage(section, SettingsPanelState::shared().context));
        renderView(*page, pathOf(folder, u"section-"_s + SettingsPage::rawValue(section) + u'-' + word(look)),
                   980, 660);
    }
    {
        MacOpenSourceSheet notices(MacOpenSourceSheet::loadEntries());
        // Takes the larger value of each dimension on its own: a hint of 500 × 400 and a size of
        // 640 × 300 would give 640 × 400.
        const QSize size = notices.sizeHint().expandedTo(notices.size());
        renderView(notices, pathOf(folder, u"notices-"_s + word(look)), size.width(), size.height());
    }
    renderDictionaryStates(folder, look);
    {
        // Four devices, d0 to d3, are set against the 3 given here, so the sheet has one too many.
        // Toggling d1 afterwards shows a chosen row among rows that are not.
        Backend::DeviceLimit limit{QUuid::createUuid(), 3, {}};
        for (int i = 0; i < 4; ++i) {
            AccountPairing::Device device;
            device.id = u"d%1"_s.arg(i);
            device.name = u"Device %1"_s.arg(i);
            device.platform = u"linux"_s;
            limit.devices.append(device);
        }
        DeviceLimitSheet sheet(limit, {}, {});
        sheet.toggle(u"d1"_s);
        // The width is fixed; the height is asked for after the toggle, so it fits the sheet as it
        // is drawn.
        renderView(sheet, pathOf(folder, u"device-limit-"_s + word(look)), 460, sheet.sizeHint().height());
    }
}

// Gives one entry per item view, such as "SomeList:[0, 2] OtherList:[]". A view without a
// selection keeps its entry with empty brackets, so the number of entries tells how many views
// were found.
QString rowsReport(QWidget& window) {
    QStringList parts;
    for (QAbstractItemView* view : tableViews(&window)) {
        QList<int> rows;
        // An item view has no selection model until it is given a model.
        if (QItemSelectionModel* selection = view->selectionModel()) {
            for (const QModelIndex& index : selection->selectedRows()) {
                rows.append(index.row());
            }
        }
        // The selection lists rows in no promised order; sorting makes the line the same from run
        // to run.
        std::sort(rows.begin(), rows.end());
        QStringList numbers;
        for (const int row : rows) {
            numbers.append(QString::number(row));
        }
        parts.append(QString::fromLatin1(view->metaObject()->className()) + u":["_s + numbers.join(u", "_s) +
                     u"]"_s);
    }
    return parts.join(u' ');
}

} // namespace

// Shared by the baseline, live and main-window modes. The names end in "light" because all three
// prepare the light look.
const QList<MainPage>& mainPages() {
    static const QList<MainPage> pages = {
        {u"mac-main-home-light"_s, AppState::Tab::home},
        {u"mac-main-history-light"_s, AppState::Tab::history},
        {u"mac-main-dictionary-light"_s, AppState::Tab::dictionary},
    };
    return pages;
}

// The word goes between "mac-settings-" and "-light", so the first entry gives
// "mac-settings-general-light.png". The order is the order of the captures.
const QList<std::pair<SettingsPage::Section, QString>>& settingsSections() {
    using Section = SettingsPage::Section;
    static const QList<std::pair<Section, QString>> sections = {
        {Section::general, u"general"_s},
        {Section::talk, u"talk"_s},
        {Section::personalization, u"personalization"_s},
        {Section::privacy, u"privacy"_s},
        {Section::uploads, u"uploads"_s},
        {Section::about, u"about"_s},
        {Section::account, u"account"_s},
    };
    return sections;
}

// Reads the background at the time of the call, so the wanted look must have been applied already.
bool renderView(QWidget& view, const QString& path, int width, int height) {
    return renderFramed(view, path, width, height, Palette::windowBackground());
}

void stopPlayback() {
    DesktopHistoryAudio::shared().stop();
}

// `view` must not be null. When it is an item view itself, the result holds just that view.
QList<QAbstractItemView*> tableViews(QWidget* view) {
    QList<QAbstractItemView*> found;
    if (auto* items = qobject_cast<QAbstractItemView*>(view)) {
        found.append(items);
        return found;
    }
    for (QObject* child : view->children()) {
        // Dialogs and popups are children too, but windows of their own and no part of this
        // window's picture, so they are passed over.
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow()) {
            found += tableViews(widget);
        }
    }
    return found;
}

void captureWindowImage(const QString& name, QWidget& window, const QString& folder) {
    runLoop(1000);
    const QString path = pathOf(folder, name);
    // Drawn by the window itself: right wherever the window is, off every screen included.
    const QImage image = window.grab().toImage();
    if (image.width() > 0 && image.save(path, "PNG")) {
        // The size is in device pixels: a window 980 wide on a screen with ratio 2 is reported as
        // 1960.
        printLine(u"window "_s + path + u' ' + QString::number(image.width()) + u'x' +
                  QString::number(image.height()));
    } else {
        printLine(u"window-FAILED "_s + name);
    }
    // Printed after a failed image as well, so the selection can be checked without a picture.
    printLine(u"  sidebar-selected rows: "_s + rowsReport(window));
}

// Tries the screen first and the window's own drawing second, both to the same path. The printed
// line names the way that worked.
void captureWindow(QWidget& window, const QString& name, const QString& folder) {
    runLoop(900);
    const QString path = pathOf(folder, name);
    // What the X server shows of the window: its pixels on the screen, as a screen-capture tool takes them.
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    // Only a window that is shown has pixels on the screen; a hidden one goes straight to its own
    // drawing.
    if (screen && window.isVisible()) {
        const QImage shown = screen->grabWindow(window.winId()).toImage();
        // A platform that can't grab windows gives an empty image. That case and a failed save
        // both fall through to the second way below.
        if (shown.width() > 0 && shown.save(path, "PNG")) {
            printLine(u"live "_s + path + u" (QScreen::grabWindow "_s + QString::number(shown.width()) +
                      u'x' + QString::number(shown.height()) + u")"_s);
            return;
        }
    }
    const QImage drawn = window.grab().toImage();
    if (drawn.width() > 0 && drawn.save(path, "PNG")) {
        printLine(u"live "_s + path + u" (QWidget::grab "_s + QString::number(drawn.width()) + u'x' +
                  QString::number(drawn.height()) + u")"_s);
        return;
    }
    // No capture tool runs on Linux: no exit status to report.
    printLine(u"live-FAILED "_s + name + u" rc=-1"_s);
}

void renderPages(const QString& folder) {
    prepare(folder, Look::dark);
    static const QList<std::pair<AppState::Tab, QString>> tabs = {
        {AppState::Tab::home, u"home"_s},
        {AppState::Tab::history, u"history"_s},
        {AppState::Tab::dictionary, u"dictionary"_s},
    };
    // Two looks and three tabs make six files, such as "home-dark.png".
    for (const Look look : {Look::dark, Look::light}) {
        apply(look);
        for (const auto& [tab, tabWord] : tabs) {
            // Set before the view is built, so the view opens on this tab.
            AppState::shared().setTab(tab);
            renderMain(folder + u'/' + tabWord + u'-' + word(look) + u".png"_s);
        }
    }

    // The history detail where its header is tightest: the window's first size and its smallest, in both
    // interface languages.
    AppState& state = AppState::shared();
    const AppLanguage language = state.language();
    // language() gives a value even when the user never chose one, so whether one was stored has
    // to be remembered separately.
    const bool languageStored = Defaults::standard().hasStoredValue(u"language"_s);
    // Two languages, two looks and two sizes make eight pictures.
    for (const AppLanguage shown : {AppLanguage::en, AppLanguage::zh}) {
        state.setLanguage(shown);
        for (const Look look : {Look::light, Look::dark}) {
            apply(look);
            state.setTab(AppState::Tab::history);
            for (const QSize size : {QSize(960, 640), QSize(760, 540)}) {
                const std::unique_ptr<MainView> view = newMainView();
                // The last two texts are filled in by one call, so a marker-like text in the first
                // can't be replaced by the second. The size leads the name, as in
                // "history-760x540-".
                renderView(*view,
                           pathOf(folder, u"history-%1x%2-%3-%4"_s.arg(size.width())
                                              .arg(size.height())
                                              .arg(shown.rawValue(), word(look))),
                           size.width(), size.height());
            }
        }
    }
    state.setLanguage(language);
    // After setLanguage, since restoring may store the value again. Without the removal, a user
    // who never chose a language would be left with a fixed choice.
    if (!languageStored) {
        Defaults::standard().remove(u"language"_s);
    }

    apply(Look::light);
    {
        std::unique_ptr<QWidget> page(
            SettingsPage::makePage(SettingsPage::Section::cmd, SettingsPanelState::shared().context));
        renderView(*page, folder + u"/settings-cmd-light.png"_s, 980, 660);
    }

    // A fixed level keeps the icons alike from run to run.
    VoiceLevel::shared().setLevel(0.7);
    {
        const std::unique_ptr<QWidget> strip = statusIconStrip();
        // Pins the strip to its own size, so the wider frame centres it and does not stretch it.
        strip->setFixedSize(strip->sizeHint());
        renderView(*strip, folder + u"/caption-status.png"_s, 420, 90);
    }

    // The walk-through writes its step as it goes; the user's own step comes back afterwards.
    Defaults& defaults = Defaults::standard();
    // Empty when no step was stored. The end of the walk-through then removes the key and does not
    // write one, so a user who never started looks untouched.
    const std::optional<QString> storedStep = defaults.textValue(u"onboardStep"_s);
    Onboarding& onboarding = Onboarding::shared();
    for (const Look look : {Look::light, Look::dark}) {
        apply(look);
        onboarding.setStep(Onboarding::Step::login);
        // With the splash marked as not shown, the view opens on it. The flag is set again before
        // the steps, or the splash would stand in front of the login picture.
        onboarding.setSplashShown(false);
        {
            OnboardingView view(onboarding);
            renderView(view, folder + u"/onboard-0splash-"_s + word(look) + u".png"_s, OnboardingView::width,
                       OnboardingView::height);
        }
        onboarding.setSplashShown(true);
        for (const auto& [step, stepWord] : onboardingSteps()) {
            onboarding.setStep(step);
            OnboardingView view(onboarding);
            renderView(view, folder + u"/onboard-"_s + stepWord + u'-' + word(look) + u".png"_s,
                       OnboardingView::width, OnboardingView::height);
        }
    }
    if (storedStep) {
        defaults.set(u"onboardStep"_s, *storedStep);
    } else {
        defaults.remove(u"onboardStep"_s);
    }

    for (const Look look : {Look::light, Look::dark}) {
        renderStates(folder, look);
    }
}

// Renders offscreen in the light look only: the main pages, the settings sections and then the
// caption icons.
void renderBaseline(const QString& folder) {
    prepare(folder, Look::light);
    for (const MainPage& page : mainPages()) {
        // Lets events left over from the previous page run out before playback is stopped and the
        // tab changes.
        runLoop(200);
        stopPlayback();
        AppState::shared().setTab(page.tab);
        renderMain(pathOf(folder, page.name));
    }
    stopPlayback();
    SettingsPanelState& panel = SettingsPanelState::shared();
    for (const auto& [section, sectionWord] : settingsSections()) {
        // The route is shared state like the tab, so the new main view opens on this section.
        // Clearing it after the loop brings the main pages back.
        panel.setRoute(section);
        renderMain(pathOf(folder, u"mac-settings-"_s + sectionWord + u"-light"_s));
    }
    panel.setRoute(std::nullopt);

    VoiceLevel::shared().setLevel(0.7);
    for (const CaptionState& state : captionStates()) {
        VoiceStatusIcon icon(&VoiceLevel::shared(), false, state.processing, state.translating);
        icon.setFixedSize(icon.sizeHint());
        renderView(icon, pathOf(folder, u"mac-caption-status-"_s + state.word), 300, 64);
    }
}

// Captures the caption panel over a backdrop first, then one main window that stays alive while
// its tabs and sections change.
void renderLive(const QString& folder) {
    prepare(folder, Look::light);
    SubtitlePanel panel;
    // A plain light backdrop behind the pill, so the picture shows it as on a window.
    QWidget backdrop(nullptr, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint |
                                  Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    backdrop.setAttribute(Qt::WA_ShowWithoutActivating);
    backdrop.setAutoFillBackground(true);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.88f, 0.88f, 0.90f));
    backdrop.setPalette(palette);
    VoiceLevel& voice = VoiceLevel::shared();
    voice.setLevel(0.7);
    for (const CaptionState& state : captionStates()) {
        if (state.processing) {
            panel.showStatus(voice, panel.reduceMotion, true, false);
        } else if (state.translating) {
            panel.showRecording(translationTargetLabel(AppState::shared().translateTarget()));
        } else {
            panel.showRecording();
        }
        // Read after the panel got its content, since that can change its size. A panel of 200 ×
        // 50 gets a backdrop of 320 × 130: 60 more on the left and right, 40 more above and below.
        backdrop.setGeometry(panel.frameGeometry().adjusted(-60, -40, 60, 40));
        backdrop.show();
        backdrop.raise();
        voice.setPresentationActive(true);
        panel.show();
        // Raised after the backdrop, which also stays on top and would otherwise cover the pill.
        panel.raise();
        captureWindow(panel, u"mac-caption-status-"_s + state.word, folder);
        panel.orderOut();
    }
    backdrop.hide();

    const std::unique_ptr<MainWindow> window = newMainWindow();
    window->show();
    window->raise();
    window->activateWindow();
    for (const MainPage& page : mainPages()) {
        // Another page first, so that the selection really changes.
        AppState::shared().setTab(otherThan(page.tab));
        // Lets the window take in the other page first; two tab changes in a row could be seen as
        // no change at all.
        runLoop(300);
        stopPlayback();
        AppState::shared().setTab(page.tab);
        captureWindow(*window, page.name, folder);
    }
    stopPlayback();
    window->hide();
    window->show();
    window->raise();
    window->activateWindow();
    SettingsPanelState& settings = SettingsPanelState::shared();
    for (const auto& [section, sectionWord] : settingsSections()) {
        settings.setRoute(section);
        captureWindow(*window, u"mac-settings-"_s + sectionWord + u"-light"_s, folder);
    }
    settings.setRoute(std::nullopt);
    window->hide();
}

// Uses the same file names for pages and sections as the baseline and live modes, so a shared
// folder would have its pictures overwritten.
void renderMainWindow(const QString& folder) {
    prepare(folder, Look::light);
    const std::unique_ptr<MainWindow> window = newMainWindow();
    // Keeps the keyboard focus with whatever the user is working in.
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    // Moved before show(), so the window is not first placed in view. captureWindowImage suits it
    // because the window draws itself and needs no screen pixels.
    window->move(-20000, -20000);
    window->show();
    for (const MainPage& page : mainPages()) {
        AppState::shared().setTab(otherThan(page.tab));
        runLoop(300);
        stopPlayback();
        AppState::shared().setTab(page.tab);
        captureWindowImage(page.name, *window, folder);
    }
    stopPlayback();
    window->hide();
    window->show();
    SettingsPanelState& settings = SettingsPanelState::shared();
    for (const auto& [section, sectionWord] : settingsSections()) {
        settings.setRoute(section);
        captureWindowImage(u"mac-settings-"_s + sectionWord + u"-light"_s, *window, folder);
    }
    settings.setRoute(std::nullopt);
    window->hide();
}

} // namespace Snapshot
