#pragma once

#include "uploads/UploadGrouping.h"
#include "uploads/VelmoraUpload.h"

#include <QCoro/QCoroFwd>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QColor;

// What the controller asks of the uploads service; tests put a fake in its place.
class UploadSpaceClient {
public:
    virtual ~UploadSpaceClient() = default;
    virtual QCoro::Task<VelmoraUpload::Index> fetchIndex(QString sessionToken) = 0;
    virtual QCoro::Task<void> deleteFile(QString fileToken, QString sessionToken) = 0;
    // Returns the new file's link.
    virtual QCoro::Task<QString> upload(QString path, QString name) = 0;
    // Downloads `url` into the local copy at `destination`, replacing it; false when anything failed or more
    // than `maxBytes` came (the partial file is removed).
    virtual QCoro::Task<bool> download(QUrl url, QString destination, qint64 maxBytes) = 0;

    // The real client (VelmoraUpload and the local copies).
    static UploadSpaceClient& standard();
};

// The state behind the uploads page: the signed-in user's listing, the type filter, search, sort and view
// settings ("uploads.sort", "uploads.sortAsc", "uploads.view"), the grouped presentation paged by 24, the
// selection, the file shown in Quick Look, uploads, deletions, copied links and downloads revealed in the
// file manager. One controller per page, on the main thread; every change is announced by its signal.
//
// Every asynchronous result is stamped with the owner (the session token) and the generation taken when the
// work began, and is dropped when either changed meanwhile; nothing is cancelled on an account change.
class UploadSpaceController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int page READ page NOTIFY pageChanged)
    Q_PROPERTY(QString search READ search NOTIFY searchChanged)
    Q_PROPERTY(bool uploading READ uploading NOTIFY uploadingChanged)
    Q_PROPERTY(bool selecting READ selecting NOTIFY selectionChanged)
    Q_PROPERTY(bool confirmDelete READ confirmDelete WRITE setConfirmDelete NOTIFY confirmDeleteChanged)

public:
    enum class TypeFilter { all, image, file };
    static QString rawValue(TypeFilter filter);
    static std::optional<TypeFilter> typeFilterFromRawValue(const QString& raw);
    static const QList<TypeFilter>& allTypeFilters();

    static constexpr int pageSize = 24;
    // The copied marker after copying the selection's links.
    static inline const QString batchToken = QStringLiteral("__batch__");

    // What the controller works with; each empty member takes the real service.
    struct Services {
        UploadSpaceClient* client = nullptr;
        // Starts thumbnail loads for the files of the current and the next page.
        std::function<void(const QList<VelmoraUpload::File>&)> prefetch;
        // Shows a file in the desktop's file manager.
        std::function<void(const QString& path)> reveal;
    };

    explicit UploadSpaceController(QObject* parent = nullptr);
    UploadSpaceController(Services services, QObject* parent = nullptr);
    ~UploadSpaceController() override;

    // Where the local copy of a file lives (created by nobody until a download needs it):
    // "<caches>/uploads/<sha256 hex of token>/<sanitised name>".
    static QString localFileURL(const VelmoraUpload::File& file);

    // ---- state
    qint64 referenceNow() const { return m_referenceNow; }
    const UploadGrouping::Calendar& calendar() const { return m_calendar; }
    const std::optional<VelmoraUpload::Index>& index() const { return m_index; }
    const std::optional<QString>& owner() const { return m_owner; }
    quint64 generation() const { return m_generation; }
    const std::optional<VelmoraUpload::Failure>& failure() const { return m_failure; }
    const std::optional<QString>& downloadError() const { return m_downloadError; }
    UploadGrouping::SortMode sort() const { return m_sort; }
    bool sortAsc() const { return m_sortAsc; }
    UploadGrouping::ViewMode viewMode() const { return m_viewMode; }
    QString search() const { return m_search; }
    int page() const { return m_page; }
    TypeFilter typeFilter() const { return m_typeFilter; }
    bool uploading() const { return m_uploading; }
    const QSet<QString>& picked() const { return m_picked; }
    bool selecting() const { return m_selecting; }
    const std::optional<QString>& lastAnchorToken() const { return m_lastAnchorToken; }
    const std::optional<QString>& hoveredToken() const { return m_hoveredToken; }
    const std::optional<QString>& quickLookToken() const { return m_quickLookToken; }
    const std::optional<QString>& copiedToken() const { return m_copiedToken; }
    bool confirmDelete() const { return m_confirmDelete; }
    const QSet<QString>& downloadingTokens() const { return m_downloadingTokens; }
    const UploadGrouping::Presentation& presentation() const { return m_presentation; }
    // The files of the current page, in display order.
    QList<VelmoraUpload::File> pageFiles() const;
    // The number of pages (1 for an empty presentation).
    int pageCount() const;

    // Written by the page.
    void setSelecting(bool selecting);
    void setHoveredToken(const std::optional<QString>& token);
    void setQuickLookToken(const std::optional<QString>& token);
    void setConfirmDelete(bool shown);
    void dismissDownloadError();
    void clearSelection();
    // The page's select-all and its menu's "Select" write the selection directly.
    void setPicked(QSet<QString> picked);
    void setLastAnchor(const std::optional<QString>& token);

    // ---- operations (main thread; the asynchronous ones return at once and publish their results)

    // Reloads the listing for the current owner; awaitable by the page and tests.
    QCoro::Task<void> load();
    // Re-reads the session; on a change of owner drops the listing and everything of the old owner.
    void refreshOwner();
    // Whether the listing belongs to the session signed in now.
    bool isCurrent() const;
    void rebuildPresentation();
    void setTypeFilter(TypeFilter filter);
    void setSearch(const QString& text);
    void chooseSort(UploadGrouping::SortMode mode);
    void setViewMode(UploadGrouping::ViewMode mode);
    // The stored settings changed (also by this controller): sort text, ascending flag, view text.
    void applyStoredSettings(const QString& sort, bool ascending, const QString& view);
    void movePage(int step);
    // A click on a tile or row: Shift extends the selection from the anchor, Ctrl (or selection mode, or a
    // selection) toggles, else Quick Look opens.
    void handleClick(const VelmoraUpload::File& file, Qt::KeyboardModifiers modifiers);
    void toggleQuickLook();
    void stepQuickLook(int step);
    void copyLink(const VelmoraUpload::File& file);
    void copySelectedLinks();
    // Uploads the local files one after another; awaitable by tests.
    QCoro::Task<void> uploadPicked(QStringList paths);
    void deleteUpload(const VelmoraUpload::File& file);
    void deleteSelected();
    // Reveals the local copy in the file manager, downloading it first when it is missing.
    void showInFinder(const VelmoraUpload::File& file);

Q_SIGNALS:
    void indexChanged();
    void ownerChanged();
    void failureChanged();
    void downloadErrorChanged();
    void sortChanged();
    void viewModeChanged();
    void searchChanged();
    void pageChanged();
    void typeFilterChanged();
    void uploadingChanged();
    // picked, selecting or lastAnchorToken.
    void selectionChanged();
    void hoveredTokenChanged();
    void quickLookTokenChanged();
    void copiedTokenChanged();
    void confirmDeleteChanged();
    void downloadingTokensChanged();
    void presentationChanged();
    // A mutation, upload batch or download has ended and published what it had to (tests wait for it).
    void workFinished();

private:
    bool stillCurrent(const std::optional<QString>& token, quint64 generation) const;
    void prefetchVisible();
    void markCopied(const QString& token);
    QCoro::Task<void> runMutation(std::function<QCoro::Task<void>(QString sessionToken)> operation);
    QCoro::Task<void> downloadAndReveal(VelmoraUpload::File file, QString destination);
    void setPage(int page);
    void setDownloadError(const std::optional<QString>& text);
    void setFailure(const std::optional<VelmoraUpload::Failure>& failure);

    Services m_services;
    qint64 m_referenceNow = 0;
    UploadGrouping::Calendar m_calendar;
    std::optional<VelmoraUpload::Index> m_index;
    std::optional<QString> m_owner;
    quint64 m_generation = 0;
    std::optional<VelmoraUpload::Failure> m_failure;
    std::optional<QString> m_downloadError;
    UploadGrouping::SortMode m_sort = UploadGrouping::SortMode::time;
    bool m_sortAsc = false;
    UploadGrouping::ViewMode m_viewMode = UploadGrouping::ViewMode::grid;
    QString m_search;
    int m_page = 0;
    TypeFilter m_typeFilter = TypeFilter::all;
    bool m_uploading = false;
    QSet<QString> m_picked;
    bool m_selecting = false;
    std::optional<QString> m_lastAnchorToken;
    std::optional<QString> m_hoveredToken;
    std::optional<QString> m_quickLookToken;
    std::optional<QString> m_copiedToken;
    bool m_confirmDelete = false;
    QSet<QString> m_downloadingTokens;
    UploadGrouping::Presentation m_presentation;
};

// The colours the uploads views share (the page paints with them; the controller never does).
namespace UploadColors {
QColor uploadCardFill(bool dark);
QColor uploadAccent();
QColor uploadSelectedFill(bool dark);
QColor uploadErrorRed();
QColor uploadRaisedFill(bool dark);
QColor uploadPreviewPanelFill();
} // namespace UploadColors
