/*
 * Turns the session's file listing, the saved settings and the user's clicks into one filtered,
 * sorted and paged presentation. load() replaces m_index, rebuildPresentation() derives
 * m_presentation from it, and paging, Shift ranges and Quick Look steps then work on positions in
 * that presentation. Service calls go through the client in m_services as coroutines; load,
 * deletions and downloads note the owner and generation before they suspend and compare them
 * afterwards. Deletions and upload batches end by calling load() again, so the list shown comes
 * from the server and is not patched locally. Whatever follows a co_await must first check that
 * the controller still exists.
 */
#include "uploads/UploadSpaceController.h"

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/PageRange.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "platform/Defaults.h"
#include "platform/FileReveal.h"
#include "platform/Pasteboard.h"
#include "uploads/UploadLocalCopies.h"
#include "uploads/UploadThumbnailCache.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;
using UploadGrouping::SortMode;
using UploadGrouping::ViewMode;
using VelmoraUpload::Failure;
using VelmoraUpload::File;

namespace {

// Names of the saved settings: the constructor reads them, chooseSort() and setViewMode() write
// them. Renaming one makes saved choices fall back to the defaults.
const QString sortKey = u"uploads.sort"_s;
const QString sortAscKey = u"uploads.sortAsc"_s;
const QString viewKey = u"uploads.view"_s;
const QString plainTextType = u"text/plain;charset=utf-8"_s;
// The pause between the first and the second attempt at one file in uploadPicked().
constexpr qint64 retryDelayMs = 800;
// How long markCopied() leaves its marker up.
constexpr qint64 copiedMarkerMs = 1500;

// Forwards to the free functions. The calls must stay qualified: inside a method, the bare name
// would find the method itself and recurse. Arguments come by value, so they live in the coroutine
// frame while the request is suspended.
class StandardClient final : public UploadSpaceClient {
public:
    QCoro::Task<VelmoraUpload::Index> fetchIndex(QString sessionToken) override {
        co_return co_await VelmoraUpload::fetchIndex(sessionToken);
    }
    QCoro::Task<void> deleteFile(QString fileToken, QString sessionToken) override {
        co_await VelmoraUpload::deleteFile(fileToken, sessionToken);
    }
    QCoro::Task<QString> upload(QString path, QString name) override {
        co_return co_await VelmoraUpload::upload(path, name);
    }
    QCoro::Task<bool> download(QUrl url, QString destination, qint64 maxBytes) override {
        co_return co_await UploadLocalCopies::download(url, destination, maxBytes);
    }
};

// Missing or unknown text falls back to sorting by time.
SortMode storedSort(const std::optional<QString>& text) {
    return UploadGrouping::sortModeFromRawValue(text.value_or(QString())).value_or(SortMode::time);
}

ViewMode storedView(const std::optional<QString>& text) {
    // Only the exact text "list" gives the list; missing, differently cased or unknown text gives
    // the grid.
    return text == u"list"_s ? ViewMode::list : ViewMode::grid;
}

// The zero-based index of the last page, rounding up: 24 files give 47 / 24 - 1 = 0, and 25 give
// 48 / 24 - 1 = 1. Zero files need their own case, as the formula would yield -1.
int lastPage(qsizetype count) {
    return count == 0
               ? 0
               : int((count + UploadSpaceController::pageSize - 1) / UploadSpaceController::pageSize) - 1;
}

} // namespace

// Built on first use and shared by the controllers that were given no client of their own.
UploadSpaceClient& UploadSpaceClient::standard() {
    static StandardClient client;
    return client;
}

// ---- type filter

QString UploadSpaceController::rawValue(TypeFilter filter) {
    switch (filter) {
    case TypeFilter::image:
        return u"image"_s;
    case TypeFilter::file:
        return u"file"_s;
    case TypeFilter::all:
        // Leaves the switch for the final return, so the function has a result on every path.
        break;
    }
    return u"all"_s;
}

std::optional<UploadSpaceController::TypeFilter>
UploadSpaceController::typeFilterFromRawValue(const QString& raw) {
    // Searches through rawValue(), so each text is spelled in one place only. The match is
    // case-sensitive.
    for (TypeFilter filter : allTypeFilters()) {
        if (rawValue(filter) == raw) {
            return filter;
        }
    }
    return std::nullopt;
}

// typeFilterFromRawValue() searches this list, so a new filter must be added here too or its text
// will not be recognised.
const QList<UploadSpaceController::TypeFilter>& UploadSpaceController::allTypeFilters() {
    static const QList<TypeFilter> filters{TypeFilter::all, TypeFilter::image, TypeFilter::file};
    return filters;
}

// ---- construction

UploadSpaceController::UploadSpaceController(QObject* parent)
    : UploadSpaceController(Services{}, parent) {}

// Fills each empty service separately, so a test can replace just one and later code can call them
// without checking. The listing is not fetched here; that takes a call to load().
UploadSpaceController::UploadSpaceController(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services)) {
    if (!m_services.client) {
        m_services.client = &UploadSpaceClient::standard();
    }
    if (!m_services.prefetch) {
        m_services.prefetch = [](const QList<File>& files) {
            UploadThumbnailCache::shared().prefetch(files);
        };
    }
    if (!m_services.reveal) {
        m_services.reveal = [](const QString& path) {
            FileReveal::current().reveal(path);
        };
    }
    // Read once, so each rebuild passes the same moment to makePresentation() however long the
    // page stays open.
    m_referenceNow = Clock::current().nowMs();
    m_owner = VelmoraUpload::sessionToken();
    const Defaults& defaults = Defaults::standard();
    // The members are set directly rather than through chooseSort() or setViewMode(), which would
    // write the values straight back.
    m_sort = storedSort(defaults.textValue(sortKey));
    m_sortAsc = defaults.boolValue(sortAscKey).value_or(false);
    m_viewMode = storedView(defaults.textValue(viewKey));
    // With no listing yet, this only settles the presentation on its empty value and starts no
    // thumbnail loads.
    rebuildPresentation();
}

UploadSpaceController::~UploadSpaceController() = default;

// Gives a file system path without a scheme; showInFinder() uses it as the download's destination.
QString UploadSpaceController::localFileURL(const File& file) {
    return UploadLocalCopies::localCopyPath(file);
}

// ---- state the page writes

QList<File> UploadSpaceController::pageFiles() const {
    // The range's end is exclusive, so its length is end - start and a short last page yields
    // fewer than 24 files.
    const PageRange range = pageRange(m_presentation.flatFiles.size(), m_page, pageSize);
    return m_presentation.flatFiles.mid(range.start, range.end - range.start);
}

// No files give 0 + 1 = 1 page; 49 files give a last index of 72 / 24 - 1 = 2, so 3 pages.
int UploadSpaceController::pageCount() const {
    return lastPage(m_presentation.flatFiles.size()) + 1;
}

// Like the setters below, signals only on a real change. The signal is shared with setPicked() and
// setLastAnchor(), so one user action can emit it more than once.
void UploadSpaceController::setSelecting(bool selecting) {
    if (m_selecting != selecting) {
        m_selecting = selecting;
        Q_EMIT selectionChanged();
    }
}

void UploadSpaceController::setHoveredToken(const std::optional<QString>& token) {
    if (m_hoveredToken != token) {
        m_hoveredToken = token;
        Q_EMIT hoveredTokenChanged();
    }
}

void UploadSpaceController::setQuickLookToken(const std::optional<QString>& token) {
    if (m_quickLookToken != token) {
        m_quickLookToken = token;
        Q_EMIT quickLookTokenChanged();
    }
}

void UploadSpaceController::setConfirmDelete(bool shown) {
    if (m_confirmDelete != shown) {
        m_confirmDelete = shown;
        Q_EMIT confirmDeleteChanged();
    }
}

void UploadSpaceController::dismissDownloadError() {
    setDownloadError(std::nullopt);
}

// Keeps the anchor, so a later Shift-click still extends from it.
void UploadSpaceController::clearSelection() {
    setPicked({});
    setSelecting(false);
}

// Does no range check: callers pass 0 or a value already limited by lastPage(). It loads no
// thumbnails either, which is why movePage() does so itself.
void UploadSpaceController::setPage(int page) {
    if (m_page != page) {
        m_page = page;
        Q_EMIT pageChanged();
    }
}

void UploadSpaceController::setPicked(QSet<QString> picked) {
    if (m_picked != picked) {
        m_picked = std::move(picked);
        Q_EMIT selectionChanged();
    }
}

void UploadSpaceController::setLastAnchor(const std::optional<QString>& token) {
    if (m_lastAnchorToken != token) {
        m_lastAnchorToken = token;
        Q_EMIT selectionChanged();
    }
}

void UploadSpaceController::setDownloadError(const std::optional<QString>& text) {
    if (m_downloadError != text) {
        m_downloadError = text;
        Q_EMIT downloadErrorChanged();
    }
}

void UploadSpaceController::setFailure(const std::optional<Failure>& failure) {
    if (m_failure != failure) {
        m_failure = failure;
        Q_EMIT failureChanged();
    }
}

// ---- ownership

bool UploadSpaceController::isCurrent() const {
    // The first test matters when signed out: two empty optionals compare equal, which would make
    // a page without an owner current.
    return m_owner && m_owner == VelmoraUpload::sessionToken();
}

bool UploadSpaceController::stillCurrent(const std::optional<QString>& token, quint64 generation) const {
    // The generation catches what the token cannot. If the owner changes from one account to
    // another and back, the token matches again, but refreshOwner() has raised the generation
    // twice, so work begun before is still rejected. Reading the live session also catches a
    // change that refreshOwner() has not yet noticed.
    return m_owner == token && VelmoraUpload::sessionToken() == token && m_generation == generation;
}

void UploadSpaceController::refreshOwner() {
    const std::optional<QString> token = VelmoraUpload::sessionToken();
    if (token == m_owner) {
        return;
    }
    // Both stamps change before the first signal, so handlers and suspended work already see the
    // new owner.
    m_owner = token;
    ++m_generation;
    Q_EMIT ownerChanged();
    if (m_index) {
        m_index.reset();
        Q_EMIT indexChanged();
    }
    setFailure(std::nullopt);
    setDownloadError(std::nullopt);
    if (m_copiedToken) {
        m_copiedToken.reset();
        Q_EMIT copiedTokenChanged();
    }
    setPicked({});
    setSelecting(false);
    setLastAnchor(std::nullopt);
    setHoveredToken(std::nullopt);
    setQuickLookToken(std::nullopt);
    // Running downloads are not stopped, and once the owner has changed they no longer remove
    // their own tokens, so the set is emptied here.
    if (!m_downloadingTokens.isEmpty()) {
        m_downloadingTokens.clear();
        Q_EMIT downloadingTokensChanged();
    }
    rebuildPresentation();
}

// ---- presentation

void UploadSpaceController::rebuildPresentation() {
    // Without a listing there is nothing to filter, page or prefetch, so the steps below are
    // skipped.
    if (!m_index) {
        if (m_presentation != UploadGrouping::Presentation::empty()) {
            m_presentation = UploadGrouping::Presentation::empty();
            Q_EMIT presentationChanged();
        }
        return;
    }
    QList<File> kept;
    kept.reserve(m_index->files.size());
    for (const File& file : m_index->files) {
        // Lowercased first, so a type such as "Image/PNG" counts as an image.
        const bool image = file.type.toLower().startsWith(u"image/"_s);
        // The comparison serves both narrow filters: image keeps files where true == true, file
        // keeps those where false == false.
        if (m_typeFilter == TypeFilter::all || (m_typeFilter == TypeFilter::image) == image) {
            kept.append(file);
        }
    }
    UploadGrouping::Presentation rebuilt =
        UploadGrouping::makePresentation(kept, m_search, m_sort, m_sortAsc, m_referenceNow, m_calendar,
                                         AppState::shared().language().isChinese());
    if (rebuilt != m_presentation) {
        m_presentation = std::move(rebuilt);
        Q_EMIT presentationChanged();
    }
    // A filter, search or deletion can leave the page past the end. With 49 files the last index
    // is 2; after one deletion it is 71 / 24 - 1 = 1, and the page moves back to it.
    const int last = lastPage(m_presentation.flatFiles.size());
    if (m_page > last) {
        setPage(last);
    }
    // Runs even when the presentation is unchanged, and after the page was corrected, since it
    // reads m_page.
    prefetchVisible();
}

void UploadSpaceController::prefetchVisible() {
    const qint64 count = m_presentation.flatFiles.size();
    const PageRange current = pageRange(count, m_page, pageSize);
    // Widened before adding, so the sum cannot overflow an int.
    const PageRange next = pageRange(count, qint64(m_page) + 1, pageSize);
    QList<File> files = m_presentation.flatFiles.mid(current.start, current.end - current.start);
    // Takes the next range only if it begins at or after the end of the current one, so no file is
    // requested twice.
    if (!next.isEmpty() && next.start >= current.end) {
        files += m_presentation.flatFiles.mid(next.start, next.end - next.start);
    }
    if (!files.isEmpty()) {
        m_services.prefetch(files);
    }
}

void UploadSpaceController::setTypeFilter(TypeFilter filter) {
    if (filter == m_typeFilter) {
        return;
    }
    m_typeFilter = filter;
    Q_EMIT typeFilterChanged();
    // deleteSelected() acts on the picked tokens, not on what is visible, so picks must not
    // survive behind a different filter.
    setPicked({});
    setPage(0);
    rebuildPresentation();
}

void UploadSpaceController::setSearch(const QString& text) {
    if (text == m_search) {
        return;
    }
    m_search = text;
    Q_EMIT searchChanged();
    // Goes to the first page before the rebuild, so the rebuild prefetches that page's thumbnails
    // and not those of the old position.
    setPage(0);
    rebuildPresentation();
}

void UploadSpaceController::chooseSort(SortMode mode) {
    // Choosing the active mode again flips the direction; choosing another starts descending. From
    // time descending, picking time gives ascending, and picking it once more gives descending.
    const bool ascending = mode == m_sort ? !m_sortAsc : false;
    m_sort = mode;
    m_sortAsc = ascending;
    Q_EMIT sortChanged();
    // Pages that follow the stored values apply them after each write, the first one with the old
    // direction: the second write stores the choice, not what the first one's echo left here.
    Defaults::standard().set(sortKey, UploadGrouping::rawValue(mode));
    Defaults::standard().set(sortAscKey, ascending);
    // An echo arrives through applyStoredSettings(), which overwrites both members, so the choice
    // is put back before the rebuild.
    m_sort = mode;
    m_sortAsc = ascending;
    setPage(0);
    rebuildPresentation();
}

// The view is no input of makePresentation(), so nothing is rebuilt. The member is set before the
// write, so an echo carrying the same view finds no change.
void UploadSpaceController::setViewMode(ViewMode mode) {
    if (mode == m_viewMode) {
        return;
    }
    m_viewMode = mode;
    Q_EMIT viewModeChanged();
    Defaults::standard().set(viewKey, UploadGrouping::rawValue(mode));
}

// Writes nothing to the stored settings, so an echo cannot start a loop. Unlike chooseSort() it
// does not return to the first page, and a view change alone causes no rebuild.
void UploadSpaceController::applyStoredSettings(const QString& sort, bool ascending, const QString& view) {
    const SortMode newSort = storedSort(sort);
    const ViewMode newView = storedView(view);
    const bool sortChangedNow = newSort != m_sort || ascending != m_sortAsc;
    m_sort = newSort;
    m_sortAsc = ascending;
    if (sortChangedNow) {
        Q_EMIT sortChanged();
    }
    if (newView != m_viewMode) {
        m_viewMode = newView;
        Q_EMIT viewModeChanged();
    }
    if (sortChangedNow) {
        rebuildPresentation();
    }
}

void UploadSpaceController::movePage(int step) {
    // Limited at both ends: on page 0 a step of -1 stays at 0, and with three pages a step of 1
    // from index 2 stays at 2.
    setPage(std::min(lastPage(m_presentation.flatFiles.size()), std::max(0, m_page + step)));
    prefetchVisible();
}

// ---- selection and Quick Look

void UploadSpaceController::handleClick(const File& file, Qt::KeyboardModifiers modifiers) {
    const QString& token = file.token;
    if (modifiers & Qt::ShiftModifier) {
        // A range needs a position, so a Shift-click on a file that is not in the presentation is
        // ignored.
        const qsizetype clicked = m_presentation.flatTokens.indexOf(token);
        if (clicked < 0) {
            return;
        }
        QSet<QString> picked = m_picked;
        const qsizetype anchor =
            m_lastAnchorToken ? m_presentation.flatTokens.indexOf(*m_lastAnchorToken) : qsizetype(-1);
        if (anchor >= 0) {
            // Includes both ends and works in either direction: anchor 5 and click 2 add positions
            // 2 to 5. Existing picks stay, so Shift only ever adds.
            for (qsizetype i = std::min(anchor, clicked); i <= std::max(anchor, clicked); ++i) {
                picked.insert(m_presentation.flatTokens[i]);
            }
        } else {
            picked.insert(token);
        }
        setPicked(std::move(picked));
        // An existing anchor is kept, so successive Shift-clicks measure from the same file.
        if (!m_lastAnchorToken) {
            setLastAnchor(token);
        }
        return;
    }
    if ((modifiers & Qt::ControlModifier) || m_selecting || !m_picked.isEmpty()) {
        QSet<QString> picked = m_picked;
        // remove() returns false when the token was not picked, and then it is added; this is the
        // toggle.
        if (!picked.remove(token)) {
            picked.insert(token);
        }
        setPicked(std::move(picked));
        setLastAnchor(token);
        return;
    }
    // Remembered as the start of a later Shift range and as the last choice in toggleQuickLook().
    setLastAnchor(token);
    setQuickLookToken(token);
}

void UploadSpaceController::toggleQuickLook() {
    if (m_quickLookToken) {
        setQuickLookToken(std::nullopt);
        return;
    }
    // A single pick wins; with no picks the hovered file comes before the last clicked one.
    // Several picks leave no target, so nothing opens.
    std::optional<QString> target;
    if (m_picked.size() == 1) {
        target = *m_picked.begin();
    } else if (m_picked.isEmpty()) {
        target = m_hoveredToken ? m_hoveredToken : m_lastAnchorToken;
    }
    // The target may have been filtered out or deleted since it was remembered.
    if (target && m_presentation.indexByToken.contains(*target)) {
        setQuickLookToken(target);
    }
}

void UploadSpaceController::stepQuickLook(int step) {
    if (!m_quickLookToken || !m_presentation.indexByToken.contains(*m_quickLookToken)) {
        return;
    }
    // Steps through the whole presentation, not just the page: position 23 plus 1 opens the first
    // file of the next page while m_page stays. There is no wrap-around at the ends.
    const qsizetype position = m_presentation.indexByToken.value(*m_quickLookToken) + step;
    if (position < 0 || position >= m_presentation.flatFiles.size()) {
        return;
    }
    setQuickLookToken(m_presentation.flatTokens[position]);
}

// ---- links

void UploadSpaceController::copyLink(const File& file) {
    // Passing the members themselves leaves one real test: whether the live session still equals
    // the owner.
    if (!stillCurrent(m_owner, m_generation)) {
        return;
    }
    Pasteboard& pasteboard = Pasteboard::current();
    pasteboard.clearContents();
    Pasteboard::Item item;
    item.representations = {{plainTextType, file.url.toUtf8()}};
    pasteboard.writeItems({item});
    markCopied(file.token);
}

void UploadSpaceController::copySelectedLinks() {
    if (!stillCurrent(m_owner, m_generation)) {
        return;
    }
    QStringList links;
    // Walks the presentation rather than the set, which has no order, so links come out in display
    // order and picks that are not shown are left out.
    for (const File& file : m_presentation.flatFiles) {
        if (m_picked.contains(file.token)) {
            links.append(file.url);
        }
    }
    // Returns before the clipboard is cleared, so its old content survives when there is nothing
    // to copy.
    if (links.isEmpty()) {
        return;
    }
    Pasteboard& pasteboard = Pasteboard::current();
    pasteboard.clearContents();
    Pasteboard::Item item;
    item.representations = {{plainTextType, links.join(u'\n').toUtf8()}};
    pasteboard.writeItems({item});
    markCopied(batchToken);
}

void UploadSpaceController::markCopied(const QString& token) {
    m_copiedToken = token;
    Q_EMIT copiedTokenChanged();
    // The token is compared so that an older timer spares a newer marker: one file copied at 0 ms
    // and another at 1000 ms means the timer at 1500 ms finds the second token and leaves it.
    Clock::current().schedule(copiedMarkerMs, this, [this, token] {
        if (m_copiedToken == token) {
            m_copiedToken.reset();
            Q_EMIT copiedTokenChanged();
        }
    });
}

// ---- asynchronous work

QCoro::Task<void> UploadSpaceController::load() {
    // Must come first, so the request uses the live session and the stamps below belong to it.
    refreshOwner();
    if (!m_owner) {
        setFailure(Failure::signIn());
        co_return;
    }
    const std::optional<QString> token = m_owner;
    const quint64 generation = m_generation;
    QPointer<UploadSpaceController> self(this);
    std::optional<VelmoraUpload::Index> loaded;
    // Errors are kept until after the ownership check, so an earlier account's failure is not
    // shown to the present one.
    std::optional<Failure> failure;
    try {
        loaded = co_await m_services.client->fetchIndex(*token);
    } catch (const Failure& error) {
        failure = error;
    } catch (const std::exception&) {
        failure = Failure::network();
    }
    // The pointer is tested first because stillCurrent() reads members of an object that may be
    // gone. It becomes null when the controller is destroyed.
    if (!self || !stillCurrent(token, generation)) {
        co_return; // a late answer for an earlier owner
    }
    // A failed reload leaves the previous listing in place.
    if (failure) {
        setFailure(failure);
        co_return;
    }
    m_index = std::move(loaded);
    Q_EMIT indexChanged();
    setFailure(std::nullopt);
    QSet<QString> listed;
    listed.reserve(m_index->files.size());
    for (const File& file : m_index->files) {
        listed.insert(file.token);
    }
    // Drops picks for files no longer listed, so a later batch deletion does not ask for them.
    setPicked(m_picked & listed);
    if (m_quickLookToken && !listed.contains(*m_quickLookToken)) {
        setQuickLookToken(std::nullopt);
    }
    rebuildPresentation();
}

QCoro::Task<void> UploadSpaceController::uploadPicked(QStringList paths) {
    // A second call during a batch returns at once; its paths are not queued.
    if (m_uploading || paths.isEmpty()) {
        co_return;
    }
    QPointer<UploadSpaceController> self(this);
    m_uploading = true;
    Q_EMIT uploadingChanged();
    setDownloadError(std::nullopt);
    for (const QString& path : paths) {
        const QString name = QFileInfo(path).fileName();
        std::optional<Failure> failure;
        bool failed = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Cleared for each attempt, so a first failure does not outlive a successful second
            // try.
            failure.reset();
            failed = false;
            try {
                co_await m_services.client->upload(path, name);
            } catch (const Failure& error) {
                failure = error;
                failed = true;
            } catch (const std::exception&) {
                failed = true;
            }
            if (!self) {
                co_return;
            }
            // Only server and network failures get a second attempt. A full space, a missing
            // sign-in or an exception of another kind is final at once.
            const bool retried = failure && (failure->kind() == Failure::Kind::server ||
                                             failure->kind() == Failure::Kind::network);
            if (!failed || attempt > 0 || !retried) {
                break;
            }
            bool waited = true;
            try {
                // Waits here and not in the handlers above, because C++ forbids co_await inside a
                // catch block.
                co_await Clock::current().sleep(retryDelayMs, this);
            } catch (const CancellationError&) {
                waited = false;
            }
            if (!self) {
                co_return;
            }
            if (!waited) {
                failure.reset(); // reported as a failure that is no client failure
                break;
            }
        }
        if (!failed) {
            continue;
        }
        const QString reason = failure ? failure->errorDescription()
                                       : InterfaceLanguage::localized(u"Upload failed"_s, u"上传失败"_s);
        setDownloadError(name + u"："_s + reason);
        // These two would meet the following files as well, so the batch stops; after other
        // failures it goes on with the next file.
        if (failure &&
            (failure->kind() == Failure::Kind::spaceFull || failure->kind() == Failure::Kind::signIn)) {
            break;
        }
    }
    // Reloads once for the whole batch, even after a failure, since earlier files may have
    // arrived. The uploading flag stays set until the new listing has been handled.
    co_await load();
    if (!self) {
        co_return;
    }
    m_uploading = false;
    Q_EMIT uploadingChanged();
    Q_EMIT workFinished();
}

// Takes the operation by value, so it lives in this coroutine's frame until the work ends.
// deleteSelected() depends on that, as its lambda is itself a coroutine that reads its captures
// after suspending.
QCoro::Task<void> UploadSpaceController::runMutation(std::function<QCoro::Task<void>(QString)> operation) {
    const std::optional<QString> token = m_owner;
    const quint64 generation = m_generation;
    if (!token || !stillCurrent(token, generation)) {
        Q_EMIT workFinished(); // nothing to do for an account that is no longer this page's
        co_return;
    }
    QPointer<UploadSpaceController> self(this);
    std::optional<Failure> failure;
    try {
        co_await operation(*token);
    } catch (const Failure& error) {
        failure = error;
    } catch (const std::exception&) {
        failure = Failure::network();
    }
    if (!self) {
        co_return;
    }
    // After an account change neither the failure nor a reload concerns this page, but
    // workFinished is still emitted.
    if (stillCurrent(token, generation)) {
        if (failure) {
            setFailure(failure);
        }
        // Reloads after a failure too, since a batch may have deleted some files before it
        // stopped.
        co_await load();
        if (!self) {
            co_return;
        }
    }
    Q_EMIT workFinished();
}

void UploadSpaceController::deleteUpload(const File& file) {
    // The pick and Quick Look go at once, without waiting for the server; the file itself stays
    // listed until the reload.
    QSet<QString> picked = m_picked;
    picked.remove(file.token);
    setPicked(std::move(picked));
    if (m_quickLookToken == file.token) {
        setQuickLookToken(std::nullopt);
    }
    UploadSpaceClient* client = m_services.client;
    // Captures the client and the token rather than the controller, which may be destroyed while
    // the request runs. The client must therefore outlive the request.
    runMutation(
        [client, fileToken = file.token](QString session) { return client->deleteFile(fileToken, session); });
}

void UploadSpaceController::deleteSelected() {
    if (m_picked.isEmpty()) {
        return;
    }
    // Copied before the selection is cleared just below.
    const QSet<QString> tokens = m_picked;
    setPicked({});
    setSelecting(false);
    if (m_quickLookToken && tokens.contains(*m_quickLookToken)) {
        setQuickLookToken(std::nullopt);
    }
    UploadSpaceClient* client = m_services.client;
    runMutation([client, tokens](QString session) -> QCoro::Task<void> {
        for (const QString& token : tokens) {
            co_await client->deleteFile(token, session); // the first failure ends the batch
        }
    });
}

void UploadSpaceController::showInFinder(const File& file) {
    // A copy already on disk is revealed without any network request.
    if (const std::optional<QString> existing = UploadLocalCopies::existingLocalCopy(file)) {
        m_services.reveal(*existing);
        return;
    }
    const std::optional<QUrl> remote = UploadLocalCopies::remoteURL(file.url);
    // Ignores a repeated request while the file is downloading, and a file whose link may not be
    // fetched.
    if (m_downloadingTokens.contains(file.token) || !remote) {
        return;
    }
    setDownloadError(std::nullopt);
    // Marked before the download starts, so the next request for this file is caught by the check
    // above.
    m_downloadingTokens.insert(file.token);
    Q_EMIT downloadingTokensChanged();
    downloadAndReveal(file, localFileURL(file));
}

QCoro::Task<void> UploadSpaceController::downloadAndReveal(File file, QString destination) {
    const std::optional<QString> token = m_owner;
    const quint64 generation = m_generation;
    QPointer<UploadSpaceController> self(this);
    // Dereferences the URL without a test, relying on showInFinder() having checked the same file;
    // another caller must do that as well.
    const bool fetched = co_await m_services.client->download(
        *UploadLocalCopies::remoteURL(file.url), destination, UploadLocalCopies::downloadLimit(file));
    if (!self) {
        co_return;
    }
    // For a changed owner the file is neither revealed nor reported, and its token is left for
    // refreshOwner() to clear.
    if (stillCurrent(token, generation)) {
        m_downloadingTokens.remove(file.token);
        Q_EMIT downloadingTokensChanged();
        if (fetched) {
            m_services.reveal(destination);
        } else {
            setDownloadError(
                InterfaceLanguage::localized(u"Download failed. Try again"_s, u"下载失败，请重试"_s));
        }
    }
    Q_EMIT workFinished();
}

// ---- colours

namespace UploadColors {

// In light mode this equals uploadRaisedFill(); only in dark mode do the two differ, the raised
// one being lighter.
QColor uploadCardFill(bool dark) {
    return dark ? QColor(31, 36, 46) : QColor(255, 255, 255);
}

QColor uploadAccent() {
    return QColor(10, 132, 255);
}

QColor uploadSelectedFill(bool dark) {
    return dark ? QColor(30, 52, 84) : QColor(220, 235, 255);
}

QColor uploadErrorRed() {
    return QColor(239, 68, 68);
}

QColor uploadRaisedFill(bool dark) {
    return dark ? QColor(46, 52, 64) : QColor(255, 255, 255);
}

// Takes no dark flag: the panel has the same dark grey in both modes.
QColor uploadPreviewPanelFill() {
    return QColor(43, 43, 47);
}

} // namespace UploadColors
