#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Whether a session's voice relay route failed; once set it stays set for the session. A value.
struct VoiceRelayRoute {
    bool failed = false;
    std::optional<QString> failReason;

    // True only while the route has not failed and the access carries a relay URL and a non-empty ticket.
    static bool canUseRelay(const std::optional<QUrl>& relayURL, const std::optional<QString>& relayTicket,
                            bool failed);
};
