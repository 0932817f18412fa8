/*
 * Keeps a user's dictionary words on the main thread and hands other threads ready-made term
 * lists. Words arrive from a legacy file, a per-owner view file, learning rows or synced records;
 * file and record work runs on a serial queue and comes back through a main-thread apply step.
 * Each load takes a new projection ticket, and a result whose ticket is no longer current is
 * dropped. User edits wait in a queue until personal data is ready, then update the blocklist, go
 * through commit and schedule a sync. Delete, undo and redo register each other as steps.
 */
#include "learning/DictionaryStore.h"

#include "backend/AccountServices.h"
#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/Snapshot.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "core/InterfaceLanguage.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryUndo.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;

namespace {

// Word dates are seconds since 2001-01-01 UTC, while clocks and records count milliseconds since
// 1970. The gap is 11323 days of 86400 s.
constexpr double secondsFrom1970To2001 = 978307200.0;

// One mutex guards the three hooks below. They are function-local statics, so they exist from
// first use whatever the order of static initialisation.
std::mutex& readyLock() {
    static std::mutex lock;
    return lock;
}
std::function<bool()>& readyForChanges() {
    static std::function<bool()> ready;
    return ready;
}

using ChangeRecorder =
    std::function<bool(const QList<DictionaryStore::Word>&, const QList<DictionaryStore::Word>&)>;
ChangeRecorder& changeRecorder() {
    static ChangeRecorder record;
    return record;
}
std::function<void(const QString&)>& wordBatchRecorder() {
    static std::function<void(const QString&)> record;
    return record;
}

// With no hook installed the answer is not ready, so edits are queued rather than applied.
bool isReady() {
    std::function<bool()> ready;
    {
        // The hook is copied under the lock and called after it is released. The mutex is not
        // recursive, so a hook that set a hook itself would otherwise deadlock.
        std::lock_guard lock(readyLock());
        ready = readyForChanges();
    }
    return ready && ready();
}

// For example, 978307201500 ms becomes 1.5 s.
double secondsSince2001FromMs(qint64 msSince1970) {
    return double(msSince1970) / 1000.0 - secondsFrom1970To2001;
}

// A whole file of words, or none when it is missing. A file that cannot be read, is too large or does not
// decode is reported and read as no words; it stays where it is.
QList<DictionaryStore::Word> readWordsFile(const QString& path, const char* what) {
    try {
        const QFileInfo info(path);
        if (!info.exists()) {
            return {};
        }
        // The size is checked before reading, so an oversized file is never loaded into memory.
        if (info.size() > DictionaryStore::maxFileBytes) {
            throw Json::DecodeError("file too large");
        }
        const std::optional<QByteArray> bytes = AtomicFile::read(path);
        return bytes ? DictionaryStore::decodeWords(*bytes) : QList<DictionaryStore::Word>{};
    } catch (const std::exception& error) {
        SupportDiagnostics::Fields fields = SupportDiagnostics::errorFields(error);
        // The report carries the caller's fixed label, such as "view", in place of the path.
        fields.insert(u"file"_s, QString::fromLatin1(what));
        SupportDiagnostics::log(u"dictionary_file_unreadable"_s, fields);
        return {};
    }
}

// Written as the user's words in the clear: 0600 in a 0700 folder, replaced atomically.
void writeView(const QString& owner, const QList<DictionaryStore::Word>& words) {
    // Encoding comes before any file access, so words that cannot be encoded leave the existing
    // view as it was.
    QByteArray bytes;
    try {
        bytes = DictionaryStore::encodeWords(words);
    } catch (const std::exception&) {
        return;
    }
    const QString path = DictionaryStore::viewFile(owner);
    // Every synced projection passes here: a view that already holds this list is not rewritten.
    if (QFileInfo(path).size() == bytes.size() && AtomicFile::read(path) == bytes) {
        return;
    }
    Paths::ensurePrivateFolder(QFileInfo(path).absolutePath());
    AtomicFile::write(path, bytes, 0600);
}

// QUuid::fromString gives the null UUID for text it cannot parse, so a null result counts as valid
// only when the text spells out the all-zero UUID. The length test then admits 32 hex digits with
// 4 hyphens; the braced form has 38 characters.
std::optional<QUuid> parseUuid(const QString& text) {
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != u"00000000-0000-0000-0000-000000000000"_s) {
        return std::nullopt;
    }
    // Only the plain hyphenated form, as the platform parses it: no braces.
    if (text.size() != 36) {
        return std::nullopt;
    }
    return id;
}

} // namespace

// These lead both context lists, so a limit cuts them last.
const QStringList DictionaryStore::builtinTerms = {
    u"Option"_s, u"Claude Code"_s, u"/clear"_s, u"npm"_s, u"README"_s, u"PR"_s, u"merge"_s, u"commit"_s,
};

// These come last in the speech list, so they are the first to go when the user's words fill it.
// The retry list leaves them out.
const QStringList DictionaryStore::builtinNames = {
    u"Velmora"_s,     u"Quillnote"_s,  u"Murmur Flow"_s,  u"Hushwriter"_s, u"Claude"_s,
    u"Claude Code"_s, u"Anthropic"_s,  u"Opus"_s,         u"Sonnet"_s,     u"Haiku"_s,
    u"OpenAI"_s,      u"ChatGPT"_s,    u"GPT"_s,          u"Codex"_s,      u"Gemini"_s,
    u"Google"_s,      u"DeepSeek"_s,   u"Kimi"_s,         u"Qwen"_s,       u"Doubao"_s,
    u"Llama"_s,       u"Mistral"_s,    u"Cursor"_s,       u"Windsurf"_s,   u"Copilot"_s,
    u"GitHub"_s,      u"GitLab"_s,     u"VS Code"_s,      u"Xcode"_s,      u"Android Studio"_s,
    u"JetBrains"_s,   u"Vim"_s,        u"Neovim"_s,       u"Terminal"_s,   u"iTerm"_s,
    u"tmux"_s,        u"zsh"_s,        u"bash"_s,         u"SSH"_s,        u"Git"_s,
    u"rebase"_s,      u"worktree"_s,   u"pull request"_s, u"issue"_s,      u"branch"_s,
    u"push"_s,        u"Python"_s,     u"JavaScript"_s,   u"TypeScript"_s, u"Swift"_s,
    u"SwiftUI"_s,     u"Kotlin"_s,     u"Rust"_s,         u"Go"_s,         u"Java"_s,
    u"React"_s,       u"Next.js"_s,    u"Vue"_s,          u"Node.js"_s,    u"Deno"_s,
    u"Bun"_s,         u"Vite"_s,       u"Tailwind"_s,     u"HTML"_s,       u"CSS"_s,
    u"JSON"_s,        u"YAML"_s,       u"Markdown"_s,     u"SQL"_s,        u"SQLite"_s,
    u"Postgres"_s,    u"MySQL"_s,      u"Redis"_s,        u"Docker"_s,     u"Kubernetes"_s,
    u"AWS"_s,         u"Cloudflare"_s, u"Vercel"_s,       u"Firebase"_s,   u"Supabase"_s,
    u"Netlify"_s,     u"Worker"_s,     u"API"_s,          u"SDK"_s,        u"CLI"_s,
    u"MCP"_s,         u"prompt"_s,     u"token"_s,        u"agent"_s,      u"subagent"_s,
    u"LLM"_s,         u"RAG"_s,        u"embedding"_s,    u"fine-tune"_s,  u"Slack"_s,
    u"Notion"_s,      u"Figma"_s,      u"Linear"_s,       u"Jira"_s,       u"Obsidian"_s,
    u"Zoom"_s,        u"Teams"_s,      u"Discord"_s,      u"Telegram"_s,   u"WhatsApp"_s,
    u"WeChat"_s,      u"Gmail"_s,      u"Outlook"_s,      u"Safari"_s,     u"Chrome"_s,
    u"Arc"_s,         u"macOS"_s,      u"iOS"_s,          u"iPhone"_s,     u"iPad"_s,
    u"MacBook"_s,     u"TestFlight"_s, u"App Store"_s,    u"Paddle"_s,     u"Stripe"_s,
    u"Soniox"_s,      u"Whisper"_s,    u"Bark"_s,         u"Sparkle"_s,    u"Homebrew"_s,
    u"npm"_s,         u"pnpm"_s,       u"pip"_s,          u"pytest"_s,     u"localhost"_s,
};

namespace {
// The shared store once made; it is never destroyed, so a reader that found it may keep using it.
std::atomic<const DictionaryStore*> madeSharedStore{nullptr};
} // namespace

DictionaryStore& DictionaryStore::shared() {
    VELMORA_ASSERT_MAIN_THREAD();
    static DictionaryStore* store = [] {
        auto* made = new DictionaryStore; // lives for the whole process
        // The release store pairs with the acquire loads in the static term readers: a thread that
        // sees the pointer also sees the fully constructed store.
        madeSharedStore.store(made, std::memory_order_release);
        return made;
    }();
    return *store;
}

DictionaryStore::DictionaryStore()
    : m_io(std::make_unique<SerialQueue>(u"velmora.dictionary"_s))
    , m_projectionTicket(QUuid::createUuid())
    , m_manualTerms(std::make_shared<const QStringList>()) {
    Paths::ensurePrivateFolder(Paths::appSupport());
    // The ticket is copied here because the member belongs to the main thread and must not be read
    // from the queue. If another load starts before the file is read, applyLegacyWords sees a
    // different ticket and drops the words.
    const QUuid ticket = m_projectionTicket;
    m_io->async([this, ticket] {
        const QList<Word> legacy = readWordsFile(legacyFile(), "legacy");
        runOn(this, [this, ticket, legacy] { applyLegacyWords(ticket, legacy); });
    });
    runOn(this, [this] { requestSync(); });
}

// Queued work finishes while the members it touches are still there; its results are then dropped.
DictionaryStore::~DictionaryStore() {
    // Stop the queue before the members its work reads go: work that queued more work may still be
    // waiting after a drain.
    m_io->stop();
}

QString DictionaryStore::legacyFile() {
    return Paths::appSupport() + u"/dictionary.json"_s;
}

// Hashing the owner gives a file name of fixed length with only hex digits, whatever characters
// the owner key contains.
QString DictionaryStore::viewFile(const QString& owner) {
    return Paths::appSupport() + u"/dict-view/"_s + Crypto::sha256Hex(owner.toUtf8()) + u".json"_s;
}

// The identity of a word for duplicate checks, the blocklist and matching records to shown words:
// " GitHub " and "github" both give "github". The stored text keeps its case.
QString DictionaryStore::wordKey(const QString& text) {
    return Text::lowercased(Text::trimmed(text));
}

// Throws when the words cannot be encoded; writeView catches that. The id is written as 36
// characters without braces, the form parseUuid accepts on the way back.
QByteArray DictionaryStore::encodeWords(const QList<Word>& words) {
    Json::Value array = Json::Value::array();
    for (const Word& word : words) {
        Json::Value object = Json::Value::object();
        object["id"] = Json::fromString(word.id.toString(QUuid::WithoutBraces).toUpper());
        object["text"] = Json::fromString(word.text);
        object["auto"] = word.automatic;
        object["added"] = word.added;
        array.push_back(std::move(object));
    }
    return Json::encodeOrThrow(array);
}

// All or nothing: one malformed element throws and no words are returned, which readWordsFile
// turns into an empty list. Rows and records are more lenient, as there a bad entry is skipped on
// its own.
QList<DictionaryStore::Word> DictionaryStore::decodeWords(const QByteArray& json) {
    const Json::Value array = Json::parseOrThrow(json);
    if (!array.is_array()) {
        throw Json::DecodeError("expected an array of words", Json::DecodeError::Kind::TypeMismatch);
    }
    QList<Word> words;
    words.reserve(qsizetype(array.size()));
    for (const Json::Value& element : array) {
        if (!element.is_object()) {
            throw Json::DecodeError("expected a word object", Json::DecodeError::Kind::TypeMismatch);
        }
        const std::optional<QUuid> id = parseUuid(Json::requireString(element, "id"));
        if (!id) {
            throw Json::DecodeError("\"id\" is not a UUID");
        }
        const std::optional<double> added = Json::toDouble(Json::require(element, "added"));
        // A NaN date would break the strict ordering that sortNewestFirst needs.
        if (!added || !std::isfinite(*added)) {
            throw Json::DecodeError("\"added\" is not a date", Json::DecodeError::Kind::TypeMismatch);
        }
        words.append(
            Word{*id, Json::requireString(element, "text"), Json::requireBool(element, "auto"), *added});
    }
    return words;
}

// Gives nothing unless the row has type "word" and a non-empty text. Other gaps are filled: no
// usable date becomes distantPast, no flag means a manual word, and no valid id gets a fresh UUID,
// so such a row has a different id after each load.
std::optional<DictionaryStore::Word> DictionaryStore::wordFromLearningRow(const PersonalLearningRow& row) {
    const auto type = row.fields.value(u"type"_s).stringValue();
    const auto text = row.fields.value(u"text"_s).stringValue();
    // The contains checks make a missing key fail by itself, whatever the default-constructed
    // value would report.
    if (!row.fields.contains(u"type"_s) || type != u"word"_s || !row.fields.contains(u"text"_s) || !text ||
        text->isEmpty()) {
        return std::nullopt;
    }
    Word word;
    word.text = *text;
    const std::optional<qint64> added = row.fields.value(u"added"_s).numberValue();
    // A zero or negative time counts as missing. 1700000000000 ms becomes 721692800.0 s.
    word.added =
        row.fields.contains(u"added"_s) && added && *added > 0 ? secondsSince2001FromMs(*added) : distantPast;
    const std::optional<QString> id = row.fields.value(u"id"_s).stringValue();
    const std::optional<QUuid> parsed = row.fields.contains(u"id"_s) && id ? parseUuid(*id) : std::nullopt;
    word.id = parsed ? *parsed : QUuid::createUuid();
    const std::optional<bool> automatic = row.fields.value(u"auto"_s).boolValue();
    word.automatic = row.fields.contains(u"auto"_s) && automatic.value_or(false);
    return word;
}

std::optional<DictionaryStore::Word>
DictionaryStore::wordFromPersonalRecord(const PersonalRecord& record, const QHash<QString, double>& dates,
                                        const QHash<QString, QUuid>& ids) {
    // A record may lack a date or an id. The gaps are filled from the words on display, looked up
    // by wordKey, so a word stays the same entry from one projection to the next.
    const PersonalValues values = record.values();
    const std::optional<QString> text =
        values.contains(u"text"_s) ? values.value(u"text"_s).stringValue() : std::nullopt;
    if (!text) {
        return std::nullopt;
    }
    const QString key = wordKey(*text);
    Word word;
    word.text = *text;

    std::optional<qint64> addedMs;
    // A numeric "added" settles the matter even when it is not positive: the field clocks are then
    // skipped and the shown word's date is used. The clocks count only when the record has no
    // number there.
    if (values.contains(u"added"_s) && values.value(u"added"_s).numberValue()) {
        const qint64 added = *values.value(u"added"_s).numberValue();
        if (added > 0) {
            addedMs = added;
        }
    } else {
        for (const PersonalField& field : record.fields) {
            // The earliest positive clock stands in for the date: clocks 0, 5000 and 3000 give
            // 3000 ms.
            if (field.clock > 0 && (!addedMs || field.clock < *addedMs)) {
                addedMs = field.clock;
            }
        }
    }
    // The order of preference is the record's own time, then the date of the shown word with the
    // same key, then distantPast.
    word.added = addedMs ? secondsSince2001FromMs(*addedMs) : dates.value(key, distantPast);

    const std::optional<QString> idText =
        values.contains(u"id"_s) ? values.value(u"id"_s).stringValue() : std::nullopt;
    const std::optional<QUuid> parsed = idText ? parseUuid(*idText) : std::nullopt;
    // Keeping the shown id matters because rename, remove and the undo steps find words by id. A
    // new UUID is used only for a key that is not on display.
    word.id = parsed ? *parsed : ids.value(key, QUuid::createUuid());
    const std::optional<bool> automatic =
        values.contains(u"auto"_s) ? values.value(u"auto"_s).boolValue() : std::nullopt;
    word.automatic = automatic.value_or(false);
    return word;
}

// ---- Terms

QStringList DictionaryStore::manualTerms() const {
    // The lock covers just the copy of an implicitly shared list, so callers on any thread get a
    // stable list that later edits do not change.
    std::lock_guard lock(m_termsLock);
    return *m_manualTerms;
}

// The list is cut from its end, so the order sets the priority. If the limit were 100, the 8
// built-in terms and 60 manual words would leave room for the first 32 names.
QStringList DictionaryStore::speechContextTerms() const {
    QStringList terms = builtinTerms;
    terms += manualTerms();
    terms += builtinNames;
    if (terms.size() > maxSpeechContextTerms) {
        terms.resize(maxSpeechContextTerms);
    }
    return terms;
}

QStringList DictionaryStore::retryContextTerms() const {
    QStringList terms = builtinTerms;
    terms += manualTerms();
    if (terms.size() > maxRetryContextTerms) {
        terms.resize(maxRetryContextTerms);
    }
    return terms;
}

// Unlike shared(), this may be called off the main thread and does not create the store. Until
// shared() has run, the result is empty.
QStringList DictionaryStore::sharedManualTerms() {
    const DictionaryStore* store = madeSharedStore.load(std::memory_order_acquire);
    return store ? store->manualTerms() : QStringList();
}

// Before the store is made even the built-in terms are absent from the result.
QStringList DictionaryStore::sharedSpeechContextTerms() {
    const DictionaryStore* store = madeSharedStore.load(std::memory_order_acquire);
    return store ? store->speechContextTerms() : QStringList();
}

QStringList DictionaryStore::sharedRetryContextTerms() {
    const DictionaryStore* store = madeSharedStore.load(std::memory_order_acquire);
    return store ? store->retryContextTerms() : QStringList();
}

// ---- Published state

void DictionaryStore::setWords(const QList<Word>& words) {
    // An unchanged list sends no signal and leaves the manual terms alone, so repeated projections
    // of the same words cost observers nothing.
    if (m_words == words) {
        return;
    }
    m_words = words;
    QStringList manual;
    for (const Word& word : m_words) {
        // Automatic words do not count towards the limit. Words are taken in list order, so those
        // at the front win.
        if (manual.size() == maxManualTerms) {
            break;
        }
        if (!word.automatic) {
            manual.append(word.text);
        }
    }
    // The snapshot is built before locking, so readers wait for no more than a pointer swap. After
    // the swap this variable holds the old list, which is released once the lock is gone.
    auto snapshot = std::make_shared<const QStringList>(std::move(manual));
    {
        std::lock_guard lock(m_termsLock);
        m_manualTerms.swap(snapshot);
    }
    // Sent after both the words and the manual terms have changed, so a slot that reads either one
    // sees the new state.
    Q_EMIT wordsChanged();
}

void DictionaryStore::setIsLoading(bool loading) {
    if (m_isLoading != loading) {
        m_isLoading = loading;
        Q_EMIT isLoadingChanged();
    }
}

void DictionaryStore::setLoadingError(const QString& error) {
    if (m_loadingError != error) {
        m_loadingError = error;
        Q_EMIT loadingErrorChanged();
    }
}

// ---- Loading

void DictionaryStore::applyLegacyWords(const QUuid& ticket, const QList<Word>& words) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Legacy words are shown only if no other load or edit has begun since the constructor, the
    // active owner is the local one and no session is stored. Otherwise they could replace an
    // account's own list.
    if (m_projectionTicket != ticket || PersonalStorage::activeOwner() != u"local"_s ||
        AuthKeychain::string(u"session"_s)) {
        return;
    }
    setWords(words);
}

// Edits made under one owner must not be replayed on another owner's words.
void DictionaryStore::prunePendingEdits() {
    const QString owner = currentOwnerKey();
    m_pendingEdits.removeIf([&](const PendingEdit& edit) { return edit.owner != owner; });
}

// Empties the list and shows it as loading. The new ticket makes results still on their way from
// the queue miss their check.
void DictionaryStore::beginLoading() {
    VELMORA_ASSERT_MAIN_THREAD();
    prunePendingEdits();
    m_projectionTicket = QUuid::createUuid();
    setIsLoading(true);
    setLoadingError({});
    setWords({});
}

// The view file is read here directly, so an owner with a saved view has words as soon as this
// returns. Only an empty or unreadable view falls back to the learning rows on the queue, with
// loading left on meanwhile.
void DictionaryStore::switchOwner(const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    prunePendingEdits();
    const QUuid ticket = QUuid::createUuid();
    m_projectionTicket = ticket;
    const QList<Word> view = readWordsFile(viewFile(owner), "view");
    setWords(view);
    setLoadingError({});
    setIsLoading(view.isEmpty());
    if (view.isEmpty()) {
        m_io->async([this, owner, ticket] { loadOwnerRows(owner, ticket); });
    }
}

// Runs on the queue and merges the owner's word rows under the journal lock. Rows that are not
// usable words are skipped.
void DictionaryStore::loadOwnerRows(const QString& owner, const QUuid& ticket) {
    VELMORA_ASSERT_ON_QUEUE(*m_io);
    QList<PersonalLearningRow> rows;
    try {
        rows = PersonalKeyboardLearning::withJournalLock(
            owner, [&] { return PersonalKeyboardLearning::merge(owner, {PersonalCategory::Words}, false); });
    } catch (const std::exception&) {
        return; // no rows: the list stays empty and loading
    }
    QList<Word> words;
    for (const PersonalLearningRow& row : rows) {
        if (std::optional<Word> word = wordFromLearningRow(row)) {
            words.append(*word);
        }
    }
    // With no words found, loading also stays on; a later projection or failLoading ends it.
    if (words.isEmpty()) {
        return;
    }
    // The view is written even if the owner has changed by now, since the file belongs to the
    // owner given here. Only showing the words depends on the ticket.
    writeView(owner, words);
    runOn(this, [this, ticket, words] {
        if (m_projectionTicket != ticket) {
            return;
        }
        setWords(words);
        setIsLoading(false);
    });
}

// Keeps the words already shown. The new ticket stops a late result from clearing the error again.
void DictionaryStore::failLoading(const QString& message) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_projectionTicket = QUuid::createUuid();
    setIsLoading(false);
    setLoadingError(message);
}

void DictionaryStore::applySynced(const QList<PersonalRecord>& records, bool loaded,
                                  const std::optional<QString>& owner, std::function<void()> completion) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The ticket, the active owner and the shown words are captured on the main thread, because
    // the queue must not read them from the members. A later call replaces the ticket, so only the
    // newest projection reaches the list.
    const QUuid ticket = QUuid::createUuid();
    m_projectionTicket = ticket;
    const QString active = PersonalStorage::activeOwner();
    const QList<Word> shown = m_words;
    m_io->async([this, shown, records, loaded, owner, active, ticket, completion = std::move(completion)] {
        projectRecords(shown, records, loaded, owner, active, ticket, completion);
    });
}

void DictionaryStore::projectRecords(const QList<Word>& shown, const QList<PersonalRecord>& records,
                                     bool loaded, const std::optional<QString>& owner, const QString& active,
                                     const QUuid& ticket, std::function<void()> completion) {
    VELMORA_ASSERT_ON_QUEUE(*m_io);
    if (ThreadCheck::isMainThread()) {
        return; // the projection reads and writes files: never on the main thread
    }
    // Where shown words share a key, the earliest date and the first id win: "Git" added at 50
    // followed by "git" added at 20 gives the date 20 with the id of "Git".
    QHash<QString, double> dates;
    QHash<QString, QUuid> ids;
    for (const Word& word : shown) {
        const QString key = wordKey(word.text);
        const auto date = dates.constFind(key);
        if (date == dates.constEnd() || word.added < *date) {
            dates.insert(key, word.added);
        }
        if (!ids.contains(key)) {
            ids.insert(key, word.id);
        }
    }
    QList<Word> list;
    list.reserve(records.size());
    for (const PersonalRecord& record : records) {
        if (std::optional<Word> word = wordFromPersonalRecord(record, dates, ids)) {
            list.append(std::move(*word));
        }
    }
    // Compared here, off the main thread: an unchanged list goes over as the one shown, which the main
    // thread's comparison recognises at once.
    if (list == shown) {
        list = shown;
    }
    // A partial load must not replace a complete saved view, and without an owner there is no file
    // to write to.
    if (loaded && owner) {
        writeView(*owner, list);
    }
    runOn(this, [this, ticket, active, loaded, list, completion] {
        applyProjection(ticket, active, loaded, list, completion);
    });
}

void DictionaryStore::applyProjection(const QUuid& ticket, const QString& active, bool loaded,
                                      const QList<Word>& list, const std::function<void()>& completion) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Both the ticket and the owner must still match. A stale projection is dropped without
    // calling its completion, so callers cannot count on that call.
    if (m_projectionTicket != ticket || PersonalStorage::activeOwner() != active) {
        return;
    }
    // An empty result from an unfinished load says nothing about the words, so those on display
    // stay and only the loading state ends.
    if (!loaded && list.isEmpty() && !m_words.isEmpty()) {
        setIsLoading(false);
        if (completion) {
            completion();
        }
        return;
    }
    setWords(list);
    setIsLoading(!loaded);
    setLoadingError({});
    if (completion) {
        completion();
    }
    // Queued edits wait for a full load, because applied to a partial list they would commit that
    // list as the whole dictionary.
    if (!loaded) {
        return;
    }
    if (!isReady()) {
        return;
    }
    // The queue is emptied before the replay, so an edit that defers itself again lands in the
    // fresh queue and not in the list being walked.
    const QList<PendingEdit> edits = std::exchange(m_pendingEdits, {});
    const QString ownerKey = currentOwnerKey();
    for (const PendingEdit& edit : edits) {
        if (edit.owner == ownerKey) {
            edit.apply();
        }
    }
}

// ---- Edits and sync

void DictionaryStore::queueEdit(std::function<void()> apply) {
    // The owner is recorded at the time of the edit, which lets the replay and prunePendingEdits
    // tell whose edit it was.
    VELMORA_ASSERT_MAIN_THREAD();
    m_pendingEdits.append(PendingEdit{currentOwnerKey(), std::move(apply)});
}

void DictionaryStore::setReadyForChanges(std::function<bool()> ready) {
    // Installing the hook replays nothing by itself; queued edits run from applyProjection after
    // the next full load.
    std::lock_guard lock(readyLock());
    readyForChanges() = std::move(ready);
}

void DictionaryStore::requestSync() {
    runOn(this, [] { Backend::AccountServices::verifyBinding(); });
}

void DictionaryStore::applicationBecameActive() {
    requestSync();
}

// ---- The user's edits

void DictionaryStore::setChangeRecorder(
    std::function<bool(const QList<Word>& next, const QList<Word>& current)> record) {
    // The recorder receives the next list and then the current one. Returning false refuses the
    // edit, and commit leaves the words as they are.
    std::lock_guard lock(readyLock());
    changeRecorder() = std::move(record);
}

// Once set, this takes over addLines entirely: it gets the unsplit text and addBatch is not
// called.
void DictionaryStore::setWordBatchRecorder(std::function<void(const QString& text)> record) {
    std::lock_guard lock(readyLock());
    wordBatchRecorder() = std::move(record);
}

QString DictionaryStore::deleteActionName(qsizetype count) {
    return InterfaceLanguage::localized(count == 1 ? u"Delete Word"_s : u"Delete Words"_s, u"删除词条"_s);
}

// The stable sort matters because all words of one batch share a date and should keep their
// relative order.
void DictionaryStore::sortNewestFirst(QList<Word>& words) {
    std::stable_sort(words.begin(), words.end(),
                     [](const Word& a, const Word& b) { return a.added > b.added; });
}

// Returns true when the edit was queued, and the caller must then stop at once. The replay calls
// the whole public method again, so every check is made against the words of that later moment.
// While a snapshot is active nothing is deferred.
bool DictionaryStore::deferIfNotReady(std::function<void()> replay) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (Snapshot::isActive() || isReady()) {
        return false;
    }
    queueEdit(std::move(replay));
    return true;
}

// The recorder is asked first, so a refusal changes neither the ticket nor the list. With no
// recorder installed, or with a snapshot active, the edit goes straight through.
bool DictionaryStore::commit(const QList<Word>& next) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!Snapshot::isActive()) {
        ChangeRecorder record;
        {
            std::lock_guard lock(readyLock());
            record = changeRecorder();
        }
        if (record && !record(next, m_words)) {
            return false;
        }
    }
    // A projection started before this edit would show the list without it.
    m_projectionTicket = QUuid::createUuid();
    setWords(next);
    return true;
}

void DictionaryStore::scheduleSync() {
    // Several edits in a row give one request, 1.5 s after the last.
    const quint64 generation = ++m_syncGeneration;
    Clock::current().schedule(syncDelayMs, this, [this, generation] {
        // Earlier timers still fire but find a newer generation: after edits 5, 6 and 7 in quick
        // succession, only the timer holding 7 requests a sync.
        if (generation == m_syncGeneration) {
            requestSync();
        }
    });
}

// Loads the sealed set of word keys, applies the change and saves only if something differs; a
// missing file counts as an empty set. On failure it reports and returns false, and callers give
// up the edit before commit, so the list does not change without its blocklist entry.
bool DictionaryStore::updateBlocklist(const std::function<void(QSet<QString>&)>& change) {
    try {
        QSet<QString> blocked =
            PersonalSealedFile::load<QSet<QString>>(ContextualCorrectionStore::blocklistFileName)
                .value_or(QSet<QString>{});
        const QSet<QString> before = blocked;
        change(blocked);
        if (blocked != before) {
            PersonalSealedFile::save(blocked, ContextualCorrectionStore::blocklistFileName);
        }
        return true;
    } catch (const std::exception& error) {
        SupportDiagnostics::log(u"dictionary_blocklist_failed"_s, SupportDiagnostics::errorFields(error));
        return false;
    }
}

bool DictionaryStore::add(const QString& text) {
    VELMORA_ASSERT_MAIN_THREAD();
    const QString trimmed = Text::trimmed(text);
    // Checked before deferring, so unusable text is never queued. The length counts graphemes, so
    // an emoji built from several code points is one character.
    if (trimmed.isEmpty() || Text::graphemeCount(trimmed) > maxWordCharacters) {
        return false;
    }
    // False here means not added yet: the word is queued and the result of the replay is
    // discarded.
    if (deferIfNotReady([this, text] { add(text); })) {
        return false;
    }
    return addBatch({trimmed});
}

// Expects the caller to have dealt with readiness, as add and addLines do. Unusable lines and
// duplicates are skipped one by one, and false means nothing was added.
bool DictionaryStore::addBatch(const QStringList& lines) {
    QSet<QString> keys;
    keys.reserve(m_words.size() + lines.size());
    for (const Word& word : std::as_const(m_words)) {
        keys.insert(wordKey(word.text));
    }
    QList<Word> added;
    QSet<QString> addedKeys;
    const double now = secondsSince2001FromMs(Clock::current().nowMs());
    for (const QString& line : lines) {
        const QString trimmed = Text::trimmed(line);
        if (trimmed.isEmpty() || Text::graphemeCount(trimmed) > maxWordCharacters) {
            continue;
        }
        const QString key = wordKey(trimmed);
        if (keys.contains(key)) {
            continue;
        }
        // Adding each accepted key at once also catches repeats within the batch: of "Git" and
        // "git" only the first is kept.
        keys.insert(key);
        addedKeys.insert(key);
        // Prepending reverses the batch: the lines "a" and "b" end up as b, a and then the older
        // words.
        added.prepend(Word{QUuid::createUuid(), trimmed, false, now}); // each new word goes first
    }
    if (added.isEmpty()) {
        return false;
    }
    // A word the user adds is wanted again, so its key leaves the blocklist even if an earlier
    // removal put it there.
    if (!updateBlocklist([&](QSet<QString>& blocked) { blocked.subtract(addedKeys); })) {
        return false;
    }
    if (!commit(added + m_words)) {
        return false;
    }
    ContextualCorrectionStore::shared().reload(false);
    scheduleSync();
    return true;
}

void DictionaryStore::addLines(const QString& text) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!Snapshot::isActive()) {
        // The whole text is queued, so the choice between the recorder and addBatch is made again
        // at replay.
        if (!isReady()) {
            queueEdit([this, text] { addLines(text); });
            return;
        }
        std::function<void(const QString&)> record;
        {
            std::lock_guard lock(readyLock());
            record = wordBatchRecorder();
        }
        if (record) {
            record(text);
            return;
        }
    }
    addBatch(text.split(u'\n'));
}

// A rename replaces the entry: the word gets a new id and the current date, counts as manual and
// moves to the front. Anything still holding the old id no longer finds it.
void DictionaryStore::rename(const QUuid& id, const QString& text) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (deferIfNotReady([this, id, text] { rename(id, text); })) {
        return;
    }
    const auto old =
        std::find_if(m_words.cbegin(), m_words.cend(), [&](const Word& word) { return word.id == id; });
    if (old == m_words.cend()) {
        return;
    }
    const QString trimmed = Text::trimmed(text);
    if (trimmed.isEmpty() || trimmed == old->text || Text::graphemeCount(trimmed) > maxWordCharacters) {
        return;
    }
    const QString key = wordKey(trimmed);
    for (const Word& word : std::as_const(m_words)) {
        // The word itself is left out of the comparison, so changing "github" to "GitHub" is
        // allowed although both have the same key.
        if (word.id != id && wordKey(word.text) == key) {
            return;
        }
    }
    const QString oldKey = wordKey(old->text);
    // The order of insert and remove matters when both keys are equal: for "github" to "GitHub"
    // the key is inserted and then removed, so it ends up unblocked. The other way round would
    // block the renamed word.
    if (!updateBlocklist([&](QSet<QString>& blocked) {
            blocked.insert(oldKey);
            blocked.remove(key); // also when only the letter case changed: the word stays wanted
        })) {
        return;
    }
    QList<Word> next = m_words;
    // The iterator points into m_words, which stays unchanged until commit. Its offset is also
    // valid in the copy, because the copy has not been altered yet.
    next.removeAt(old - m_words.cbegin());
    next.prepend(Word{QUuid::createUuid(), trimmed, false, secondsSince2001FromMs(Clock::current().nowMs())});
    if (!commit(next)) {
        return;
    }
    ContextualCorrectionStore::shared().reload(true);
    scheduleSync();
}

// Returns false when the removal was deferred, matched no word or was refused. deleteWords relies
// on this to register an undo step only for a removal that took place.
bool DictionaryStore::remove(const QSet<QUuid>& ids) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (deferIfNotReady([this, ids] { remove(ids); })) {
        return false;
    }
    QList<Word> kept;
    QSet<QString> removedKeys;
    for (const Word& word : std::as_const(m_words)) {
        if (ids.contains(word.id)) {
            removedKeys.insert(wordKey(word.text));
        } else {
            kept.append(word);
        }
    }
    // Equal sizes mean that no id matched, so the blocklist is not touched and no sync is
    // requested.
    if (kept.size() == m_words.size()) {
        return false;
    }
    if (!updateBlocklist([&](QSet<QString>& blocked) { blocked.unite(removedKeys); })) {
        return false;
    }
    if (!commit(kept)) {
        return false;
    }
    ContextualCorrectionStore::shared().reload(true);
    scheduleSync();
    return true;
}

// Puts deleted words back with their original ids and dates, which is what lets redoDelete find
// them again. Their keys leave the blocklist first.
bool DictionaryStore::restore(const QList<Word>& restored) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (restored.isEmpty() || deferIfNotReady([this, restored] { restore(restored); })) {
        return false;
    }
    if (!updateBlocklist([&](QSet<QString>& blocked) {
            for (const Word& word : restored) {
                blocked.remove(wordKey(word.text));
            }
        })) {
        return false;
    }
    QSet<QString> keys;
    for (const Word& word : std::as_const(m_words)) {
        keys.insert(wordKey(word.text));
    }
    QList<Word> next = m_words;
    for (const Word& word : restored) {
        const QString key = wordKey(word.text);
        // A word that was added again in the meantime stays as it is, and the restored copy is
        // left out.
        if (!keys.contains(key)) {
            keys.insert(key);
            next.append(word);
        }
    }
    // Sorting by date returns each restored word to its place by age instead of leaving it at the
    // end.
    sortNewestFirst(next);
    if (!commit(next)) {
        return false;
    }
    ContextualCorrectionStore::shared().reload(true);
    scheduleSync();
    return true;
}

void DictionaryStore::deleteWords(const QSet<QUuid>& ids, DictionaryUndo* undo) {
    VELMORA_ASSERT_MAIN_THREAD();
    // A removal that waits for personal data comes back without its undo: the window's history may be gone.
    if (deferIfNotReady([this, ids] { deleteWords(ids, nullptr); })) {
        return;
    }
    // The full words are collected before remove drops them from the list, since the undo step
    // needs their text, id, date and flag.
    QList<Word> removed;
    for (const Word& word : std::as_const(m_words)) {
        if (ids.contains(word.id)) {
            removed.append(word);
        }
    }
    if (remove(ids) && undo) {
        // The QPointer turns null when the store is destroyed, so a step left in the history then
        // does nothing.
        undo->registerStep(deleteActionName(removed.size()), [store = QPointer(this), removed, undo] {
            if (store) {
                store->undoDelete(removed, undo);
            }
        });
    }
}

// The counterpart of deleteWords: a successful restore registers the redo step. A replayed undo
// passes no history, just as a replayed deletion does.
void DictionaryStore::undoDelete(const QList<Word>& words, DictionaryUndo* undo) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (deferIfNotReady([this, words] { undoDelete(words, nullptr); })) {
        return;
    }
    if (restore(words) && undo) {
        undo->registerStep(deleteActionName(words.size()), [store = QPointer(this), words, undo] {
            if (store) {
                store->redoDelete(words, undo);
            }
        });
    }
}

// Goes through deleteWords, which registers the next undo step, so undo and redo can alternate
// without end. Readiness is also checked there.
void DictionaryStore::redoDelete(const QList<Word>& words, DictionaryUndo* undo) {
    QSet<QUuid> ids;
    for (const Word& word : words) {
        ids.insert(word.id);
    }
    deleteWords(ids, undo);
}
