/*
 * Checks how pageRange turns an item count, zero-based page and page size into a start and an
 * exclusive end.
 */
#include "base/PageRange.h"

#include <gtest/gtest.h>

TEST(PageRange, ClampsThePageAndIsEmptyOnlyWithoutItems) {
    struct Case {
        qint64 count, page, size;
        PageRange expected;
    };
    // With 61 items in pages of 30, page 9 falls back to page 2, {60, 61}; a size below 1 gives
    // {0, 0}.
    const Case cases[] = {
        {0, 0, 30, {0, 0}},    {0, 5, 30, {0, 0}},    {10, 0, 0, {0, 0}},    {10, 0, -3, {0, 0}},
        {61, 2, 30, {60, 61}}, {61, 9, 30, {60, 61}}, {61, -1, 30, {0, 30}}, {30, 1, 30, {0, 30}},
        {60, 1, 30, {30, 60}}, {1, 0, 1, {0, 1}},     {7, 3, 2, {6, 7}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pageRange(c.count, c.page, c.size), c.expected)
            << c.count << " items, page " << c.page << " of " << c.size;
    }
}
