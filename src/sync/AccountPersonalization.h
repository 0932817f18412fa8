#pragma once

// The binding of personal data to the signed-in account. What exists so far is the call every change of
// session, e-mail or personal account id makes.
class AccountPersonalization {
public:
    static AccountPersonalization& shared();

    // On the main thread: re-reads the session and "personalAccountID" and opens, switches or closes the
    // account's personal data. Opening and switching come with personal sync; the local sign-out has already
    // set the personal owner back to "local" when it calls this.
    void accountChanged();
};
