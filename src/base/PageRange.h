#pragma once

#include <QtGlobal>

// A half-open range of list indices, start..<end.
struct PageRange {
    qint64 start = 0;
    qint64 end = 0;

    bool isEmpty() const { return start >= end; }
    bool operator==(const PageRange&) const = default;
};

// The indices of one page of a paged list. A page number past either end gives the first or last page, so
// any list with an item shows something; an empty list or a page size below 1 gives the empty range.
PageRange pageRange(qint64 count, qint64 page, qint64 pageSize);
