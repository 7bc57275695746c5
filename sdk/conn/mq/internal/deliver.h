// Hands one received message to a subscription's handler, for every
// connector alike.
#pragma once

#include <string>
#include <string_view>

#include "sdk/conn/mq/mq.h"

namespace kestrune::mq::internal {

// Calls handler with the full topic, that topic split at sep by splitN and
// the payload. A handler that throws has nobody to report to (the delivery
// came from the broker, not from a caller): its failure is logged at ERROR
// and the subscription goes on with its next message instead of ending the
// process.
void Deliver(const Handler& handler, const std::string& topic, std::string_view sep, int splitN,
             std::string_view payload);

// Logs a message that could not be handed to its handler (the same line as a
// failing handler: either way the message was not handled).
void LogDeliveryError(const std::string& topic, std::string_view what);

}  // namespace kestrune::mq::internal
