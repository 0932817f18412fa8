/*
 * Clamps the page number, then cuts the last page at the count: 25 items, page 7, size 10 give
 * 20..<25.
 */
#include "base/PageRange.h"

#include <algorithm>

PageRange pageRange(qint64 count, qint64 page, qint64 pageSize) {
    if (pageSize < 1 || count < 1) {
        return {};
    }
    const qint64 lastPage = (count + pageSize - 1) / pageSize - 1;
    const qint64 start = std::clamp<qint64>(page, 0, lastPage) * pageSize;
    return {start, std::min(start + pageSize, count)};
}
