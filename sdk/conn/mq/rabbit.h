// RabbitMQ connector of the message queue (AMQP 0-9-1 over rabbitmq-c).
//
// Topic parts are joined with "." into the routing key (publish) or binding
// key and consumer tag (consume). The exchange, and for a subscription the
// queue, come from the call's Context under the text keys "exchange" and
// "queue", as std::string values (an empty text names AMQP's default
// exchange). A publish whose Context names no exchange goes to the
// configured one (RabbitMQConfig::Exchange), so that callers of the
// broker-neutral MQ interface need not know it; with none configured it
// fails with "context exchange not found". A subscription always needs both
// names in its Context.
//
//   auto ctx = WithValue(WithValue(Background(), ContextKey("exchange"), std::string("ex")),
//                        ContextKey("queue"), std::string("q"));
//   err = rabbit->Consume(ctx, {"dataRelay", "topics"}, -1, handler);  // binds "dataRelay.topics"
//   err = rabbit->Publish(Background(), {"dataRelay", "topics"}, payload);  // to cfg.Exchange
//
// Publishing does not declare the exchange: it must exist on the broker
// (the broker refuses the publish otherwise, and the error says so).
//
// When the connection is lost (a broker restart, a forced close, a silent
// broker) the connector connects again by itself: at once after the first
// connection or one that had stayed up (30 s); otherwise, and between
// failed tries, after a growing pause (1 s, x1.6, up to 10 s, each +/-20 %:
// 8 to 12 s once grown). A reconnection that did not stay up 30 s, and a
// connection that an operation's time-out ended, count as failed tries. A
// failure is logged at ERROR ("创建AMQP客户端错误: ..." with the password
// masked, or "rabbitmq connection lost: ...") when it first appears, then
// once a minute while it goes on; the reconnection at INFO with how long
// the link was down.
//
// A publish that met the loss before any frame of its message was written
// is sent on the new connection when the connector connects again at once;
// when it pauses first, that publish fails with the loss, and the
// operations queued behind it with "channel/connection is not open: ..."
// and the reason, as every operation does during a pause. One whose frames
// were written fails with the loss (the broker may have it: never two
// copies). While a try is under way operations wait for its outcome.
//
// Every operation ends within 30 s: after that its socket is shut down (a
// broker that never answers, or that stopped reading in the middle of a
// message) and the connection is let go. While the broker blocks publishing
// (connection.blocked, a memory or disk alarm) every operation fails at
// once with "the broker blocked publishing: <its reason>", one that was
// waiting for its reply when the block came included, and the connection
// stays; the block is logged at WARN, its end at INFO. Subscriptions end
// with the connection they were made on and are not made again; the
// connector runs no callbacks.
#pragma once

#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mq.h"

namespace kestrune::mq {

// Dials the broker (heartbeat 10 s, locale "en_US"); a failure gives
// "创建AMQP客户端错误: ..." with the password masked. The clean-up action ends a
// pause, a dial or an operation under way at once (that operation, and any
// after it, fails with ErrClosed) and closes the connection, logging
// "rabbitmq close error: %s" when that fails.
NewResult NewRabbitClient(const RabbitMQConfig& cfg);

}  // namespace kestrune::mq
