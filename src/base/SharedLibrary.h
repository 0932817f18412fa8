#pragma once

#include <QLatin1StringView>
#include <QString>

#include <mutex>
#include <type_traits>

// A system library opened at its first use rather than linked, so that the dynamic loader does not map it and
// what it brings at every start. A library is opened for the whole process and never closed: what it starts
// (threads, registered types, connections) may outlive every caller.
namespace SharedLibrary {

// Opens `file`, or sets `failure` to "<name> cannot be loaded: <reason>" and answers null.
void* open(const char* file, QLatin1StringView name, QString& failure);

// Binds a table's entries, every one or none: each missing symbol sets `failure` to "<name> lacks <symbol>",
// and `complete` then stays false. Each entry has the type of the function the library's headers declare.
class Binder {
public:
    Binder(QLatin1StringView name, QString& failure)
        : m_name(name)
        , m_failure(failure) {}

    template <typename Entry>
    void operator()(void* library, Entry& entry, const char* symbol) {
        static_assert(std::is_pointer_v<Entry>);
        entry = reinterpret_cast<Entry>(find(library, symbol));
    }
    bool complete() const { return m_complete; }

private:
    void* find(void* library, const char* symbol);

    QLatin1StringView m_name;
    QString& m_failure;
    bool m_complete = true;
};

// Loads a library's table once, on the first call from any thread. `load` fills the table and answers whether
// it is usable; otherwise it has set the failure, and every later call answers the same.
template <typename Api>
class Loader {
public:
    using Load = bool (*)(Api& table, QString& failure);

    explicit constexpr Loader(Load load)
        : m_load(load) {}

    const Api* api() {
        std::call_once(m_once, [this] {
            if (m_load(m_table, m_failure)) {
                m_loaded = &m_table;
            }
        });
        return m_loaded;
    }
    QString loadError() {
        api();
        return m_failure;
    }

private:
    Load m_load;
    std::once_flag m_once;
    Api m_table{};
    const Api* m_loaded = nullptr;
    QString m_failure;
};

} // namespace SharedLibrary
