#pragma once

class QUrl;

// Opens things outside the application: web pages in the default browser, and the desktop's own settings
// where the user grants what dictation needs. Main thread only.
class UrlOpener {
public:
    enum class PrivacyPane { microphone, accessibility };

    virtual ~UrlOpener() = default;

    // False when no handler took the address.
    virtual bool openURL(const QUrl& url) = 0;
    // Opens the desktop's settings page for the pane (its sound settings for the microphone, its
    // accessibility settings for the other); false when this desktop has none that can be opened.
    virtual bool openPrivacySettings(PrivacyPane pane) = 0;

    static UrlOpener& current();
    static void setCurrent(UrlOpener* opener); // nullptr restores the desktop's
};
