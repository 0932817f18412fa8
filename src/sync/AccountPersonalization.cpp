#include "sync/AccountPersonalization.h"

AccountPersonalization& AccountPersonalization::shared() {
    static AccountPersonalization* binding = new AccountPersonalization; // lives for the whole process
    return *binding;
}

void AccountPersonalization::accountChanged() {}
