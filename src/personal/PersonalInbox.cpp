/*
 * Stores each operation as its own sealed file and turns the waiting files back into an ordered
 * list. Writing encodes, seals and atomically replaces; reading lists the folder, filters the
 * names, opens and decodes each file, then sorts. The operation id ties the steps together: it
 * gives the file name and is part of the associated data, so a file opens only under the name it
 * was written with. One damaged file is moved out of the way, while a failure that says nothing
 * about a single file's content ends the read.
 */
#include "personal/PersonalInbox.h"

#include "base/AtomicFile.h"
#include "base/PosixError.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalFiles.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalOrder.h"
#include "personal/PersonalStorage.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PersonalInbox {

namespace {
const QByteArray sealedSuffix = QByteArrayLiteral(".sealed");

QString inboxFolder(const QString& owner) {
    return PersonalStorage::folder(owner) + QStringLiteral("/inbox");
}

// Writer and reader must build this identically. Since it holds the owner and the id, a file
// renamed to another id or copied to another owner's inbox fails to open and is treated as
// damaged.
QByteArray associatedData(const QString& owner, const QString& id) {
    return (owner % u'|' % id).toUtf8();
}

// The names in a folder, in listing order; none when the folder does not exist, PosixError otherwise.
std::optional<QList<QByteArray>> listNames(const QString& folder) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw PosixError(errno);
    }
    QList<QByteArray> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            // Saved before closedir, which may itself change errno.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) {
                throw PosixError(error);
            }
            return names;
        }
        names.append(QByteArray(entry->d_name));
    }
}

// Keeps a damaged file for inspection instead of letting it block every later fold. False when it could not
// be moved (it then stays where it is and is skipped again next time).
bool moveAside(const QString& file, const QString& name, const QString& damagedFolder) {
    try {
        PersonalFiles::makeFolders(damagedFolder);
    } catch (const PosixError&) {
        return false;
    }
    QString target = damagedFolder + u'/' + name;
    // rename silently replaces an existing target, so a free name is sought first to keep earlier
    // damaged files: with "a.sealed" and "a.sealed.1" already there, the next one becomes
    // "a.sealed.2".
    for (int n = 1; QFile::exists(target); ++n) {
        target = damagedFolder + u'/' + name + u'.' + QString::number(n);
    }
    return std::rename(QFile::encodeName(file).constData(), QFile::encodeName(target).constData()) == 0;
}

enum class EntryKind { Ours, Gone, BadName, NotAFile };

// Whether a listed name is an inbox file of ours: a regular file (never a folder, nor a link that could lead
// anywhere) with a UTF-8 name, the only names our writer makes. Fails only when the attributes of an entry
// that is there cannot be read.
EntryKind entryKind(const QString& folder, const QByteArray& name) {
    // Checked before the path is built, because the name passes through a QString: invalid bytes
    // would be replaced on the way and lstat would look at a different name.
    if (!Text::decodeUtf8(name)) {
        return EntryKind::BadName;
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(folder + u'/' + QString::fromUtf8(name)).constData(), &st) != 0) {
        if (errno == ENOENT) {
            return EntryKind::Gone;
        }
        throw PosixError(errno);
    }
    return S_ISREG(st.st_mode) ? EntryKind::Ours : EntryKind::NotAFile;
}

void checkFileName(const QString& id) {
    // A slash would lead to another folder, and a zero character would cut the path short when it
    // is handed to the system as a C string.
    if (id.isEmpty() || id == u"." || id == u".." || id.contains(u'/') || id.contains(QChar(0))) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("operation id is not a file name"));
    }
}
} // namespace

void append(const PersonalLocalOperation& operation, const QString& owner) {
    if (PersonalStorage::isHostApp()) {
        PersonalStorage::withLearningLock(owner, [&] { write(owner, operation); });
    } else {
        PersonalKeyboardLearning::withJournalLock(
            owner, [&] { PersonalKeyboardLearning::appendOperation(operation, owner); });
    }
}

void write(const QString& owner, const PersonalLocalOperation& operation) {
    // Comes first, so a refused id leaves no folder or file behind.
    checkFileName(operation.id);
    const QString folder = inboxFolder(owner);
    PersonalFiles::makeFolders(folder);
    const QByteArray json = operation.encoded();
    const QByteArray key = PersonalCrypto::key(owner);
    const QByteArray sealed = PersonalCrypto::seal(json, key, associatedData(owner, operation.id));
    AtomicFile::writeOrThrow(folder + u'/' + operation.id + u".sealed", sealed);
}

void remove(const QString& owner, const QString& id) {
    checkFileName(id);
    const QString path = inboxFolder(owner) + u'/' + id + u".sealed";
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        throw PosixError(errno, QStringLiteral("remove inbox file"));
    }
}

int count(const QString& owner) {
    try {
        const auto names = listNames(inboxFolder(owner));
        if (!names) {
            return 0;
        }
        // Goes by name alone, without attributes or key, so it can exceed what read returns: a
        // folder named "x.sealed" or a damaged file counts here. The size test asks for at least
        // one character before the seven of ".sealed".
        return int(std::count_if(names->cbegin(), names->cend(), [](const QByteArray& name) {
            return name.size() >= 8 && name.endsWith(sealedSuffix);
        }));
    } catch (const std::exception&) {
        return 0;
    }
}

QList<Entry> read(const QString& owner) {
    const QString personalFolder = PersonalStorage::folder(owner);
    const QString folder = personalFolder + QStringLiteral("/inbox");
    const auto names = listNames(folder);
    QList<QString> files;
    for (const QByteArray& name : names.value_or(QList<QByteArray>())) {
        // "x.sealed" has the extension "sealed"; ".sealed" alone is a hidden name without one.
        if (name.size() <= sealedSuffix.size() || !name.endsWith(sealedSuffix)) {
            continue;
        }
        if (const auto kind = entryKind(folder, name); kind != EntryKind::Ours) {
            if (kind != EntryKind::Gone) {
                PersonalStorage::logSkippedEntry(folder, name,
                                                 kind == EntryKind::BadName
                                                     ? QStringLiteral("name is not UTF-8")
                                                     : QStringLiteral("not a regular file"));
            }
            continue;
        }
        files.append(*Text::decodeUtf8(name));
    }
    if (files.isEmpty()) {
        return {};
    }
    // Fetched once, and only when there is a file to open, so an empty inbox needs no key. A
    // failure here leaves every file in place, since none has been judged damaged yet.
    const QByteArray key = PersonalCrypto::key(owner);
    QList<Entry> entries;
    int damaged = 0;
    int kept = 0;
    for (const QString& name : std::as_const(files)) {
        const QString id = name.chopped(sealedSuffix.size());
        const QString path = folder + u'/' + name;
        const auto sealed = AtomicFile::read(path);
        if (!sealed) {
            continue; // removed since the listing
        }
        std::optional<PersonalLocalOperation> operation;
        try {
            // Only a failed opening or decoding marks the file as damaged. Other exceptions leave
            // the loop, so that a passing system problem does not get a good file moved aside.
            operation =
                PersonalLocalOperation::decode(PersonalCrypto::open(*sealed, key, associatedData(owner, id)));
        } catch (const PersonalCrypto::CipherError&) {
        } catch (const Json::DecodeError&) {
        }
        if (operation) {
            entries.append({path, std::move(*operation)});
        } else {
            ++damaged;
            // The file is skipped either way; this counts those that stay in the inbox and will be
            // met again by the next read.
            kept += moveDamaged(owner, path) ? 0 : 1;
        }
    }
    if (damaged > 0) {
        logDamaged(damaged, kept);
    }
    sort(entries);
    return entries;
}

bool moveDamaged(const QString& owner, const QString& file) {
    try {
        return moveAside(file, QFileInfo(file).fileName(),
                         PersonalStorage::folder(owner) + QStringLiteral("/inbox-damaged"));
    } catch (const std::exception&) {
        // Even a failure to find the owner's folder becomes false, so handling a damaged file
        // never ends the caller's read.
        return false;
    }
}

void logDamaged(int count, int unmoved) {
    SupportDiagnostics::log(QStringLiteral("personal_inbox_damaged"),
                            {{QStringLiteral("count"), count}, {QStringLiteral("unmoved"), unmoved}});
}

void sort(QList<Entry>& entries) {
    // Directory listings come in no useful order, so later operations could otherwise be handed
    // out before earlier ones.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return PersonalOrder::precedes(a.second, b.second);
    });
}

} // namespace PersonalInbox
