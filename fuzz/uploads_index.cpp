// The uploads listing the backend answers.
#include "FuzzInput.h"
#include "base/Error.h"
#include "uploads/VelmoraUpload.h"

// Decodes the input and passes each resulting file to folder, discarding what it returns; an Error
// counts as ordinary rejection, other exceptions escape.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const VelmoraUpload::Index index = VelmoraUpload::decodeIndex(fuzzBytes(data, size));
        for (const VelmoraUpload::File& file : index.files) {
            VelmoraUpload::folder(file);
        }
    } catch (const Error&) {
    }
    return 0;
}
