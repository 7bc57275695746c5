// MQTT connector of the message queue (MQTT 3.1.1 over paho).
//
// Topic parts are joined with "/". Publishes are QoS 0, not retained, and
// wait until the client has handled the message. The session is clean and
// the client reconnects by itself, but a reconnection does not restore
// subscriptions: Connect callbacks are where a user subscribes again.
#pragma once

#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"

namespace kestrune::mq {

// Connects at once (the first connection is not retried) and returns the
// connector with a clean-up action that disconnects, allowing 250 ms for
// work in progress. KeepAlive, ConnectTimeout and ProtocolVersion of cfg are
// ignored: 60 s, 20 s and MQTT 3.1.1 always.
NewResult NewMQTTClient(const MQTTConfig& cfg);

}  // namespace kestrune::mq
