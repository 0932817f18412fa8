/*
 * Builds the uploads page of the settings panel and keeps it in step with an
 * `UploadSpaceController`. Clicks, typed text and keys become calls on the controller; its signals
 * come back to the `refresh…` methods, which copy its state into the widgets. `refreshContent`
 * swaps the middle of the page between the file browser and messages for loading, failure,
 * sign-in, empty and no match, and `m_state` remembers which one stands there. The selection bar
 * floats above the layout and is placed by hand. Showing the page starts a load, attaches the file
 * preview and takes over Esc; hiding it closes and detaches the preview.
 */
#include "ui/settings/UploadSpaceSettings.h"

#include "base/NotificationCenter.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "platform/Defaults.h"
#include "ui/kit/FocusRing.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"
#include "ui/settings/PanelState.h"
#include "ui/uploads/FileViews.h"
#include "ui/uploads/QuickLookOverlayHost.h"
#include "uploads/UploadByteFormatter.h"
#include "uploads/UploadSpaceController.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QEasingCurve>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <utility>

using namespace Qt::Literals::StringLiterals;
using Kind = VelmoraUpload::Failure::Kind;

namespace {

// The system file dialog as a picker. `exec` runs an event loop of its own, so the caller has to
// expect that its page may be gone when the call returns; a cancelled dialog gives `nullopt`, not
// an empty list.
class DialogPicker final : public UploadFilePicker {
public:
    std::optional<QStringList> pickFiles(QWidget* parent) override {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setLabelText(QFileDialog::Accept, InterfaceLanguage::localized(u"Upload"_s, u"上传"_s));
        if (dialog.exec() != QDialog::Accepted) {
            return std::nullopt;
        }
        return dialog.selectedFiles();
    }
};

// The capsule behind the search field.
class FieldBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(capsule(rect()), Palette::controlBackground.color());
        // `focusWidget` names the child that last asked for focus, even when it does not have it
        // now, so `hasFocus` is checked as well.
        if (const QWidget* field = focusWidget(); field && field->hasFocus() && isAncestorOf(field)) {
            FocusRing::paint(painter, QRectF(rect()), height() / 2.0);
        }
    }
    // Works only because `buildHeader` installs the box as a filter on its field. The event is
    // just observed and still reaches the field.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            update(); // its ring
        }
        return QWidget::eventFilter(watched, event);
    }
};

// Tells whether typed keys belong to `widget`. A read-only line edit does not count, and null
// gives false, so the result of `QApplication::focusWidget()` can be passed as it is. The larger
// editors are matched by class name, subclasses included.
bool isTextEditor(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        return !line->isReadOnly();
    }
    return widget && (widget->inherits("QTextEdit") || widget->inherits("QPlainTextEdit"));
}

// Whether `widget` lies in the file preview drawn over the window.
bool insidePreview(const QWidget* widget) {
    // Starts with the widget itself and climbs to the top; null ends the walk at once.
    for (; widget; widget = widget->parentWidget()) {
        if (qobject_cast<const QuickLookOverlay*>(widget)) {
            return true;
        }
    }
    return false;
}

QLabel* centredText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(Fonts::system(14));
    // `HexArgb` keeps the colour's alpha, which the plain `name()` would drop. The colour is read
    // once, when the label is made.
    label->setStyleSheet(u"color: %1"_s.arg(Palette::secondaryLabel().name(QColor::HexArgb)));
    return label;
}

// There is no default case, so the compiler can warn when a mode is added without a name here. The
// final return covers a value outside the enum.
QString sortName(UploadGrouping::SortMode mode, bool chinese) {
    switch (mode) {
    case UploadGrouping::SortMode::time:
        return chinese ? u"时间"_s : u"Time"_s;
    case UploadGrouping::SortMode::size:
        return chinese ? u"大小"_s : u"Size"_s;
    case UploadGrouping::SortMode::type:
        return chinese ? u"类型"_s : u"Type"_s;
    }
    return {};
}

} // namespace

UploadFilePicker& UploadFilePicker::standard() {
    // One picker serves every page that asks for the standard one. Pages keep a plain pointer to
    // it and must not delete it.
    static DialogPicker picker;
    return picker;
}

UploadSpaceSettings::UploadSpaceSettings(AppState& state, SettingsPanelState& panel,
                                         std::function<void()> onClosePanel,
                                         UploadSpaceController* controller, QWidget* parent)
    : QWidget(parent)
    , m_appState(state)
    , m_panel(panel)
    , m_picker(&UploadFilePicker::standard()) {
    setObjectName(u"upload-page"_s);
    // A controller passed in stays the caller's; without one the page makes its own and keeps it
    // in `m_ownedController`. The rest of the code uses `m_controller` and need not know which it
    // is.
    if (!controller) {
        m_ownedController = std::make_unique<UploadSpaceController>();
        controller = m_ownedController.get();
    }
    m_controller = controller;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 18, 22, 16);
    column->setSpacing(12);
    // The builders leave most labels empty. `applyTexts`, at the end of the constructor, fills
    // them, and the same method serves a change of language.
    buildHeader(column, onClosePanel);
    buildControls(column);

    m_banner = new QLabel(this);
    m_banner->setObjectName(u"upload-banner"_s);
    m_banner->setFont(Fonts::system(12));
    m_banner->setStyleSheet(u"color: rgb(240, 120, 0)"_s);
    column->addWidget(m_banner);

    m_errorRow = new QWidget(this);
    auto* errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(8);
    m_errorText = new QLabel(m_errorRow);
    m_errorText->setObjectName(u"upload-error"_s);
    m_errorText->setFont(Fonts::system(12));
    m_errorText->setStyleSheet(u"color: %1"_s.arg(UploadColors::uploadErrorRed().name()));
    m_errorText->setWordWrap(true);
    errorLayout->addWidget(m_errorText, 1);
    m_dismiss = new TextButton(QString(), m_errorRow);
    m_dismiss->setObjectName(u"upload-error-dismiss"_s);
    m_dismiss->setFont(Fonts::system(12));
    connect(m_dismiss, &QAbstractButton::clicked, this, [this] { m_controller->dismissDownloadError(); });
    errorLayout->addWidget(m_dismiss);
    column->addWidget(m_errorRow);

    // An empty slot that takes all spare height. `refreshContent` puts one widget at a time into
    // it.
    m_contentLayout = new QVBoxLayout;
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_contentLayout, 1);

    m_copySelected = new TextButton(QString());
    m_copySelected->setObjectName(u"upload-copy-selected"_s);
    m_copySelected->setColor(QColor(Qt::white));
    m_copySelected->setFont(Fonts::system(13, QFont::DemiBold));
    connect(m_copySelected, &QAbstractButton::clicked, this, [this] { m_controller->copySelectedLinks(); });
    // The bar is a child of the page but in no layout, so it can lie over the files.
    // `placeSelectionBar` gives it its position and the opacity effect its fade.
    m_selectionBar = new SelectionBar(0, u"upload-delete-selected"_s, m_copySelected, this);
    m_selectionBar->setGraphicsEffect(new QGraphicsOpacityEffect(m_selectionBar));
    m_selectionBar->hide();
    // The bar rises from the bottom edge and fades in, and leaves the same way.
    m_barAnimation = new QVariantAnimation(this);
    m_barAnimation->setDuration(150);
    m_barAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_barAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_barProgress = value.toDouble();
        placeSelectionBar();
    });
    connect(m_barAnimation, &QVariantAnimation::finished, this, [this] {
        // Asked again at the end of a run: the same animation serves both directions, and a bar
        // that has just arrived must stay.
        if (!m_barShown) {
            m_selectionBar->hide();
        }
    });
    connect(m_selectionBar, &SelectionBar::cancelClicked, this, [this] { m_controller->clearSelection(); });
    // Only raises the controller's flag; the dialog itself is opened by `refreshConfirmation` when
    // the change is signalled.
    connect(m_selectionBar, &SelectionBar::deleteClicked, this,
            [this] { m_controller->setConfirmDelete(true); });

    UploadSpaceController* c = m_controller;
    // These signals can change which content state applies or what the file browser lists, so they
    // refresh the content too. The connections further down touch only the part of the page that
    // shows the value.
    for (auto signal : {&UploadSpaceController::indexChanged, &UploadSpaceController::ownerChanged,
                        &UploadSpaceController::failureChanged, &UploadSpaceController::presentationChanged,
                        &UploadSpaceController::pageChanged, &UploadSpaceController::viewModeChanged}) {
        connect(c, signal, this, [this] {
            refreshControls();
            refreshContent();
        });
    }
    connect(c, &UploadSpaceController::downloadErrorChanged, this, &UploadSpaceSettings::refreshControls);
    connect(c, &UploadSpaceController::sortChanged, this, &UploadSpaceSettings::refreshControls);
    connect(c, &UploadSpaceController::typeFilterChanged, this, &UploadSpaceSettings::refreshControls);
    connect(c, &UploadSpaceController::uploadingChanged, this, &UploadSpaceSettings::refreshHeader);
    connect(c, &UploadSpaceController::searchChanged, this, &UploadSpaceSettings::refreshHeader);
    connect(c, &UploadSpaceController::selectionChanged, this, &UploadSpaceSettings::refreshSelection);
    connect(c, &UploadSpaceController::copiedTokenChanged, this, &UploadSpaceSettings::refreshSelection);
    connect(c, &UploadSpaceController::confirmDeleteChanged, this, &UploadSpaceSettings::refreshConfirmation);
    connect(c, &UploadSpaceController::downloadingTokensChanged, this, [this] {
        // Menus are built when opened; nothing shown depends on it.
    });

    // Other pages (and this one) store sort and view; every page follows.
    connect(&Defaults::standard(), &Defaults::changed, this, [this](const QString& key) {
        // Other settings share this signal, so keys that do not concern the page are dropped.
        if (key != u"uploads.sort"_s && key != u"uploads.sortAsc"_s && key != u"uploads.view"_s) {
            return;
        }
        // All three values are read together, whichever one changed. A value not stored yet falls
        // back to time, descending, grid.
        const Defaults& defaults = Defaults::standard();
        m_controller->applyStoredSettings(defaults.textValue(u"uploads.sort"_s).value_or(u"time"_s),
                                          defaults.boolValue(u"uploads.sortAsc"_s).value_or(false),
                                          defaults.textValue(u"uploads.view"_s).value_or(u"grid"_s));
    });
    connect(&m_appState, &AppState::languageChanged, this, [this] {
        // Comes before the texts, since `applyTexts` makes the content anew from the presentation.
        // It runs for a hidden page too; only the widgets wait.
        m_controller->rebuildPresentation();
        // The settings page keeps this page across a change of language (the panel makes a new one): every
        // text follows. A page off screen catches up when it shows again.
        if (isVisible()) {
            applyTexts();
        } else {
            m_textsStale = true;
        }
    });
    NotificationCenter::instance().observe(Notifications::personalAccountChanged, this,
                                           [this](const QVariantMap&) {
                                               // The controller first learns who the owner is now,
                                               // then loads, so the request is made for the new
                                               // account.
                                               m_controller->refreshOwner();
                                               startLoad();
                                               // Uploading needs a session: the button follows it.
                                               refreshHeader();
                                           });
    // An application-wide filter, so shortcuts work wherever the focus is in the window. It
    // therefore sees the keys of other windows and pages as well, and `handleKeyDown` has to sort
    // those out.
    qApp->installEventFilter(this);

    // Last, because it touches the widgets made above, the selection bar among them. It also makes
    // the first content.
    applyTexts();
}

UploadSpaceSettings::~UploadSpaceSettings() {
    qApp->removeEventFilter(this);
    if (m_controller) {
        // The preview is closed before the presenter lets go of the controller, in the same order
        // as in `hideEvent`.
        m_controller->setQuickLookToken(std::nullopt);
        UploadQuickLookPresenter::shared().detach(m_controller);
    }
    // The dialog is a child of the window, not of this page, so it would outlive the page if it
    // were not deleted here.
    if (m_confirm) {
        delete m_confirm;
    }
}

UploadSpaceController& UploadSpaceSettings::controller() const {
    return *m_controller;
}

QMessageBox* UploadSpaceSettings::deleteConfirmation() const {
    return m_confirm;
}

void UploadSpaceSettings::buildHeader(QVBoxLayout* column, const std::function<void()>& onClosePanel) {
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    m_title = new QLabel(this);
    KitAccessible::setRole(m_title, QAccessible::Heading);
    m_title->setObjectName(u"settings-panel-title"_s);
    m_title->setFont(Fonts::system(22, QFont::Bold));
    header->addWidget(m_title);
    header->addSpacing(8);
    header->addStretch(1);

    m_fieldBox = new FieldBox(this);
    m_fieldBox->setFixedSize(160, 30);
    auto* fieldRow = new QHBoxLayout(m_fieldBox);
    fieldRow->setContentsMargins(10, 0, 10, 0);
    fieldRow->setSpacing(6);
    m_field = new QLineEdit(m_fieldBox);
    m_field->setObjectName(u"page-search-field"_s);
    m_field->setFrame(false);
    m_field->setFont(Fonts::system(13));
    m_field->setStyleSheet(u"background: transparent"_s);
    // Two filters on one field: the box repaints its focus ring, and the page takes Esc.
    m_field->installEventFilter(m_fieldBox);
    m_field->installEventFilter(this);
    fieldRow->addWidget(m_field);
    // `textEdited` reports typing only, not `setText`. When `refreshHeader` writes the search back
    // into the field, no second search starts.
    connect(m_field, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_controller->setSearch(text); });
    m_fieldBox->hide();
    auto* fieldFade = new QGraphicsOpacityEffect(m_fieldBox);
    m_fieldBox->setGraphicsEffect(fieldFade);
    m_searchFade = new QVariantAnimation(this);
    m_searchFade->setDuration(120);
    m_searchFade->setEasingCurve(QEasingCurve::OutCubic);
    // The effect is the receiver, so the connection ends with the effect that the lambda points
    // to.
    connect(m_searchFade, &QVariantAnimation::valueChanged, fieldFade,
            [fieldFade](const QVariant& value) { fieldFade->setOpacity(value.toDouble()); });
    connect(m_searchFade, &QVariantAnimation::finished, this, [this] {
        // The fade runs both ways; the box is hidden only when the search is still closed at its
        // end.
        if (!m_searching) {
            m_fieldBox->hide();
        }
    });
    header->addWidget(m_fieldBox);

    m_searchButton = new CircleButton(u"magnifyingglass"_s, 30, 13, this);
    m_searchButton->setObjectName(u"page-search-button"_s);
    m_searchButton->setFill(&Palette::controlBackground);
    connect(m_searchButton, &QAbstractButton::clicked, this, [this] {
        if (m_searching) {
            closeSearch();
        } else {
            openSearch();
        }
    });
    header->addWidget(m_searchButton);

    m_upload = new PillButton(PillButton::Style::primary, QString(), 30, this);
    m_upload->setObjectName(u"upload-add"_s);
    m_upload->setSymbol(u"plus"_s, 11, 5);
    connect(m_upload, &QAbstractButton::clicked, this, &UploadSpaceSettings::pickAndUpload);
    header->addWidget(m_upload);

    // Without a callback there is no close button, which is why `applyTexts` tests `m_close`
    // first.
    if (onClosePanel) {
        m_close = new CircleButton(u"xmark"_s, 28, 12, this);
        m_close->setObjectName(u"settings-close"_s);
        m_close->setFill(&Palette::textPrimary, 0.08);
        connect(m_close, &QAbstractButton::clicked, this, onClosePanel);
        header->addWidget(m_close);
    }
    column->addLayout(header);
}

void UploadSpaceSettings::buildControls(QVBoxLayout* column) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    using Filter = UploadSpaceController::TypeFilter;
    std::vector<PillFilter::Option> options;
    const Filter values[] = {Filter::all, Filter::image, Filter::file};
    const QStringList titles = filterTitles(); // in the same order
    // The loop runs over the titles and indexes `values` with the same number. The two lists must
    // keep the same length and order, or a pill would carry the wrong filter or the read would go
    // past the array.
    for (qsizetype i = 0; i < titles.size(); ++i) {
        options.push_back({QVariant::fromValue(int(values[i])), titles[i],
                           u"upload-filter-"_s + UploadSpaceController::rawValue(values[i])});
    }
    m_filter = new PillFilter(std::move(options), int(m_controller->typeFilter()), {}, this);
    m_filter->setObjectName(u"upload-filter"_s);
    // The pill carries the enum as an int and it is cast back here; `refreshControls` selects by
    // the same int.
    connect(m_filter, &PillFilter::selectionChanged, this,
            [this](const QVariant& value) { m_controller->setTypeFilter(Filter(value.toInt())); });
    row->addWidget(m_filter);
    row->addSpacing(12);
    row->addStretch(1);

    m_count = new QLabel(this);
    m_count->setObjectName(u"upload-count"_s);
    m_count->setFont(Fonts::system(13));
    m_count->setStyleSheet(u"color: %1"_s.arg(Palette::secondaryLabel().name(QColor::HexArgb)));
    row->addWidget(m_count);

    m_sortButton = new TextButton(QString(), this);
    m_sortButton->setObjectName(u"upload-sort"_s);
    m_sortButton->setFont(Fonts::system(13));
    m_sortButton->setColor(Palette::label());
    connect(m_sortButton, &QAbstractButton::clicked, this, [this] {
        // Not run in a loop of its own: a rebuilt panel deletes this page (and with it the menu) while it is
        // open.
        auto* menu = new QMenu(this);
        // Built on each opening, so its labels follow the current language and sort order, and
        // deleted when it closes.
        menu->setObjectName(u"upload-sort-menu"_s);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const bool chinese = m_appState.language().isChinese();
        for (UploadGrouping::SortMode mode : {UploadGrouping::SortMode::time, UploadGrouping::SortMode::size,
                                              UploadGrouping::SortMode::type}) {
            QString label = sortName(mode, chinese);
            if (mode == m_controller->sort()) {
                // The arrow marks the mode in use: up for ascending, down for descending. The
                // other modes get none.
                label += m_controller->sortAsc() ? u"  ▲"_s : u"  ▼"_s;
            }
            QAction* action = menu->addAction(label);
            connect(action, &QAction::triggered, this, [this, mode] { m_controller->chooseSort(mode); });
        }
        // Opens with its corner at the button's bottom left and returns at once.
        menu->popup(m_sortButton->mapToGlobal(QPoint(0, m_sortButton->height())));
    });
    row->addWidget(m_sortButton);

    m_segments = new QWidget(this);
    auto* segmentRow = new QHBoxLayout(m_segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(2);
    m_gridButton = new CircleButton(u"square.grid.2x2"_s, 26, 13, m_segments);
    m_gridButton->setObjectName(u"upload-view-grid"_s);
    m_listButton = new CircleButton(u"list.bullet"_s, 26, 13, m_segments);
    m_listButton->setObjectName(u"upload-view-list"_s);
    for (CircleButton* button : {m_gridButton, m_listButton}) {
        button->setFill(&Palette::controlBackground, 1.0, true);
        segmentRow->addWidget(button);
    }
    connect(m_gridButton, &QAbstractButton::clicked, this,
            [this] { m_controller->setViewMode(UploadGrouping::ViewMode::grid); });
    connect(m_listButton, &QAbstractButton::clicked, this,
            [this] { m_controller->setViewMode(UploadGrouping::ViewMode::list); });
    row->addWidget(m_segments);
    column->addLayout(row);
}

// Used when the filter is built and again when the language changes, so the order here has to
// match the `values` array in `buildControls`.
QStringList UploadSpaceSettings::filterTitles() {
    return {InterfaceLanguage::localized(u"All"_s, u"所有"_s),
            InterfaceLanguage::localized(u"Images"_s, u"图片"_s),
            InterfaceLanguage::localized(u"Files"_s, u"文件"_s)};
}

void UploadSpaceSettings::applyTexts() {
    // Cleared first, since the whole page is brought up to date here, whether it was called at
    // construction, by a change of language or when the page shows again.
    m_textsStale = false;
    m_title->setText(InterfaceLanguage::localized(u"Uploads"_s, u"上传空间"_s));
    m_title->setAccessibleName(m_title->text());
    // Named as the other pages' search fields are: a placeholder is only a description.
    const QString search = InterfaceLanguage::localized(u"Search"_s, u"搜索"_s);
    m_field->setPlaceholderText(search);
    m_field->setAccessibleName(search);
    if (m_close) {
        m_close->setToolTip(InterfaceLanguage::localized(u"Close"_s, u"关闭"_s));
        m_close->setAccessibleName(m_close->toolTip());
    }
    m_filter->setTitles(filterTitles());
    m_gridButton->setAccessibleName(InterfaceLanguage::localized(u"Grid"_s, u"网格"_s));
    m_listButton->setAccessibleName(InterfaceLanguage::localized(u"List"_s, u"列表"_s));
    m_segments->setAccessibleName(InterfaceLanguage::localized(u"View"_s, u"视图"_s));
    m_banner->setText(InterfaceLanguage::localized(u"Full. Delete some files to upload more."_s,
                                                   u"满了，删掉一些再传。"_s));
    m_dismiss->setText(InterfaceLanguage::localized(u"Dismiss"_s, u"关闭"_s));
    // The new text may be wider or narrower; this makes the layout ask for the size again.
    m_dismiss->updateGeometry();
    m_selectionBar->refreshTexts();
    refreshHeader();
    refreshControls();
    // The content's texts, and the files' captions, are written when it is made: it is made anew.
    m_state.clear();
    // With `m_state` empty no content state matches, so `refreshContent` cannot take its shortcut
    // of keeping the file browser, whose language is fixed when it is made.
    refreshContent();
    refreshSelection();
}

// Both conditions matter: the controller must call its data current and must hold an index. Code
// that reads `*index()` relies on a true answer from here.
bool UploadSpaceSettings::listingShown() const {
    return m_controller->isCurrent() && m_controller->index().has_value();
}

void UploadSpaceSettings::refreshHeader() {
    // `setText` moves the cursor to the end. Skipping it when the texts agree lets the user go on
    // typing in the middle of a word.
    if (m_field->text() != m_controller->search()) {
        m_field->setText(m_controller->search());
    }
    m_searchButton->setSymbol(m_searching ? u"xmark"_s : u"magnifyingglass"_s);
    const QString tip = m_searching ? InterfaceLanguage::localized(u"Close search"_s, u"关闭搜索"_s)
                                    : InterfaceLanguage::localized(u"Search"_s, u"搜索"_s);
    m_searchButton->setToolTip(tip);
    m_searchButton->setAccessibleName(tip);
    const bool uploading = m_controller->uploading();
    m_upload->setText(uploading ? InterfaceLanguage::localized(u"Uploading…"_s, u"上传中…"_s)
                                : InterfaceLanguage::localized(u"Upload"_s, u"上传"_s));
    m_upload->setBusy(uploading);
    // Disabled during an upload, and when no session is stored. The session is read anew at each
    // refresh, so a change of account has to call this method.
    m_upload->setEnabled(!uploading && AuthKeychain::string(u"session"_s).has_value());
    m_upload->updateGeometry();
}

void UploadSpaceSettings::refreshControls() {
    m_filter->setSelection(int(m_controller->typeFilter()));
    const bool shown = listingShown();
    m_count->setVisible(shown);
    if (shown) {
        // Counts the files of the presentation, not those of the index; the page bar uses the same
        // number.
        const qsizetype files = m_controller->presentation().flatFiles.size();
        m_count->setText(
            files == 1
                ? InterfaceLanguage::localized(u"1 file"_s, u"1 个文件"_s)
                : InterfaceLanguage::localized(u"%1 files"_s, u"%1 个文件"_s).arg(QString::number(files)));
        const VelmoraUpload::Index& index = *m_controller->index();
        m_count->setToolTip(InterfaceLanguage::localized(u"Used %1 of %2"_s, u"已用 %1 / %2"_s)
                                .arg(uploadByteFormatter(index.used), uploadByteFormatter(index.limit)));
    }
    // `shown` comes first because it guards the reads of the index. A limit of 0 does not count as
    // full; used 100 of 100 does, and so does 101 of 100.
    const bool full = shown && m_controller->index()->limit > 0 &&
                      m_controller->index()->used >= m_controller->index()->limit;
    m_banner->setVisible(full);
    const bool chinese = m_appState.language().isChinese();
    m_sortButton->setText(sortName(m_controller->sort(), chinese) +
                          (m_controller->sortAsc() ? u" ▴"_s : u" ▾"_s));
    m_sortButton->updateGeometry();
    const bool list = m_controller->viewMode() == UploadGrouping::ViewMode::list;
    // Exactly one of the two is on, whichever view is stored.
    m_gridButton->setOn(!list);
    m_listButton->setOn(list);
    m_errorRow->setVisible(m_controller->downloadError().has_value());
    // An absent error clears the text; the row is hidden in that case anyway.
    m_errorText->setText(m_controller->downloadError().value_or(QString()));
}

void UploadSpaceSettings::refreshContent() {
    QString state;
    const bool shown = listingShown();
    // The listing is asked about before the failure, so a failure signalled while a current
    // listing is there does not replace the files with an error.
    if (shown) {
        // No files in the index at all means nothing was uploaded. Files in the index but no
        // sections in the presentation means that what is there does not match.
        if (m_controller->index()->files.isEmpty()) {
            state = u"empty"_s;
        } else if (m_controller->presentation().sections.isEmpty()) {
            state = u"noMatch"_s;
        } else {
            state = u"files"_s;
        }
    } else if (const auto& failure = m_controller->failure()) {
        state = failure->kind() == Kind::signIn ? u"signIn"_s : u"failure"_s;
    } else {
        state = u"loading"_s;
    }

    // Keeping the same scroll area avoids taking the browser away at each change of index, page or
    // view.
    if (state == u"files"_s && m_state == state && m_files) {
        // Same browser: only the files and the pager change.
        m_files->rebuild();
    } else {
        if (m_content) {
            // The signal may come from a button inside this content, such as the retry button, so
            // it is hidden now and deleted later.
            m_contentLayout->removeWidget(m_content);
            m_content->hide();
            m_content->deleteLater();
        }
        // These point into the content that is about to go. Cleared, they tell `previewTakesSpace`
        // and the page bar code below that there is no browser unless one is made here.
        m_files = nullptr;
        m_scroll = nullptr;
        m_pageBar = nullptr;
        m_content = new QWidget(this);
        m_content->setObjectName(u"upload-content-"_s + state);
        auto* layout = new QVBoxLayout(m_content);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        if (state == u"files"_s) {
            m_scroll = new QScrollArea(m_content);
            m_scroll->setFocusPolicy(Qt::NoFocus); // the controls inside take the focus, not the frame
            m_scroll->setFrameShape(QFrame::NoFrame);
            m_scroll->setWidgetResizable(true);
            useKitScrollBars(m_scroll);
            m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // The page's own background shows through the scroll area.
            m_scroll->setStyleSheet(
                u"QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"_s);
            m_scroll->viewport()->setAutoFillBackground(false);
            m_files = new UploadFilesView(*m_controller, m_appState.language().isChinese());
            m_files->setAutoFillBackground(false);
            // The scroll area takes ownership of the view, so it goes together with `m_content`.
            m_scroll->setWidget(m_files);
            layout->addWidget(m_scroll, 1);
            m_pageBar = new PageBar(m_content);
            connect(m_pageBar, &PageBar::previousClicked, this, [this] { m_controller->movePage(-1); });
            connect(m_pageBar, &PageBar::nextClicked, this, [this] { m_controller->movePage(1); });
            layout->addWidget(m_pageBar);
        } else {
            // With the stretch after the message, this one keeps it vertically centred.
            layout->addStretch(1);
            if (state == u"empty"_s) {
                layout->addWidget(centredText(
                    InterfaceLanguage::localized(u"Nothing uploaded yet"_s, u"还没有上传过文件"_s),
                    m_content));
            } else if (state == u"noMatch"_s) {
                layout->addWidget(centredText(
                    InterfaceLanguage::localized(u"No matching files"_s, u"没有匹配的文件"_s), m_content));
            } else if (state == u"signIn"_s) {
                layout->addWidget(centredText(
                    InterfaceLanguage::localized(u"Sign in to see your uploads"_s, u"登录后才能看上传空间"_s),
                    m_content));
            } else if (state == u"failure"_s) {
                // Safe to read: this state was chosen above because a failure is present.
                const VelmoraUpload::Failure& failure = *m_controller->failure();
                // The service's generic message speaks of an upload; a listing that failed was no upload.
                QString text = failure.kind() == VelmoraUpload::Failure::Kind::server
                                   ? InterfaceLanguage::localized(u"Your uploads could not be loaded"_s,
                                                                  u"上传空间没能加载"_s)
                                   : failure.errorDescription();
                // A failure without a description still needs words: the button then reads
                // "Failed. Try again".
                if (text.isEmpty()) {
                    text = InterfaceLanguage::localized(u"Failed"_s, u"失败"_s);
                }
                auto* retry = new PillButton(
                    PillButton::Style::secondary,
                    InterfaceLanguage::localized(u"%1. Try again"_s, u"%1，重试"_s).arg(text), 30, m_content);
                retry->setObjectName(u"upload-retry"_s);
                connect(retry, &QAbstractButton::clicked, this, &UploadSpaceSettings::startLoad);
                layout->addWidget(retry, 0, Qt::AlignHCenter);
            } else {
                auto* loading = new Spinner(20, m_content);
                loading->setObjectName(u"upload-loading"_s);
                layout->addWidget(loading, 0, Qt::AlignHCenter);
            }
            layout->addStretch(1);
        }
        m_contentLayout->addWidget(m_content, 1);
        // A child added while the page is on screen starts hidden; this shows it without waiting
        // for the layout.
        m_content->show();
    }
    m_state = state;
    if (m_pageBar) {
        const qsizetype count = m_controller->presentation().flatFiles.size();
        // Rounds up to pages of 24 files: 24 files give 47 / 24 = 1 page, 25 give 48 / 24 = 2. No
        // files would give 0, so that case is set to 1.
        m_pageBar->setPage(m_controller->page(), count == 0 ? 1 : int((count + 23) / 24));
    }
    if (m_selectionBar) {
        // New content is the youngest child and would otherwise be drawn over the bar.
        m_selectionBar->raise();
    }
}

void UploadSpaceSettings::refreshSelection() {
    const qsizetype picked = m_controller->picked().size();
    // The count is left alone when the selection empties, so the bar does not read 0 while it
    // fades out.
    if (picked > 0) {
        m_selectionBar->setCount(int(picked));
    }
    // Only a change between none and some starts the animation; picking a third file merely
    // updates the count.
    if ((picked > 0) != m_barShown) {
        m_barShown = picked > 0;
        m_barAnimation->stop();
        // Starts from where the bar is now. If the selection is cleared when the bar is 0.4 of the
        // way in, it turns back from 0.4 without a jump.
        m_barAnimation->setStartValue(m_barProgress);
        m_barAnimation->setEndValue(m_barShown ? 1.0 : 0.0);
        // Shown before the animation starts when coming in; when leaving, the hiding waits for the
        // end of the run.
        if (m_barShown) {
            m_selectionBar->show();
        }
        m_barAnimation->start();
    }
    // The batch token stands for the copy of the whole selection, so copying a single file's link
    // does not change this button.
    m_copySelected->setText(m_controller->copiedToken() == UploadSpaceController::batchToken
                                ? InterfaceLanguage::localized(u"Copied"_s, u"已复制"_s)
                                : InterfaceLanguage::localized(u"Copy link"_s, u"复制链接"_s));
    m_copySelected->updateGeometry();
    // The button's new text can change the bar's width, so the bar is centred again.
    placeSelectionBar();
    m_selectionBar->raise();
}

// Sets position and opacity from `m_barProgress`: 0 is just below the page, 1 is at rest 22 pixels
// above its bottom edge. With a page 600 high and a bar of 44, it rests at 534. At progress 0 the
// offset is 66, which puts the top at 600, out of sight; at 0.5 the offset is 33 and the top is at
// 567.
void UploadSpaceSettings::placeSelectionBar() {
    m_selectionBar->adjustSize();
    const QSize size = m_selectionBar->sizeHint();
    const int resting = height() - 22 - size.height();
    const int offset = int(std::round((1.0 - m_barProgress) * (size.height() + 22)));
    m_selectionBar->setGeometry((width() - size.width()) / 2, resting + offset, size.width(), size.height());
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(m_selectionBar->graphicsEffect())) {
        fade->setOpacity(m_barProgress);
        fade->setEnabled(m_barProgress < 1.0); // at rest the bar draws as itself
    }
}

// Makes the dialog follow the controller's flag. The buttons do not close it by way of this page:
// the dialog finishes, that lowers the flag, and the signal leads back here to drop the pointer.
void UploadSpaceSettings::refreshConfirmation() {
    if (!m_controller->confirmDelete()) {
        // Let go of the dialog at once: until its deferred deletion runs, a new ask would find the old one.
        if (QMessageBox* old = std::exchange(m_confirm, nullptr)) {
            // `hide` does not emit `finished`, so the flag is not lowered a second time from here.
            old->hide();
            old->deleteLater();
        }
        return;
    }
    // A repeated signal must not stack a second dialog on the one that is open.
    if (m_confirm) {
        return;
    }
    const qsizetype picked = m_controller->picked().size();
    const QString title =
        picked == 1 ? InterfaceLanguage::localized(u"Delete 1 file?"_s, u"删除选中的 1 个文件？"_s)
                    : InterfaceLanguage::localized(u"Delete %1 files?"_s, u"删除选中的 %1 个文件？"_s)
                          .arg(QString::number(picked));
    // A child of the window and modal to it, so the whole panel waits for the answer.
    m_confirm = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, window());
    m_confirm->setInformativeText(
        InterfaceLanguage::localized(u"Links stop working right away."_s, u"链接会马上失效。"_s));
    m_confirm->setObjectName(u"upload-delete-confirmation"_s);
    m_confirm->setWindowModality(Qt::WindowModal);
    QPushButton* cancel =
        m_confirm->addButton(InterfaceLanguage::localized(u"Cancel"_s, u"取消"_s), QMessageBox::RejectRole);
    cancel->setObjectName(u"upload-delete-cancel"_s);
    QPushButton* remove = m_confirm->addButton(InterfaceLanguage::localized(u"Delete"_s, u"删除"_s),
                                               QMessageBox::DestructiveRole);
    remove->setObjectName(u"upload-delete-confirm"_s);
    // Return pressed without thinking cancels instead of deleting.
    m_confirm->setDefaultButton(cancel);
    // The dialog can outlast the controller, so the handlers hold a guarded pointer.
    QPointer<UploadSpaceController> controller = m_controller;
    connect(m_confirm, &QMessageBox::buttonClicked, this, [controller, remove](QAbstractButton* button) {
        // `QMessageBox` reports the button before it finishes, so the deletion is asked for while
        // the confirmation flag is still up.
        if (controller && button == remove) {
            controller->deleteSelected();
        }
    });
    // Reached however the dialog ends: by either button, by Esc or by its window being closed.
    connect(m_confirm, &QDialog::finished, this, [controller] {
        if (controller) {
            controller->setConfirmDelete(false);
        }
    });
    // Returns at once, unlike `exec`. The answer arrives through the two connections above.
    m_confirm->open();
}

void UploadSpaceSettings::fadeSearch(bool in) {
    // Stopped first, since a fade in the other direction may still be running. Each run starts
    // from its full end value, not from the current opacity.
    m_searchFade->stop();
    m_searchFade->setStartValue(in ? 0.0 : 1.0);
    m_searchFade->setEndValue(in ? 1.0 : 0.0);
    m_searchFade->start();
}

void UploadSpaceSettings::openSearch() {
    // Called again while the search is open, this only moves the focus back to the field, without
    // another fade.
    const bool was = m_searching;
    m_searching = true;
    m_fieldBox->show();
    if (!was) {
        fadeSearch(true);
    }
    refreshHeader();
    // Focus once the field is on screen.
    QTimer::singleShot(0, m_field, [field = m_field] { field->setFocus(Qt::OtherFocusReason); });
}

void UploadSpaceSettings::closeSearch() {
    // Closing also drops the search text, so the listing goes back to what the filter alone
    // allows.
    m_controller->setSearch(QString());
    const bool was = m_searching;
    // Set before the fade starts, since the handler at its end reads it to decide whether to hide
    // the box.
    m_searching = false;
    // Focus left in the field would make `handleKeyDown` treat the page as being typed in and
    // ignore Space and Ctrl+A.
    if (m_field->hasFocus()) {
        m_field->clearFocus();
    }
    if (was) {
        fadeSearch(false); // hides the field once faded
    } else {
        m_fieldBox->hide();
    }
    // Needed even if `setSearch` has already caused a refresh: at that point `m_searching` was
    // still true and the button still showed the cross.
    refreshHeader();
}

// Undoes one layer per press, from the top down: the preview, then the selection, then the search.
// With a preview open over two picked files, the first Esc closes the preview and the second
// clears the selection. False means there was nothing to undo, and the panel may use the key
// itself.
bool UploadSpaceSettings::interceptEscape() {
    if (!m_controller) {
        return false;
    }
    if (m_controller->quickLookToken()) {
        m_controller->setQuickLookToken(std::nullopt);
        return true;
    }
    // Selection mode counts even when no file is picked yet.
    if (!m_controller->picked().isEmpty() || m_controller->selecting()) {
        m_controller->clearSelection();
        return true;
    }
    if (m_searching) {
        closeSearch();
        return true;
    }
    return false;
}

void UploadSpaceSettings::startLoad() {
    m_controller->load();
}

void UploadSpaceSettings::pickAndUpload() {
    // Asked before the dialog opens, so the user does not choose files that could not be sent
    // while another upload runs.
    if (!m_picker || m_controller->uploading()) {
        return;
    }
    // The dialog runs an event loop in which this page can be deleted. The guard is tested first
    // afterwards, before a member is touched.
    QPointer<UploadSpaceSettings> self(this);
    const std::optional<QStringList> paths = m_picker->pickFiles(window());
    if (!self || !paths || paths->isEmpty()) {
        return;
    }
    m_controller->uploadPicked(*paths);
}

bool UploadSpaceSettings::eventFilter(QObject* watched, QEvent* event) {
    // Has to come before the general key handling, which leaves keys typed in a text field alone.
    if (watched == m_field && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Esc in the focused field closes the search; the panel stays.
        closeSearch();
        return true;
    }
    // Windows that are not widgets receive key events too. The check makes the casts to `QWidget`
    // in `handleKeyDown` valid.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        return handleKeyDown(watched, static_cast<QKeyEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

// Returns true when the key was used, which keeps it from reaching the widget. The filter sees
// keys from the whole application, so the checks come first: the panel must be on this page, the
// page visible, the key from the same window, and nobody typing.
bool UploadSpaceSettings::handleKeyDown(QObject* watched, QKeyEvent* event) {
    if (m_panel.route() != SettingsPage::Section::uploads || !isVisible() || !m_controller) {
        return false;
    }
    // Only keys of this page's window (the preview above it belongs to the same window).
    if (static_cast<QWidget*>(watched)->window() != window()) {
        return false;
    }
    QWidget* focus = QApplication::focusWidget();
    // The focus and the receiver of the key can differ, so both are checked.
    if (isTextEditor(focus) || isTextEditor(static_cast<QWidget*>(watched))) {
        return false;
    }
    // The keypad flag tells where a key sits, not what is held with it. Dropped here, it does not
    // spoil the exact comparisons below.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_A:
        // An exact match, so Ctrl+Shift+A passes on. The new set replaces the earlier selection
        // and covers the tokens of the presentation, so files left out of it are not picked.
        if (modifiers == Qt::ControlModifier) {
            const QStringList& tokens = m_controller->presentation().flatTokens;
            m_controller->setPicked(QSet<QString>(tokens.begin(), tokens.end()));
            return true;
        }
        return false;
    case Qt::Key_Space:
        if (modifiers == Qt::NoModifier && previewTakesSpace(focus)) {
            m_controller->toggleQuickLook();
            return true;
        }
        return false;
    case Qt::Key_Left:
    case Qt::Key_Right:
        // Without an open preview the arrows go on to the focused widget.
        if (m_controller->quickLookToken()) {
            m_controller->stepQuickLook(event->key() == Qt::Key_Left ? -1 : 1);
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool UploadSpaceSettings::previewTakesSpace(const QWidget* focus) const {
    // Space presses the focused control, as everywhere on this desktop. The preview has it from the file
    // grid, where no control is, and while it lies over the window, except on its own buttons.
    const bool onButton = qobject_cast<const QAbstractButton*>(focus);
    // With the preview open, a focused button of the page behind it does not get Space, while a
    // button inside the preview does. No focus at all also leaves the key to the preview.
    if (m_controller->quickLookToken()) {
        return !(onButton && insidePreview(focus));
    }
    // `m_files` is null unless the browser is shown, so Space does nothing here over a message or
    // the spinner.
    return m_files && focus && !onButton && (focus == m_files || m_files->isAncestorOf(focus));
}

void UploadSpaceSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up with a language change that came while the page was hidden.
    if (m_textsStale) {
        applyTexts();
    }
    // The controller can hold a search while the field is closed. Opening the field keeps the user
    // from facing a shortened list with no visible reason.
    if (!m_controller->search().isEmpty() && !m_searching) {
        // Open at once, without the fade.
        m_searching = true;
        // A fade still running would overwrite the full opacity set next.
        m_searchFade->stop();
        static_cast<QGraphicsOpacityEffect*>(m_fieldBox->graphicsEffect())->setOpacity(1.0);
        m_fieldBox->show();
        refreshHeader();
    }
    // Paired with the detach in `hideEvent`, so the preview serves this controller only while its
    // page is shown.
    UploadQuickLookPresenter::shared().attach(m_controller);
    // The panel keeps the callback and may outlive the page; once the page is gone the callback
    // answers false and Esc stays with the panel.
    QPointer<UploadSpaceSettings> self(this);
    m_panel.escapeInterceptor = [self] {
        return self && self->interceptEscape();
    };
    // Asks for the listing each time the page is shown, not only the first time.
    startLoad();
}

void UploadSpaceSettings::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Closed while the presenter is still attached, so the preview does not stay over a page that
    // is gone.
    m_controller->setQuickLookToken(std::nullopt);
    UploadQuickLookPresenter::shared().detach(m_controller);
}

void UploadSpaceSettings::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout moves the bar, so it has to follow the new size from here.
    placeSelectionBar();
}
