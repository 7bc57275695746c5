#include "sdk/conn/mq/internal/outage.h"

#include <ctime>

#include "base/duration.h"
#include "base/format.h"

namespace kestrune::mq::internal {
namespace {

std::string wallClockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string Roughly(std::chrono::steady_clock::duration d) {
  return FormatDuration(std::chrono::round<std::chrono::duration<int64_t, std::deci>>(d));
}

void OutageLog::Lost(Clock::time_point now) {
  if (down_) return;
  down_ = true;
  downSince_ = now;
}

std::optional<std::string> OutageLog::Failed(const std::string& text, Clock::time_point now) {
  Lost(now);
  if (failed_++ == 0) {
    firstFailed_ = now;
    firstFailedClock_ = wallClockNow();
  }
  if (written_.insert(text).second) {
    lastWritten_ = now;
    return text;
  }
  if (now - lastWritten_ < kSummaryEvery) return std::nullopt;
  lastWritten_ = now;
  return Sprintf("%s still not connected: %d tries failed since %s (%s), the last: %s", name_,
                 failed_, firstFailedClock_, Roughly(now - firstFailed_), text);
}

std::string OutageLog::connectedLine(Clock::time_point up) const {
  std::string line = Sprintf("%s connected again after %s down", name_, Roughly(up - downSince_));
  if (failed_ > 0) line += Sprintf(" (%d %s failed)", failed_, failed_ == 1 ? "try" : "tries");
  return line;
}

std::optional<std::string> OutageLog::Connected(Clock::time_point now) {
  if (!down_) return std::nullopt;
  lastUp_ = now;
  if (announced_) return std::nullopt;
  announced_ = true;
  failedWhenAnnounced_ = failed_;
  return connectedLine(now);
}

std::optional<std::string> OutageLog::Held() {
  if (!down_) return std::nullopt;
  std::optional<std::string> line;
  if (failed_ > failedWhenAnnounced_) line = connectedLine(lastUp_);
  down_ = false;
  failed_ = 0;
  written_.clear();
  announced_ = false;
  return line;
}

}  // namespace kestrune::mq::internal
