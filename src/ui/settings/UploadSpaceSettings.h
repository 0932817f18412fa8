#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class CircleButton;
class PageBar;
class PillButton;
class PillFilter;
class QLabel;
class QLineEdit;
class QMessageBox;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;
class SelectionBar;
class SettingsPanelState;
class TextButton;
class UploadFilesView;
class UploadSpaceController;

// Where the uploads page asks for the files to upload; tests put a stand-in in its place.
class UploadFilePicker {
public:
    virtual ~UploadFilePicker() = default;
    // The chosen files in the dialog's order; none when it was cancelled.
    virtual std::optional<QStringList> pickFiles(QWidget* parent) = 0;

    // The desktop's file dialog (several files, no folders, any type).
    static UploadFilePicker& standard();
};

// The uploads page of the settings panel: header (title, search, upload, close), the filter, count, sort and
// view row, the storage banner, the download error row, and the content (loading, sign-in, failure, empty,
// no match, or the files in pages of 24 as a grid or a list), with the selection bar and the delete
// confirmation. It owns a new controller, handed to the preview while the page is on screen.
//
// Keys: an application event filter answers, for the page's window only and only while the panel shows the
// uploads section, Ctrl+A (select every file of the filtered list), Space (preview: from the file grid, or
// while the preview is open) and the arrows (step the open preview); a focused text field keeps them, and
// Space elsewhere presses the focused control. Esc comes from the panel's interceptor: preview, then
// selection, then search, then the panel closes. Main thread only.
class UploadSpaceSettings : public QWidget {
    Q_OBJECT

public:
    // `onClosePanel` adds the close button; `controller` replaces the page's own (tests); null makes one.
    UploadSpaceSettings(AppState& state, SettingsPanelState& panel, std::function<void()> onClosePanel,
                        UploadSpaceController* controller = nullptr, QWidget* parent = nullptr);
    ~UploadSpaceSettings() override;

    UploadSpaceController& controller() const;
    void setFilePicker(UploadFilePicker* picker) { m_picker = picker; }

    bool isSearching() const { return m_searching; }
    void openSearch();
    void closeSearch();
    // The panel's Esc interceptor: true when the page used the key.
    bool interceptEscape();

    // Parts, for tests and the screenshot tool.
    QLabel* countLabel() const { return m_count; }
    QLabel* bannerLabel() const { return m_banner; }
    QLabel* errorLabel() const { return m_errorText; }
    QLineEdit* searchField() const { return m_field; }
    CircleButton* searchButton() const { return m_searchButton; }
    PillButton* uploadButton() const { return m_upload; }
    SelectionBar* selectionBar() const { return m_selectionBar; }
    // Whether the selection bar is on its way in or in place (it slides out before it hides).
    bool selectionBarShown() const { return m_barShown; }
    TextButton* copySelectedButton() const { return m_copySelected; }
    QMessageBox* deleteConfirmation() const;
    UploadFilesView* filesView() const { return m_files; }
    PageBar* pageBar() const { return m_pageBar; }
    // The shown state's name: "loading", "signIn", "failure", "empty", "noMatch" or "files".
    QString contentState() const { return m_state; }
    QWidget* contentWidget() const { return m_content; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool handleKeyDown(QObject* watched, QKeyEvent* event);
    bool previewTakesSpace(const QWidget* focus) const;
    void buildHeader(QVBoxLayout* column, const std::function<void()>& onClosePanel);
    void buildControls(QVBoxLayout* column);
    static QStringList filterTitles();
    // Writes every text of the page in the interface language.
    void applyTexts();
    void refreshHeader();
    void refreshControls();
    void refreshContent();
    void refreshSelection();
    void refreshConfirmation();
    void placeSelectionBar();
    void fadeSearch(bool in);
    void startLoad();
    void pickAndUpload();
    bool listingShown() const;

    AppState& m_appState;
    SettingsPanelState& m_panel;
    std::unique_ptr<UploadSpaceController> m_ownedController;
    QPointer<UploadSpaceController> m_controller;
    UploadFilePicker* m_picker = nullptr;
    bool m_searching = false;
    bool m_textsStale = false; // the language changed while the page was off screen
    QString m_state;

    QLabel* m_title = nullptr;
    CircleButton* m_close = nullptr;
    QLineEdit* m_field = nullptr;
    QWidget* m_fieldBox = nullptr;
    CircleButton* m_searchButton = nullptr;
    PillButton* m_upload = nullptr;
    PillFilter* m_filter = nullptr;
    QLabel* m_count = nullptr;
    TextButton* m_sortButton = nullptr;
    CircleButton* m_gridButton = nullptr;
    CircleButton* m_listButton = nullptr;
    QWidget* m_segments = nullptr;
    QLabel* m_banner = nullptr;
    QWidget* m_errorRow = nullptr;
    QLabel* m_errorText = nullptr;
    TextButton* m_dismiss = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QWidget* m_content = nullptr;
    UploadFilesView* m_files = nullptr;
    QScrollArea* m_scroll = nullptr;
    PageBar* m_pageBar = nullptr;
    SelectionBar* m_selectionBar = nullptr;
    QVariantAnimation* m_barAnimation = nullptr;
    bool m_barShown = false;
    double m_barProgress = 0; // 0 out of view, 1 in place
    QVariantAnimation* m_searchFade = nullptr;
    TextButton* m_copySelected = nullptr;
    QPointer<QMessageBox> m_confirm;
};
