// The personal repository's JSON: the quick reader of the store's own form and the strict tree decoder must
// agree on everything the quick one reads.
#include "FuzzInput.h"
#include "base/Error.h"
#include "personal/PersonalJsonReader.h"
#include "personal/PersonalSyncState.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzzBytes(data, size);
    const std::optional<PersonalSyncState> quick = PersonalJsonReader::state(bytes);
    std::optional<PersonalSyncState> tree;
    try {
        tree = PersonalSyncState::decode(bytes);
    } catch (const Error&) {
    }
    if (quick && (!tree || *quick != *tree)) {
        std::abort();
    }
    if (tree) {
        // A state that decoded is written back in a form both readers take again.
        const QByteArray encoded = tree->encoded();
        if (PersonalSyncState::decode(encoded) != *tree) {
            std::abort();
        }
    }
    return 0;
}
