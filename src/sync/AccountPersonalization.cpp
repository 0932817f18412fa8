#include "sync/AccountPersonalization.h"

#include "base/ThreadCheck.h"

AccountPersonalization& AccountPersonalization::shared() {
    static AccountPersonalization* binding = new AccountPersonalization; // lives for the whole process
    return *binding;
}

void AccountPersonalization::accountChanged() {
    VELMORA_ASSERT_MAIN_THREAD();
}
