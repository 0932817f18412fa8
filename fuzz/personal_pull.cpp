// A personal sync page as the backend answers it: its operations, the checks each passes before it is
// folded, and the fields a sealed payload opens to (the input sealed under a fixed key, as another device of
// the account would have sealed it).
#include "FuzzInput.h"
#include "base/Error.h"
#include "personal/PersonalCrypto.h"
#include "sync/PersonalSyncOperations.h"
#include "sync/PersonalSyncRun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzzBytes(data, size);
    const QByteArray key(32, '\x5a');
    try {
        int skipped = 0;
        for (PersonalOperation& operation : PersonalSync::decodeOperations(fuzzAnswer(bytes), skipped)) {
            PersonalSync::validateRemote(operation, QStringLiteral("fuzz-device"));
            try {
                PersonalSync::openOperation(operation, key);
            } catch (const Error&) {
            }
        }
    } catch (const Error&) {
    }
    PersonalOperation sealed{QStringLiteral("op"),
                             PersonalCategory::Words,
                             QStringLiteral("entity"),
                             QStringLiteral("upsert"),
                             1,
                             1,
                             QStringLiteral("other-device"),
                             QString(),
                             std::nullopt};
    try {
        const QByteArray box = PersonalCrypto::seal(
            bytes, key, PersonalSync::operationContext(PersonalSync::keyId(key), sealed));
        sealed.payload = QString::fromLatin1(box.toBase64());
        PersonalSync::openOperation(sealed, key);
    } catch (const Error&) {
    }
    return 0;
}
