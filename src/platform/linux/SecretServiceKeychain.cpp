#include "platform/linux/SecretServiceKeychain.h"

#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "platform/linux/SecretLibrary.h"

#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>

namespace {

// Reached only through withService, which answers Unavailable when the library cannot be loaded.
const SecretApi& secret() {
    return *SecretLibrary::api();
}

const SecretSchema& itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.velmora.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

const char* accessibilityText(Keychain::Accessibility accessibility) {
    switch (accessibility) {
    case Keychain::Accessibility::AfterFirstUnlock:
        return "after-first-unlock";
    case Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly:
        return "after-first-unlock-this-device-only";
    }
    return "after-first-unlock";
}

// libsecret keeps one shared connection and service proxy per process: one call at a time.
std::timed_mutex& callMutex() {
    static std::timed_mutex mutex;
    return mutex;
}

// The main thread never waits behind another thread's call (which may be showing the unlock prompt) longer
// than this; it gets Unavailable instead.
constexpr std::chrono::milliseconds mainThreadWait{300};

// How long the main thread's calls may wait for the service (the unlock prompt aside): a keyring answers in
// milliseconds, and the window must not freeze behind one that hangs.
constexpr std::chrono::milliseconds mainThreadCallLimit{1500};
// A call that has waited this long for the service (the unlock prompt aside) means it does not answer now.
constexpr std::chrono::milliseconds answerWithin{1000};
// Once the process is quitting, the call in progress and each later one get this long at most.
constexpr std::chrono::milliseconds quitGrace{300};

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When the call in progress began to wait for the service (0: none waits, or it waits for the user's answer
// to an unlock prompt), and when a start of the service through the bus began (0: none runs).
std::atomic<qint64> waitingSince{0};
std::atomic<qint64> startingSince{0};
// Set when a call got no answer before its deadline (a keyring that hangs, or is still starting after many
// seconds); cleared by the next answer of the service, or when the user acts (allowPrompt).
std::atomic<bool> unanswered{false};
// The process is quitting: nobody waits for the keyring any more than a moment.
std::atomic<bool> quitting{false};

// Set when the user refused to unlock the keyring (Cancel, or no answer before the deadline): no call asks
// again until allowPrompt, or until the keyring is found open.
std::atomic<bool> promptRefused{false};
// The main thread asks to unlock only for an action of the user (allowPrompt); otherwise the prompts come
// from other threads, and the main thread never waits on one.
std::atomic<bool> mainThreadMayPrompt{false};

// The one thread that ends calls past their deadline ("velmora.secrets"): calls run one at a time under
// callMutex, so it watches a single call. It lives for the whole process.
class DeadlineWatch {
public:
    static DeadlineWatch& shared() {
        static auto* watch = new DeadlineWatch;
        return *watch;
    }

    void arm(GCancellable* cancellable, std::chrono::steady_clock::time_point due) {
        {
            std::lock_guard lock(m_mutex);
            m_cancellable = static_cast<GCancellable*>(secret().object_ref(cancellable));
            m_due = due;
            m_fired = false;
        }
        m_condition.notify_one();
    }

    // Whether the deadline ended the call.
    bool disarm() {
        GCancellable* done;
        bool fired;
        {
            std::lock_guard lock(m_mutex);
            done = std::exchange(m_cancellable, nullptr);
            fired = m_fired;
        }
        if (done) {
            secret().object_unref(done);
        }
        m_condition.notify_one();
        return fired;
    }

    // Moves the deadline of the call in progress, later (`later`) or earlier; one that passed stays passed.
    void move(std::chrono::steady_clock::time_point due, bool later) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_cancellable || (later ? due <= m_due : due >= m_due)) {
                return;
            }
            m_due = due;
        }
        m_condition.notify_one();
    }

    std::chrono::steady_clock::time_point due() {
        std::lock_guard lock(m_mutex);
        return m_due;
    }

    bool fired() {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    DeadlineWatch() {
        std::thread watcher([this] { run(); });
        // A thread's name holds 15 characters: longer ones are refused, and the thread would keep the name of
        // the thread that made it.
        pthread_setname_np(watcher.native_handle(), "velmora.secrets");
        watcher.detach();
    }

    [[noreturn]] void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_cancellable) {
                m_condition.wait(lock);
            } else if (m_condition.wait_until(lock, m_due) == std::cv_status::timeout && m_cancellable &&
                       std::chrono::steady_clock::now() >= m_due) {
                secret().cancellable_cancel(m_cancellable);
                secret().object_unref(std::exchange(m_cancellable, nullptr));
                m_fired = true;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    GCancellable* m_cancellable = nullptr;
    std::chrono::steady_clock::time_point m_due;
    bool m_fired = false;
};

// Cancels the call's cancellable when the timeout passes first; every libsecret step of the call uses it, so
// a hung service or a prompt nobody answers ends the call instead of blocking it forever.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : m_cancellable(secret().cancellable_new()) {
        DeadlineWatch::shared().arm(m_cancellable, std::chrono::steady_clock::now() + timeout);
    }
    ~Deadline() {
        DeadlineWatch::shared().disarm();
        secret().object_unref(m_cancellable);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    // May move while the call runs (an unlock prompt gets longer, quitting cuts it short).
    std::chrono::steady_clock::time_point due() const { return DeadlineWatch::shared().due(); }
    void extendTo(std::chrono::steady_clock::time_point due) { DeadlineWatch::shared().move(due, true); }
    // Whether it has ended the call.
    bool passed() const { return DeadlineWatch::shared().fired(); }

private:
    GCancellable* m_cancellable;
};

// Runs `context` until a callback sets `done` or `due` passes; a timer on the same context wakes the last
// iteration, so the wait never outlasts its deadline.
void iterateUntil(GMainContext* context, const bool& done, std::chrono::steady_clock::time_point due) {
    while (!done) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        GSource* timer = g_timeout_source_new(guint(left.count()));
        g_source_set_callback(
            timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
}

// What an unlock request left behind; owned by the request's callback once the waiter gave up.
struct UnlockWait {
    GMainContext* context = g_main_context_new();
    bool done = false;
    bool abandoned = false;
    gint unlocked = -1;
    GError* error = nullptr;

    ~UnlockWait() {
        if (error) {
            g_error_free(error);
        }
        g_main_context_unref(context);
    }
};

// Asks the service to unlock `objects`, which shows the keyring's prompt, and waits at most until the
// deadline, which may move meanwhile. secret_service_unlock_sync waits for the prompt's answer in a loop of
// its own that the cancelled deadline does not always end (the service may keep its prompt open), so the
// asynchronous form runs on a private context here and the wait simply stops at the deadline. The number
// unlocked, or -1 with `error` set.
gint unlockWithin(SecretService* service, GList* objects, const Deadline& deadline, GError** error) {
    GCancellable* cancellable = deadline.cancellable();
    auto* wait = new UnlockWait;
    g_main_context_push_thread_default(wait->context);
    secret().service_unlock(
        service, objects, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* finished = static_cast<UnlockWait*>(data);
            finished->unlocked = secret().service_unlock_finish(reinterpret_cast<SecretService*>(source),
                                                                result, nullptr, &finished->error);
            finished->done = true;
            if (finished->abandoned) {
                delete finished;
            }
        },
        wait);
    // In short slices, so that a deadline brought forward (the process quits) ends the wait soon.
    constexpr std::chrono::milliseconds slice{100};
    for (auto now = std::chrono::steady_clock::now(); !wait->done && now < deadline.due();
         now = std::chrono::steady_clock::now()) {
        iterateUntil(wait->context, wait->done, std::min(deadline.due(), now + slice));
    }
    g_main_context_pop_thread_default(wait->context);
    if (!wait->done) {
        // The request stays with its context, which nobody runs any more: both are left to the process.
        wait->abandoned = true;
        g_set_error_literal(error, secret().io_error_quark(), G_IO_ERROR_TIMED_OUT,
                            "the unlock prompt was not answered");
        return -1;
    }
    const gint unlocked = wait->unlocked;
    if (wait->error) {
        g_propagate_error(error, std::exchange(wait->error, nullptr));
    }
    delete wait;
    return unlocked;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret().value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

Value secretValue(const QByteArray& data) {
    return Value(secret().value_new(data.constData(), gssize(data.size()), "application/octet-stream"));
}

Attributes itemAttributes(const QString& service, const QString& account) {
    Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strdup(account.toUtf8().constData()));
    return attributes;
}

class Items {
public:
    Items() = default;
    ~Items() { g_list_free_full(m_list, secret().object_unref); }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    Items(Items&& other) noexcept
        : m_list(std::exchange(other.m_list, nullptr)) {}

    explicit Items(GList* list)
        : m_list(list) {}
    GList* list() const { return m_list; }
    bool empty() const { return m_list == nullptr; }
    SecretItem* first() const { return static_cast<SecretItem*>(m_list->data); }

private:
    GList* m_list = nullptr;
};

// One keychain operation: the connection to the service, the deadline and the first error.
class Call {
public:
    // The main thread (and everyone once the process quits) waits for the service briefly; an unlock prompt
    // gets `timeout` for the user's answer whoever asks.
    Call(std::chrono::milliseconds timeout, bool mayPrompt, bool onMainThread)
        : m_deadline(quitting.load() ? std::min(timeout, quitGrace)
                     : onMainThread  ? std::min(timeout, mainThreadCallLimit)
                                     : timeout)
        , m_promptTimeout(timeout)
        , m_mayPrompt(mayPrompt && !quitting.load() && !promptRefused.load() &&
                      (!onMainThread || mainThreadMayPrompt.load())) {
        waitingSince.store(nowMs());
    }
    ~Call() {
        waitingSince.store(0);
        // Only a deadline that passed while the service, not the user, was to answer says it hangs.
        if (m_deadline.passed() && !m_prompting) {
            unanswered.store(true);
        } else if (m_service || (m_error && !timedOut(m_error))) {
            unanswered.store(false);
        } else if (m_error) {
            unanswered.store(true); // the bus gave up on it (a start that did not finish in time)
        }
        if (m_service) {
            secret().object_unref(m_service);
        }
        if (m_error) {
            g_error_free(m_error);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    static bool timedOut(const GError* error) {
        return g_error_matches(error, secret().io_error_quark(), G_IO_ERROR_TIMED_OUT) ||
               g_error_matches(error, secret().io_error_quark(), G_IO_ERROR_CANCELLED) ||
               g_error_matches(error, secret().dbus_error_quark(), G_DBUS_ERROR_NO_REPLY) ||
               g_error_matches(error, secret().dbus_error_quark(), G_DBUS_ERROR_TIMEOUT) ||
               g_error_matches(error, secret().dbus_error_quark(), G_DBUS_ERROR_TIMED_OUT);
    }

    bool connect() {
        m_service = secret().service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &m_error);
        if (!m_service) {
            return false;
        }
        // GLib's shared bus connection would end the whole process when the bus goes away.
        secret().connection_set_exit_on_close(
            secret().proxy_get_connection(reinterpret_cast<GDBusProxy*>(m_service)), FALSE);
        return true;
    }

    // Every item of ours with this service and account; with `unlock`, locked ones are unlocked first (which
    // may prompt the user) and the call fails when any stays locked.
    std::optional<Items> find(const QString& service, const QString& account, bool unlock) {
        const Attributes attributes = itemAttributes(service, account);
        Items items(secret().service_search_sync(m_service, &itemSchema(), attributes.get(),
                                                 SECRET_SEARCH_ALL, cancellable(), &m_error));
        if (m_error) {
            return std::nullopt;
        }
        // A locked collection may hide its items from a search altogether (the service cannot match a
        // locked item's schema), so "none" is only an answer while the default collection is open.
        if (items.empty()) {
            const auto locked = defaultCollectionLocked();
            if (!locked) {
                return std::nullopt;
            }
            if (*locked) {
                m_lockedOut = true;
                return std::nullopt;
            }
        }
        if (!unlock) {
            return items;
        }
        GList* locked = nullptr;
        for (GList* it = items.list(); it; it = it->next) {
            if (secret().item_get_locked(static_cast<SecretItem*>(it->data))) {
                locked = g_list_prepend(locked, it->data);
            }
        }
        if (!locked) {
            return items;
        }
        const guint lockedCount = g_list_length(locked);
        if (!m_mayPrompt) {
            g_list_free(locked);
            m_lockedOut = true;
            return std::nullopt;
        }
        const gint unlocked = unlockAsking(locked);
        g_list_free(locked);
        if (unlocked < 0 || guint(unlocked) < lockedCount) {
            refusePrompts();
            m_lockedOut = true;
            return std::nullopt;
        }
        return items;
    }

    // Our items live in the default collection. Unlocks it when it is locked (which may prompt the user);
    // false when it stays locked or the service fails.
    bool unlockDefaultCollection() {
        SecretCollection* collection = defaultCollection();
        if (m_error) {
            return false;
        }
        if (!collection) {
            return true;
        }
        const QByteArray path(secret().proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection)));
        std::optional<bool> locked = collectionLocked(path);
        if (locked && *locked && m_mayPrompt) {
            GList objects{collection, nullptr, nullptr};
            unlockAsking(&objects);
            // A dismissed prompt is no error: ask the collection itself.
            const bool answered = !m_error;
            g_clear_error(&m_error);
            locked = collectionLocked(path);
            if (!answered || (locked && *locked)) {
                refusePrompts();
            }
        }
        secret().object_unref(collection);
        if (!locked) {
            return false;
        }
        m_lockedOut = *locked;
        if (!m_lockedOut) {
            // Open, however it came to be (our prompt, another program, the session's login): a later
            // lock may ask again, but not on the main thread.
            promptRefused.store(false);
            mainThreadMayPrompt.store(false);
        }
        return !m_lockedOut;
    }

    // Runs `step` on every item of this service and account, unlocked first; NotFound when there is none.
    template <typename Step>
    Keychain::Status forEachItem(const QString& service, const QString& account, Step step) {
        const auto items = find(service, account, true);
        if (!items) {
            return failure();
        }
        if (items->empty()) {
            return Keychain::Status::NotFound;
        }
        for (GList* it = items->list(); it; it = it->next) {
            if (!step(static_cast<SecretItem*>(it->data))) {
                return failure();
            }
        }
        return Keychain::Status::Success;
    }

    // The status of the step that failed. A broken connection is dropped, so the next call starts afresh
    // (the service may have been restarted).
    Keychain::Status failure() const {
        if (m_lockedOut || g_error_matches(m_error, secret().error_quark(), SECRET_ERROR_IS_LOCKED)) {
            return Keychain::Status::Unavailable;
        }
        if (!m_error || m_error->domain == secret().dbus_error_quark() ||
            m_error->domain == secret().io_error_quark()) {
            secret().service_disconnect();
            return Keychain::Status::Unavailable;
        }
        return Keychain::Status::Failure;
    }

    SecretService* service() const { return m_service; }
    GCancellable* cancellable() const { return m_deadline.cancellable(); }
    GError** error() { return &m_error; }

private:
    // The collection new items go to; none when the service has no default collection (or on failure).
    SecretCollection* defaultCollection() {
        return secret().collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT,
                                                  SECRET_COLLECTION_NONE, cancellable(), &m_error);
    }

    std::optional<bool> defaultCollectionLocked() {
        SecretCollection* collection = defaultCollection();
        if (m_error) {
            return std::nullopt;
        }
        if (!collection) {
            return false;
        }
        const auto locked = collectionLocked(
            QByteArray(secret().proxy_get_object_path(reinterpret_cast<GDBusProxy*>(collection))));
        secret().object_unref(collection);
        return locked;
    }

    // Asked of the service each time: a cached proxy property would miss a lock or unlock since.
    std::optional<bool> collectionLocked(const QByteArray& path) {
        GDBusProxy* proxy = reinterpret_cast<GDBusProxy*>(m_service);
        GVariant* reply = secret().connection_call_sync(
            secret().proxy_get_connection(proxy), secret().proxy_get_name(proxy), path.constData(),
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, cancellable(), &m_error);
        if (!reply) {
            return std::nullopt;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        const bool isBoolean = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
        const bool locked = isBoolean && g_variant_get_boolean(value);
        g_variant_unref(value);
        if (!isBoolean) {
            m_lockedOut = true; // a service that will not say is treated as locked
            return std::nullopt;
        }
        return locked;
    }

    // Shows the unlock prompt: while it is up the call waits for the user, not for the service.
    gint unlockAsking(GList* objects) {
        m_prompting = true;
        waitingSince.store(0);
        m_deadline.extendTo(std::chrono::steady_clock::now() + m_promptTimeout);
        const gint unlocked = unlockWithin(m_service, objects, m_deadline, &m_error);
        if (m_deadline.passed()) {
            return unlocked; // the deadline that ended the prompt ends the call: the user did not answer
        }
        m_prompting = false;
        waitingSince.store(nowMs());
        return unlocked;
    }

    // One prompt per need: the user's answer holds for every later call until the user acts again.
    void refusePrompts() {
        promptRefused.store(true);
        mainThreadMayPrompt.store(false);
        m_mayPrompt = false;
    }

    Deadline m_deadline;
    std::chrono::milliseconds m_promptTimeout;
    SecretService* m_service = nullptr;
    GError* m_error = nullptr;
    bool m_lockedOut = false;
    bool m_mayPrompt;
    bool m_prompting = false;
};

// ---- whether there is a Secret Service to ask

const char* const secretsName = "org.freedesktop.secrets";
// The bus daemon answers its own questions at once: one that does not within this is no help either.
constexpr int busQuestionMs = 250;
// Made once for the process (later asks find it made); a loaded desktop may take a little longer.
constexpr int busConnectMs = 500;

// `unknown`: the bus did not answer in time.
enum class BusPresence { running, startable, none, unknown };

// Set when the bus could not start the service it lists (nothing installed behind the name, or a start that
// failed or timed out): the service then counts as missing until one runs.
std::atomic<bool> startFailed{false};
std::atomic<bool> starting{false};

// What a connection request left behind; owned by the request's callback once the waiter gave up.
struct ConnectWait {
    GMainContext* context = g_main_context_new();
    bool done = false;
    bool abandoned = false;
    GDBusConnection* bus = nullptr;

    ~ConnectWait() {
        if (bus) {
            secret().object_unref(bus);
        }
        g_main_context_unref(context);
    }
};

// The process's shared session connection (libsecret's too), made or found within `timeoutMs`: a bus that
// accepts the connection and never answers would hold a plain connect for good. Null with `answered` false
// when the bus did not answer in time, with `answered` true when it refused; the caller unrefs it.
GDBusConnection* sessionConnection(int timeoutMs, bool& answered) {
    auto* wait = new ConnectWait;
    GCancellable* cancellable = secret().cancellable_new();
    g_main_context_push_thread_default(wait->context);
    secret().bus_get(
        G_BUS_TYPE_SESSION, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* finished = static_cast<ConnectWait*>(data);
            finished->bus = secret().bus_get_finish(result, nullptr);
            finished->done = true;
            if (finished->abandoned) {
                delete finished;
            }
        },
        wait);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    iterateUntil(wait->context, wait->done, due);
    g_main_context_pop_thread_default(wait->context);
    answered = wait->done;
    GDBusConnection* bus = nullptr;
    if (wait->done) {
        bus = std::exchange(wait->bus, nullptr);
        delete wait;
    } else {
        // The request stays with its context, which nobody runs any more: both are left to the process.
        secret().cancellable_cancel(cancellable);
        wait->abandoned = true;
    }
    secret().object_unref(cancellable);
    if (bus) {
        // GLib's shared bus connection would end the whole process when the bus goes away.
        secret().connection_set_exit_on_close(bus, FALSE);
    }
    return bus;
}

GVariant* askBus(GDBusConnection* bus, const char* method, GVariant* arguments, const GVariantType* reply,
                 int timeoutMs) {
    GError* error = nullptr;
    GVariant* answer = secret().connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", method, arguments, reply,
                                                     G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    g_clear_error(&error);
    return answer;
}

// Asks the bus daemon (never the service, which may hang or take seconds to start) whether the name has an
// owner, or else whether the bus can start one.
BusPresence presence() {
    bool answered = false;
    GDBusConnection* bus = sessionConnection(busConnectMs, answered);
    if (!bus) {
        return answered ? BusPresence::none : BusPresence::unknown;
    }
    BusPresence found = BusPresence::unknown;
    if (GVariant* owned = askBus(bus, "NameHasOwner", g_variant_new("(s)", secretsName),
                                 G_VARIANT_TYPE("(b)"), busQuestionMs)) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
        found = has ? BusPresence::running : BusPresence::none;
        if (has) {
            startFailed.store(false);
        } else if (!startFailed.load()) {
            if (GVariant* names =
                    askBus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), busQuestionMs)) {
                GVariantIter* iter = nullptr;
                g_variant_get(names, "(as)", &iter);
                const gchar* name = nullptr;
                while (found == BusPresence::none && g_variant_iter_next(iter, "&s", &name)) {
                    if (g_strcmp0(name, secretsName) == 0) {
                        found = BusPresence::startable;
                    }
                }
                g_variant_iter_free(iter);
                g_variant_unref(names);
            } else {
                found = BusPresence::unknown;
            }
        }
    }
    secret().object_unref(bus);
    return found;
}

// Has the bus start the service it lists, on a thread of its own (a start may take as long as the bus
// allows, 25 s by default); one start at a time. A start that fails marks the service missing.
void startInBackground() {
    if (starting.exchange(true)) {
        return;
    }
    startingSince.store(nowMs());
    std::thread starter([] {
        bool answered = false;
        if (GDBusConnection* bus = sessionConnection(busConnectMs, answered)) {
            GVariant* started = askBus(bus, "StartServiceByName", g_variant_new("(su)", secretsName, 0u),
                                       G_VARIANT_TYPE("(u)"), -1);
            if (started) {
                g_variant_unref(started);
            } else {
                startFailed.store(true);
            }
            secret().object_unref(bus);
        }
        startingSince.store(0);
        starting.store(false);
    });
    pthread_setname_np(starter.native_handle(), "velmora.keyring");
    starter.detach();
}

// False while a call or a start has waited for the service past a moment, or since a call went unanswered.
bool serviceAnswers() {
    if (unanswered.load()) {
        return false;
    }
    const qint64 now = nowMs();
    for (const qint64 since : {waitingSince.load(), startingSince.load()}) {
        if (since != 0 && now - since > answerWithin.count()) {
            return false;
        }
    }
    return true;
}

// Said once: a desktop without a keyring is a lasting state, not an event.
void logMissingService() {
    static std::once_flag told;
    std::call_once(told, [] {
        SupportDiagnostics::log(
            QStringLiteral("diagnostic"),
            {{QStringLiteral("message"), QStringLiteral("no Secret Service on the session bus")}});
    });
}

// Runs `body` with a connected call, one call at a time; without a session bus, libsecret or a Secret Service
// on the bus, answers Unavailable at once. The main thread never waits for the bus to start a service.
template <typename Body>
Keychain::Status withService(std::chrono::milliseconds timeout, bool mayPrompt, Body&& body) {
    if (!SecretLibrary::api()) {
        // Said once, and before any lock: the log never waits behind a keychain call.
        static std::once_flag told;
        std::call_once(told, [] {
            SupportDiagnostics::log(QStringLiteral("diagnostic"),
                                    {{QStringLiteral("message"), SecretLibrary::loadError()}});
        });
        return Keychain::Status::Unavailable;
    }
    if (!SecretServiceKeychain::sessionBusKnown()) {
        return Keychain::Status::Unavailable;
    }
    const bool onMainThread = ThreadCheck::isMainThread();
    // Nobody who must not wait queues behind a call to a keyring that hangs.
    const bool hurried = onMainThread || quitting.load();
    if (hurried && !serviceAnswers()) {
        return Keychain::Status::Unavailable;
    }
    switch (presence()) {
    case BusPresence::running:
        break;
    case BusPresence::startable:
        if (onMainThread) {
            startInBackground();
            return Keychain::Status::Unavailable;
        }
        break;
    case BusPresence::unknown:
        if (onMainThread) {
            return Keychain::Status::Unavailable;
        }
        break;
    case BusPresence::none:
        logMissingService();
        return Keychain::Status::Unavailable;
    }
    std::unique_lock lock(callMutex(), std::defer_lock);
    if (onMainThread) {
        if (!lock.try_lock_for(mainThreadWait)) {
            return Keychain::Status::Unavailable;
        }
    } else {
        lock.lock();
        // The call it waited behind may have found the keyring hanging, or the process may be quitting.
        if (quitting.load() && !serviceAnswers()) {
            return Keychain::Status::Unavailable;
        }
    }
    Call call(timeout, mayPrompt, onMainThread);
    if (!call.connect() || !call.unlockDefaultCollection()) {
        return call.failure();
    }
    return body(call);
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout)
    : m_timeout(timeout) {}

bool SecretServiceKeychain::sessionBusKnown() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

Keychain::ReadResult SecretServiceKeychain::read(const QString& service, const QString& account) {
    return readItem(service, account, true);
}

Keychain::ReadResult SecretServiceKeychain::readWithoutPrompt(const QString& service,
                                                              const QString& account) {
    return readItem(service, account, false);
}

Keychain::Presence SecretServiceKeychain::servicePresence() {
    if (!SecretLibrary::api() || !sessionBusKnown()) {
        return Keychain::Presence::absent;
    }
    switch (presence()) {
    case BusPresence::running:
    case BusPresence::startable:
        return Keychain::Presence::present;
    case BusPresence::none:
        return Keychain::Presence::absent;
    case BusPresence::unknown:
        break;
    }
    return Keychain::Presence::unknown;
}

bool SecretServiceKeychain::serviceResponsive() {
    return serviceAnswers();
}

void SecretServiceKeychain::prepareForQuit() {
    quitting.store(true);
    DeadlineWatch::shared().move(std::chrono::steady_clock::now() + quitGrace, false);
}

void SecretServiceKeychain::allowPrompt() {
    promptRefused.store(false);
    mainThreadMayPrompt.store(true);
    // The user acts: the keyring may have come back since it last hung (restarted, or started at last).
    unanswered.store(false);
}

Keychain::ReadResult SecretServiceKeychain::readItem(const QString& service, const QString& account,
                                                     bool mayPrompt) {
    QByteArray data;
    const Status status = withService(m_timeout, mayPrompt, [&](Call& call) {
        const auto items = call.find(service, account, true);
        if (!items) {
            return call.failure();
        }
        if (items->empty()) {
            return Status::NotFound;
        }
        SecretItem* item = items->first();
        if (!secret().item_load_secret_sync(item, call.cancellable(), call.error())) {
            return call.failure();
        }
        const Value value(secret().item_get_secret(item));
        if (!value) {
            return Status::Failure;
        }
        gsize length = 0;
        const gchar* bytes = secret().value_get(value.get(), &length);
        data = QByteArray(bytes, qsizetype(length));
        return Status::Success;
    });
    return {status, data};
}

Keychain::Status SecretServiceKeychain::update(const QString& service, const QString& account,
                                               const QByteArray& data) {
    return withService(m_timeout, true, [&](Call& call) {
        // Setting the secret leaves the item's attributes (its accessibility among them) as they were.
        const Value value = secretValue(data);
        return call.forEachItem(service, account, [&](SecretItem* item) {
            return secret().item_set_secret_sync(item, value.get(), call.cancellable(), call.error());
        });
    });
}

Keychain::Status SecretServiceKeychain::add(const QString& service, const QString& account,
                                            const QByteArray& data, Accessibility accessibility) {
    return withService(m_timeout, true, [&](Call& call) {
        // The service would silently replace an item with the same attributes, and keep a second one when
        // only the accessibility differs: an existing item, locked or not, makes the add a duplicate.
        const auto items = call.find(service, account, false);
        if (!items) {
            return call.failure();
        }
        if (!items->empty()) {
            return Status::Duplicate;
        }
        const Attributes attributes = itemAttributes(service, account);
        g_hash_table_insert(attributes.get(), g_strdup("accessibility"),
                            g_strdup(accessibilityText(accessibility)));
        const QByteArray label = (account + QStringLiteral(" (") + service + u')').toUtf8();
        const Value value = secretValue(data);
        if (!secret().service_store_sync(call.service(), &itemSchema(), attributes.get(),
                                         SECRET_COLLECTION_DEFAULT, label.constData(), value.get(),
                                         call.cancellable(), call.error())) {
            return call.failure();
        }
        return Status::Success;
    });
}

Keychain::Status SecretServiceKeychain::remove(const QString& service, const QString& account) {
    return withService(m_timeout, true, [&](Call& call) {
        return call.forEachItem(service, account, [&](SecretItem* item) {
            return secret().item_delete_sync(item, call.cancellable(), call.error());
        });
    });
}
