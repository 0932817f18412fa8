// A history pull answer, merged into a database of its own: the envelopes of the answer as the backend sent
// them, and an envelope whose sealed payload opens to the input (what another device of the account could
// have sealed). Also the stored entry's two readers, which must agree wherever the quick one reads.
#include "FuzzInput.h"
#include "base/Crypto.h"
#include "base/Error.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryEntry.h"
#include "history/HistoryLocalCipher.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

const QByteArray syncKey(32, '\x07');
std::shared_ptr<HistoryDatabase> database;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    static QTemporaryDir folder;
    database = HistoryDatabase::open(folder.path(), QStringLiteral("fuzz"), [](const QString& owner, bool) {
        return HistoryLocalCipher::withKey(owner, QByteArray(32, '\x11'));
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzzBytes(data, size);
    const QString keyId = Crypto::sha256Hex(syncKey);
    try {
        database->applyResponse(fuzzAnswer(bytes), syncKey, keyId, 0);
    } catch (const Error&) {
    }
    HistoryDatabase::Envelope envelope{QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                                       QStringLiteral("0e5d1c2b-3a49-4f6e-8d7c-1b2a39485766"),
                                       1700000000000,
                                       1700000000000,
                                       false,
                                       0,
                                       {}};
    try {
        envelope.payload = HistoryDatabase::sealSyncPayload(bytes, syncKey, keyId, envelope);
        database->applyRemote({envelope}, syncKey, keyId, 0);
    } catch (const Error&) {
    }

    const std::optional<HistoryEntry> flat = HistoryEntry::decodeFlat(bytes);
    std::optional<HistoryEntry> tree;
    try {
        tree = HistoryEntry::decodeTree(bytes);
    } catch (const Error&) {
    }
    if (flat && (!tree || *flat != *tree)) {
        std::abort();
    }
    if (tree && HistoryEntry::decode(tree->encoded()) != *tree) {
        std::abort();
    }
    return 0;
}
