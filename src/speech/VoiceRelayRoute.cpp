/*
 * Tests the relay's preconditions in order, dereferencing the ticket only once it is present.
 */
#include "speech/VoiceRelayRoute.h"

bool VoiceRelayRoute::canUseRelay(const std::optional<QUrl>& relayURL,
                                  const std::optional<QString>& relayTicket, bool failed) {
    return !failed && relayURL && relayTicket && !relayTicket->isEmpty();
}
