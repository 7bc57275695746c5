// The Results of one request stream, written in the order they were sent,
// one write at a time and each whole.
//
// A sender never waits for the Results queued before its own: the thread
// that finds no write in flight writes the queue until it is empty, and
// every sender learns through its callback whether its Result went out
// (EOF once the stream is over). The writer knows nothing of gRPC: it is
// given the blocking write of its stream.
//
//   ResultWriter w([&](const Result& r, bool more) { return call->Write(r, opts(more)); });
//   w.Send(result, [](const Error& err) { if (err) logUnsent(err); });
//   ...                                   // the stream's last read failed
//   bool closed = w.Close([&] { return call->WritesDone(); });
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "apiclient/datarelay/datarelay.h"
#include "base/error.h"

namespace kestrune::data_relay::internal {

// Go's io.EOF: what a send reports once its stream is over, and what a
// stream's receive reports when the service ended it cleanly.
const Error& EOFError();

class ResultWriter {
 public:
  using Sent = std::function<void(const Error&)>;
  // Writes one Result and returns once the transport has it; false when the
  // stream is over. `more`: other Results are queued behind it, so the
  // transport may hold it back and send them together.
  using Write = std::function<bool(const datarelay::Result&, bool more)>;

  explicit ResultWriter(Write write);
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  // Queues r behind the Results sent before it. `sent` is called once,
  // without an error when r went out, with EOF when the stream was over
  // first; on the thread that wrote r, which may be another sender's.
  void Send(datarelay::Result r, Sent sent);

  // Ends the writing, once: waits for the write in flight, fails what is
  // still queued (and every later Send) with EOF, then closes the sending
  // side with `closeSend` while nothing else writes, and returns what it
  // returned. The stream's write is never called again afterwards.
  bool Close(const std::function<bool()>& closeSend);

 private:
  struct Pending {
    datarelay::Result msg;
    Sent sent;
  };
  // Under mu_: takes the queue, to be failed outside the lock.
  std::deque<Pending> takeQueue();

  std::mutex mu_;
  std::condition_variable writerGone_;
  Write write_;                 // guarded by mu_; called only by the writer, outside mu_
  std::deque<Pending> queue_;   // guarded by mu_
  bool writing_ = false;        // guarded by mu_: a thread is writing the queue
  bool over_ = false;           // guarded by mu_: a write failed or Close began
};

}  // namespace kestrune::data_relay::internal
