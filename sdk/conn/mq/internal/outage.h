// What a connector writes about one outage of its broker link, so that an
// outage of any length leaves a readable log: the first failed try at ERROR
// with its reason, then, while the same failure goes on, at most one line a
// minute saying how many tries have failed and since when; a different
// failure is written when it first appears. The reconnection is written at
// INFO with how long the link was down.
//
// A link that connects and drops again (a connection that does not stay
// up counts as a failed try) writes like one that cannot connect: its first
// reconnection at INFO, and once a connection has held, the line again
// when tries failed after that first one.
//
//   OutageLog log("rabbitmq");
//   log.Lost(now);                                      // the link went down
//   if (auto line = log.Failed(err.Text(), now)) logger::Errorf("%s", *line);
//   if (auto line = log.Connected(now)) logger::Infof("%s", *line);  // "... connected again
//   after 12.5s down" if (auto line = log.Held()) logger::Infof("%s", *line);     // the outage is
//   over
//
// Not safe for concurrent use: the link's own thread owns it.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace kestrune::mq::internal {

// A duration to the tenth of a second ("1m19.9s"), plenty for a human
// reading how long a link was down or blocked.
std::string Roughly(std::chrono::steady_clock::duration d);

class OutageLog {
 public:
  using Clock = std::chrono::steady_clock;
  // While the same failure goes on, a summary line at most this often.
  static constexpr auto kSummaryEvery = std::chrono::minutes(1);

  // name begins the lines it makes ("rabbitmq").
  explicit OutageLog(std::string name) : name_(std::move(name)) {}

  // The link was lost (a connection that had stayed up ended).
  void Lost(Clock::time_point now);
  // A try failed with `text`: the line to write at ERROR, if one is due.
  std::optional<std::string> Failed(const std::string& text, Clock::time_point now);
  // A try succeeded: the line to write at INFO when it is the first of the
  // outage. The outage goes on until Held.
  std::optional<std::string> Connected(Clock::time_point now);
  // The connection has stayed up long enough to count: the outage is over.
  // The line to write at INFO when tries failed after its first
  // reconnection (written with the downtime up to the last one).
  std::optional<std::string> Held();

 private:
  std::string connectedLine(Clock::time_point up) const;

  const std::string name_;
  bool down_ = false;
  Clock::time_point downSince_{};    // when the link went down
  int failed_ = 0;                   // failed tries in this outage
  Clock::time_point firstFailed_{};  // when the first of them failed
  std::string firstFailedClock_;     // the same, as a wall-clock time
  std::set<std::string> written_;    // the failures written in this outage
  Clock::time_point lastWritten_{};  // when a failure line was last written
  bool announced_ = false;           // a reconnection of this outage was written
  int failedWhenAnnounced_ = 0;      // failed_ then
  Clock::time_point lastUp_{};       // the last reconnection of this outage
};

}  // namespace kestrune::mq::internal
