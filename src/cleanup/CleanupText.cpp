#include "cleanup/CleanupText.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace CleanupText {

QStringList graphemes(const QString& text) {
    QStringList result;
    if (text.isEmpty()) {
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without the break rules every UTF-16 unit stands alone; never expected with a working ICU.
        for (QChar unit : text) {
            result.append(QString(unit));
        }
        return result;
    }
    const icu::UnicodeString input(false, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
    breaks->setText(input);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        result.append(text.mid(start, end - start));
    }
    return result;
}

} // namespace CleanupText
