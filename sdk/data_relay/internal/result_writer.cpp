#include "sdk/data_relay/internal/result_writer.h"

#include <utility>

namespace kestrune::data_relay::internal {

const Error& EOFError() {
  static const Error e = PlainError("EOF");
  return e;
}

ResultWriter::ResultWriter(Write write) : write_(std::move(write)) {}

std::deque<ResultWriter::Pending> ResultWriter::takeQueue() {
  std::deque<Pending> out;
  out.swap(queue_);
  return out;
}

void ResultWriter::Send(datarelay::Result r, Sent sent) {
  std::unique_lock<std::mutex> l(mu_);
  if (over_) {
    l.unlock();
    sent(EOFError());
    return;
  }
  queue_.push_back(Pending{std::move(r), std::move(sent)});
  if (writing_) return;  // the thread writing now takes it in turn
  writing_ = true;
  std::deque<Pending> failed;
  while (!queue_.empty() && !over_) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    const bool more = !queue_.empty();
    l.unlock();
    // write_ stays as it is while writing_ is set: Close waits for this
    // thread before it lets the stream go.
    const bool ok = write_(p.msg, more);
    p.msg = datarelay::Result();  // a large reply goes before the callbacks run
    p.sent(ok ? Error() : EOFError());
    l.lock();
    if (!ok) {
      // The call is over: nothing queued can go out any more.
      over_ = true;
      failed = takeQueue();
    }
  }
  writing_ = false;
  l.unlock();
  writerGone_.notify_all();
  for (Pending& p : failed) p.sent(EOFError());
}

bool ResultWriter::Close(const std::function<bool()>& closeSend) {
  std::deque<Pending> failed;
  {
    std::unique_lock<std::mutex> l(mu_);
    over_ = true;
    // The write in flight ends with its call, which is over or being
    // cancelled when the stream closes.
    writerGone_.wait(l, [&] { return !writing_; });
    failed = takeQueue();
    write_ = nullptr;
  }
  for (Pending& p : failed) p.sent(EOFError());
  return closeSend();
}

}  // namespace kestrune::data_relay::internal
