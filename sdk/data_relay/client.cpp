#include "sdk/data_relay/client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/grpc/grpc_context.h"

namespace kestrune::data_relay {

using datarelay::DataRelayInstanceStartRequest;
using datarelay::HttpProxyRequest;
using datarelay::Result;

namespace {

const Config& relayCfg() { return config::Cfg.DataRelayGrpc; }

// Go's io.EOF: what a stream's receive reports when the service ended it
// cleanly, and what a send reports once the stream is over.
const Error& eofError() {
  static const Error e = PlainError("EOF");
  return e;
}

// What calls on a closed connection report (gRPC's ErrClientConnClosing).
Error closingError() {
  return Error(std::make_shared<GrpcStatusError>(grpc::StatusCode::CANCELLED,
                                                 "grpc: the client connection is closing"));
}

}  // namespace

namespace internal {

// One dialled connection. gRPC C++ channels have no Close, and dropping a
// channel does not end the calls on it; so the connection keeps the client
// contexts of its calls in flight and cancels them when it is closed, and
// refuses new calls afterwards.
class Connection {
 public:
  explicit Connection(std::shared_ptr<grpc::Channel> ch) : channel(std::move(ch)) {}

  // Registers a call; false when the connection is already closed.
  bool Track(const std::shared_ptr<grpc::ClientContext>& cc) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    calls_.insert(cc);
    return true;
  }
  void Untrack(const std::shared_ptr<grpc::ClientContext>& cc) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.erase(cc);
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Ends every call in flight; a second close reports the closed connection.
  // The cancelling happens outside the lock: gRPC may run a call's reactions
  // inside TryCancel.
  Error Close() {
    std::vector<std::shared_ptr<grpc::ClientContext>> calls;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return closingError();
      closed_ = true;
      calls.assign(calls_.begin(), calls_.end());
    }
    for (const auto& cc : calls) cc->TryCancel();
    return {};
  }

  const std::shared_ptr<grpc::Channel> channel;

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<grpc::ClientContext>> calls_;
};

// One open request stream: an asynchronous gRPC call on a completion queue
// of its own.
//
// Polling: the stream task that opened the call polls its queue. The thread
// that takes a received request runs it itself, and the next read goes out
// once its Result has been sent: a request costs no hand-over from the
// thread that read it to another, and no thread but the one that will take
// it waits on the queue. While a request holds the read, a stall check of
// the process's deadline timer looks every few milliseconds; a request that
// is still running at two checks in a row lets the read go, and a helper of
// the request pool comes to poll beside it (as many as slow requests keep
// busy, up to the bound). So reading never waits long for a request. When
// every thread the bound allows is busy, a received request waits in the
// stream, the read goes out at once and the thread goes on polling; busy
// threads take the waiting requests as they come back. A thread alone on
// the queue posts one helper to wait beside it once its Result is out. A
// helper leaves after a request while two others are idle on the queue, or
// after a while with nothing to take while another one polls.
//
// Work that a request hands off (its publishing run) follows its Result on
// the same thread, before the next read; when requests are queuing behind
// one another it goes to its pool instead.
//
// Sending: Results are queued and written in order by one writer at a
// time, each whole; the next write starts when the previous one is done.
// Each sender learns through its callback whether its Result went out. Once
// a receive failed the call is over: Results still queued and later sends
// report EOF, and the call's status is collected. Serving ends when the
// status is in and no write is in flight; only then is the queue shut
// down, so nothing is ever started on a dead queue, and the stream task
// returns once every helper has left it.
template <class Req>
class RequestStream : public std::enable_shared_from_this<RequestStream<Req>> {
 public:
  using Sent = std::function<void(const Error&)>;
  using Call = grpc::ClientAsyncReaderWriter<Result, Req>;
  // What the client does with received requests: `received` on the thread
  // that read it, before it is placed; `run` serves it on the thread it is
  // given to, up to its Result; `unstarted` answers one that could be given
  // to no thread at all.
  struct Handlers {
    std::function<void(const Req&)> received;
    std::function<void(std::shared_ptr<RequestStream>, Req&)> run;
    std::function<void(std::shared_ptr<RequestStream>, const Req&, const Error&)> unstarted;
    // Posts work on the request pool.
    std::function<Error(std::function<void()>)> spawn;
    int maxHelpers;
  };

  RequestStream(Context ctx, const char* label, std::atomic<int32_t>& count, Handlers handlers)
      : cc(std::make_shared<grpc::ClientContext>()),
        ctx_(std::move(ctx)),
        label_(label),
        count_(count),
        h_(std::move(handlers)) {}

  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  const std::shared_ptr<grpc::ClientContext> cc;

  // Opens the call through `open` (which prepares it on the given queue) and
  // serves it on this thread until it has ended; returns its status. A
  // stream on a connected channel counts as open at once; otherwise when its
  // first request arrives (a channel that could not connect fails the first
  // receive instead).
  template <class Open>
  grpc::Status Serve(bool connected, Open&& open) {
    call_ = open(cc.get(), &cq_);
    if (connected) opened();
    call_->StartCall(tag(Op::Start));
    call_->Read(&incoming_, tag(Op::Read));
    {
      std::lock_guard<std::mutex> l(mu_);
      ++members_;
    }
    poll(false);
    Check check;
    {
      std::unique_lock<std::mutex> l(mu_);
      --members_;
      helpersGone_.wait(l, [&] { return helpers_ == 0; });
      ended_ = true;
      std::swap(check, check_);
    }
    // Outside the lock: letting go of the check waits while it runs.
    drop(check);
    return status_;
  }

  // Queues r behind the Results queued before it; `sent` gets no error once
  // r went out, EOF when the stream ended first.
  void Send(Result r, Sent sent) {
    std::unique_lock<std::mutex> l(mu_);
    if (sendClosed_) {
      l.unlock();
      sent(eofError());
      return;
    }
    queue_.push_back(Pending{std::move(r), std::move(sent)});
    // Before the call has started, its start still holds the write slot
    // (gRPC sends the call's metadata as a write): the start's completion
    // begins the writes.
    if (writing_ || !callStarted_) return;
    writing_ = true;
    grpc::WriteOptions opts;
    Result msg = takeNext(opts);
    l.unlock();
    // Serving goes on while writing_ is set, so the queue is still live.
    call_->Write(msg, opts, tag(Op::Write));
  }

 private:
  enum class Op : intptr_t { Start = 1, Read, Write, Finish };
  // How long a helper polls with nothing to take before it leaves, when
  // another thread is left polling. Short: its pool worker still waits a
  // while for other work before it ends, and the next request after a
  // quiet spell only has to wake one.
  static constexpr std::chrono::seconds kHelperQuiet{1};
  // The stall check's pace: a request holds the read for two of these at
  // most before others may receive. Short enough that a slow request costs
  // the stream a few milliseconds; long enough that the check costs the
  // timer a wake-up per interval while requests come, none when they stop.
  static constexpr std::chrono::milliseconds kStallCheck{5};
  // A read answered this soon after it went out found its request already
  // waiting: requests are queuing up, and handed-off work goes to its pool
  // rather than holding them up further.
  static constexpr std::chrono::microseconds kBacklog{50};
  static void* tag(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op)); }

  struct Pending {
    Result msg;
    Sent sent;
  };

  // The stall check armed on the deadline timer.
  struct Check {
    Context::Registration fire;
    CancelFunc cancel;
  };
  static void drop(Check& c) {
    c.fire.reset();
    if (c.cancel) c.cancel();
    c = Check();
  }

  // A helper's place: released when the helper leaves the queue, or when its
  // task is dropped without running.
  struct HelperSlot {
    explicit HelperSlot(std::shared_ptr<RequestStream> s) : stream(std::move(s)) {}
    ~HelperSlot() {
      std::lock_guard<std::mutex> l(stream->mu_);
      --stream->members_;
      if (--stream->helpers_ == 0) stream->helpersGone_.notify_all();
    }
    std::shared_ptr<RequestStream> stream;
  };

  void opened() {
    logger::WithContext(ctx_).Infof("%s: stream连接成功", label_);
    count_.fetch_add(1);
    std::lock_guard<std::mutex> l(mu_);
    counted_ = true;
  }

  // Takes completed operations until the queue is shut down and drained,
  // and runs received requests (see the class comment). A request waiting
  // in the stream is run by a thread coming round only while another one
  // is left polling (idle on the queue, or a helper posted for it); the last
  // poller keeps polling, and the busy ones take the waiting requests as
  // they come back.
  void poll(bool helper) {
    void* t = nullptr;
    bool ok = false;
    bool shut = false, ran = false, pollFirst = false;
    for (;;) {
      std::optional<Req> req;
      bool addHelper = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!pending_.empty() && !pollFirst) {
          if (shut || idle_ > 0) {
            req.emplace(takeRequest());
          } else if (takeHelperPlace()) {
            addHelper = true;
            req.emplace(takeRequest());
          }
        } else if (shut || (helper && ran && idle_ >= 2 && pending_.empty())) {
          return;
        }
        if (!req) ++idle_;
      }
      pollFirst = false;
      if (req) {
        if (addHelper) {
          if (Error err = startHelper()) {
            // No thread to poll while this one serves the request. Busy ones
            // take it when they come round; with none, it is answered at
            // once. This thread polls before it tries again.
            bool others;
            {
              std::lock_guard<std::mutex> l(mu_);
              others = members_ > 1;
              if (others) pending_.push_front(std::move(*req));
            }
            if (!others) h_.unstarted(this->shared_from_this(), *req, err);
            ran = false;
            pollFirst = true;
            continue;
          }
        }
        {
          // What it hands off goes to its pool once it is done.
          Executor::Handoff next;
          h_.run(this->shared_from_this(), *req);
        }
        ran = true;
        continue;
      }
      ran = false;
      grpc::CompletionQueue::NextStatus st =
          helper ? cq_.AsyncNext(&t, &ok, std::chrono::system_clock::now() + kHelperQuiet)
                 : (cq_.Next(&t, &ok) ? grpc::CompletionQueue::GOT_EVENT
                                      : grpc::CompletionQueue::SHUTDOWN);
      {
        std::lock_guard<std::mutex> l(mu_);
        --idle_;
        if (st == grpc::CompletionQueue::TIMEOUT && idle_ > 0 && pending_.empty()) return;
      }
      if (st == grpc::CompletionQueue::SHUTDOWN) shut = true;
      if (st != grpc::CompletionQueue::GOT_EVENT) continue;
      std::optional<Req> got;
      bool backlog = false;
      if (dispatch(static_cast<Op>(reinterpret_cast<intptr_t>(t)), ok, got, backlog)) {
        cq_.Shutdown();
      }
      if (got) ran = receive(*got, backlog);
    }
  }

  // A request this thread has just read: run here, holding the read, when
  // another thread can take over polling should it be slow; otherwise left
  // waiting in the stream while the read goes out at once. True when run.
  bool receive(Req& req, bool backlog) {
    bool hold, arm = false;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      hold = idle_ > 0 || helpers_ < h_.maxHelpers;
      if (hold) {
        readHeld_ = true;
        ++heldSeq_;
        if (!checkArmed_) {
          checkArmed_ = arm = true;
          gen = ++checkGen_;
        }
      } else {
        pending_.push_back(std::move(req));
        readIssuedAt_ = std::chrono::steady_clock::now();
      }
    }
    if (!hold) {
      call_->Read(&incoming_, tag(Op::Read));
      return false;
    }
    if (arm) armCheck(gen);
    {
      Executor::Handoff next;
      h_.run(this->shared_from_this(), req);
      if (backlog) {
        next.Post();
      } else {
        next.Run();
      }
    }
    releaseRead();
    // A second thread on the queue keeps gRPC's poller role within it: with
    // this one alone, the role passes to threads waiting on other queues,
    // and every request would cost a hand-over from one of them. Posted
    // now that the Result is out; it leaves after a quiet while.
    bool spare = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      spare = members_ == 1 && takeHelperPlace();
    }
    if (spare) (void)startHelper();
    return true;
  }

  // The next read, unless the stall check sent it already.
  void releaseRead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!readHeld_) return;
      readHeld_ = false;
      readIssuedAt_ = std::chrono::steady_clock::now();
    }
    call_->Read(&incoming_, tag(Op::Read));
  }

  // Arms the stall check `gen` (not under mu_: letting go of the check it
  // replaces waits while that one runs).
  void armCheck(uint64_t gen) {
    auto [ctx, cancel] = WithDeadline(Background(), std::chrono::steady_clock::now() + kStallCheck);
    std::weak_ptr<RequestStream> w = this->weak_from_this();
    Check c{ctx.OnDone([w, gen] {
              if (auto s = w.lock()) s->stallCheck(gen);
            }),
            cancel};
    {
      std::lock_guard<std::mutex> l(mu_);
      // A later check (armed by this one firing early) or the stream's end
      // came first: this one goes.
      if (gen == checkGen_ && !ended_) std::swap(check_, c);
    }
    drop(c);
  }

  // On the timer's thread: the request holding the read for a whole
  // interval lets it go, and a helper comes to poll when none is idle on
  // the queue. Armed again while requests keep coming.
  void stallCheck(uint64_t gen) {
    bool release = false, add = false;
    uint64_t next = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (gen != checkGen_ || ended_) return;
      if (readHeld_ && heldSeq_ == checkedSeq_) {
        readHeld_ = false;
        release = true;
        readIssuedAt_ = std::chrono::steady_clock::now();
        add = idle_ == 0 && takeHelperPlace();
      }
      bool active = release || readHeld_ || heldSeq_ != checkedSeq_;
      checkedSeq_ = heldSeq_;
      checkArmed_ = active;
      if (active) next = ++checkGen_;
    }
    // A read held means the call is not over: the queue is still live.
    if (release) call_->Read(&incoming_, tag(Op::Read));
    // Without a helper, busy threads take the next request as they return.
    if (add) (void)startHelper();
    if (next) armCheck(next);
  }

  // Under mu_.
  Req takeRequest() {
    Req r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }

  // Under mu_: takes a helper's place (helpers_, members_) when the bound
  // allows one more.
  bool takeHelperPlace() {
    if (helpers_ >= h_.maxHelpers) return false;
    ++helpers_;
    ++members_;
    return true;
  }

  // Posts a helper whose place (helpers_, members_) was already taken; the
  // place is given back when the helper leaves, or at once when it cannot
  // be posted.
  Error startHelper() {
    auto slot = std::make_shared<HelperSlot>(this->shared_from_this());
    return h_.spawn([slot] { slot->stream->poll(true); });
  }

  // Under mu_: takes the first queued Result for the write about to start;
  // its sender waits in inFlight_. The write serialises the message before
  // it returns, so the writer keeps it on its own stack, and nothing that
  // the completing thread changes when the write is done is read outside
  // mu_. With more Results queued behind this one, the transport may hold it
  // back and send it together with them; the last one of a run goes
  // without the hint, which sends everything held.
  Result takeNext(grpc::WriteOptions& opts) {
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    inFlight_ = std::move(p.sent);
    if (!queue_.empty()) opts.set_buffer_hint();
    return std::move(p.msg);
  }

  // Handles one completed operation; true once the stream is over. A
  // received request goes to `got`; `backlog` tells whether it was waiting
  // when its read went out.
  bool dispatch(Op op, bool ok, std::optional<Req>& got, bool& backlog) {
    switch (op) {
      case Op::Start:  // a failed start shows in the first read and write
        startDone();
        return false;
      case Op::Read:
        readDone(ok, got, backlog);
        return false;
      case Op::Write:
        return writeDone(ok);
      case Op::Finish: {
        std::lock_guard<std::mutex> l(mu_);
        finished_ = true;
        return !writing_;
      }
    }
    return false;
  }

  void startDone() {
    grpc::WriteOptions opts;
    Result msg;
    {
      std::lock_guard<std::mutex> l(mu_);
      callStarted_ = true;
      if (sendClosed_ || queue_.empty()) return;
      writing_ = true;
      msg = takeNext(opts);
    }
    call_->Write(msg, opts, tag(Op::Write));
  }

  // A received request goes to the thread that took it (poll, receive).
  void readDone(bool ok, std::optional<Req>& got, bool& backlog) {
    if (ok) {
      bool first;
      {
        // Only one read is in flight, so this thread alone touches
        // incoming_ until the next one starts; but the previous read was
        // taken by another thread, ordered only through gRPC's core, which
        // ThreadSanitizer cannot see. The lock shows it the order.
        std::lock_guard<std::mutex> l(mu_);
        first = !counted_;
        got.emplace(std::move(incoming_));
        incoming_.Clear();
        backlog = std::chrono::steady_clock::now() - readIssuedAt_ < kBacklog;
      }
      if (first) opened();
      h_.received(*got);
      return;
    }
    bool counted;
    std::deque<Pending> failed;
    {
      std::lock_guard<std::mutex> l(mu_);
      counted = counted_;
      sendClosed_ = true;
      // Results queued behind a write in flight fail when it is done; those
      // still waiting for the start fail now.
      if (!writing_) failed.swap(queue_);
    }
    if (counted) count_.fetch_sub(1);
    call_->Finish(&status_, tag(Op::Finish));
    for (Pending& p : failed) p.sent(eofError());
  }

  bool writeDone(bool ok) {
    Sent sent;
    std::deque<Pending> failed;
    bool next = false, over = false;
    grpc::WriteOptions opts;
    Result msg;
    {
      std::lock_guard<std::mutex> l(mu_);
      sent = std::move(inFlight_);
      // A failed write means the call is over.
      if (!ok) sendClosed_ = true;
      if (sendClosed_) {
        failed.swap(queue_);
        writing_ = false;
        over = finished_;
      } else if (!queue_.empty()) {
        msg = takeNext(opts);
        next = true;
      } else {
        writing_ = false;
      }
    }
    if (next) call_->Write(msg, opts, tag(Op::Write));
    sent(ok ? Error() : eofError());
    for (Pending& p : failed) p.sent(eofError());
    return over;
  }

  const Context ctx_;
  const char* const label_;
  std::atomic<int32_t>& count_;
  const Handlers h_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<Call> call_;  // set before serving starts, then only used
  Req incoming_;                // the read in flight
  grpc::Status status_;         // written by the finished call

  std::mutex mu_;
  bool counted_ = false;  // counted as an open stream
  int idle_ = 0;          // threads waiting on the queue (or just back from it)
  int helpers_ = 0;       // helpers posted and not yet gone
  int members_ = 0;       // the stream task while it polls, and the helpers
  std::deque<Req> pending_;  // received requests no thread has taken yet
  std::condition_variable helpersGone_;
  // The last read's request is running, and its thread (or the stall
  // check) sends the next read.
  bool readHeld_ = false;
  uint64_t heldSeq_ = 0;     // reads held so far
  uint64_t checkedSeq_ = 0;  // heldSeq_ at the last stall check
  bool checkArmed_ = false;
  uint64_t checkGen_ = 0;  // the stall check that counts
  Check check_;
  bool ended_ = false;  // serving is over: no more checks
  std::chrono::steady_clock::time_point readIssuedAt_;
  bool writing_ = false;  // a write is in flight: inFlight_ is its sender
  Sent inFlight_;
  std::deque<Pending> queue_;
  bool sendClosed_ = false;
  bool callStarted_ = false;
  bool finished_ = false;
};

}  // namespace internal

int MessageLimitBytes(int64_t limitMiB) {
  constexpr int64_t mib = 1024 * 1024;
  if (limitMiB <= 0) return 0;
  if (limitMiB > INT_MAX / mib) return INT_MAX;
  return static_cast<int>(limitMiB * mib);
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// A value as the JSON library prints it, compact and with invalid UTF-8
// replaced.
std::string printed(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A parsed JSON document kept flat: nodes in one array, children by index,
// so that building, printing and freeing it need no recursion however deep
// it nests. An object keeps a repeated key at its first place with its last
// value (as the library's own ordered objects do), found through an index
// instead of a search of the keys before it.
class FlatJson {
 public:
  enum class Kind { Scalar, Array, Object };
  struct Node {
    Kind kind;
    std::string text;               // a scalar as printed
    std::vector<size_t> items;      // array elements or object values
    std::vector<std::string> keys;  // object keys, beside their values
  };
  static constexpr size_t none = static_cast<size_t>(-1);

  // SAX events of the library's parser.
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return scalar(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return scalar(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) { return scalar(v); }
  bool string(std::string& v) { return scalar(v); }
  bool binary(OrderedJson::binary_t&) { return scalar(nullptr); }
  bool start_object(size_t) { return open(Kind::Object); }
  bool start_array(size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  size_t root = none;
  std::vector<Node> nodes;

  size_t AddScalar(std::string text) {
    nodes.push_back(Node{Kind::Scalar, std::move(text), {}, {}});
    return nodes.size() - 1;
  }

  std::string Print() const {
    std::string out;
    struct Frame {
      size_t node, next;
    };
    std::vector<Frame> stack;
    auto begin = [&](size_t n) {
      const Node& x = nodes[n];
      if (x.kind == Kind::Scalar) {
        out += x.text;
        return;
      }
      out += x.kind == Kind::Array ? '[' : '{';
      stack.push_back(Frame{n, 0});
    };
    begin(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Node& x = nodes[f.node];
      if (f.next == x.items.size()) {
        out += x.kind == Kind::Array ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      if (x.kind == Kind::Object) {
        out += printed(OrderedJson(x.keys[f.next]));
        out += ':';
      }
      begin(x.items[f.next++]);  // may grow the stack: f is not used after
    }
    return out;
  }

 private:
  template <class T>
  bool scalar(T&& v) {
    place(AddScalar(printed(OrderedJson(std::forward<T>(v)))));
    return true;
  }
  bool open(Kind k) {
    nodes.push_back(Node{k, {}, {}, {}});
    size_t n = nodes.size() - 1;
    place(n);
    open_.push_back(n);
    index_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    index_.pop_back();
    return true;
  }
  void place(size_t n) {
    if (open_.empty()) {
      root = n;
      return;
    }
    Node& parent = nodes[open_.back()];
    if (parent.kind == Kind::Array) {
      parent.items.push_back(n);
      return;
    }
    auto [it, added] = index_.back().try_emplace(key_, parent.items.size());
    if (!added) {
      parent.items[it->second] = n;
      return;
    }
    parent.keys.push_back(std::move(key_));
    parent.items.push_back(n);
  }

  std::vector<size_t> open_;  // containers not yet closed, innermost last
  std::vector<std::unordered_map<std::string, size_t>> index_;  // their key positions
  std::string key_;                                             // the key of the next object member
};

bool credentialHeader(std::string name) {
  static const char* const exact[] = {
      "authorization", "proxy-authorization", "cookie",
      "set-cookie",    "x-api-key",           "api-key",
      "apikey",        "x-auth-token",        "x-access-token",
      "x-csrf-token",  "x-xsrf-token",        "x-amz-security-token"};
  static const char* const parts[] = {"token",   "secret", "password", "passwd", "credential",
                                      "api-key", "apikey", "session",  "auth"};
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* e : exact) {
    if (name == e) return true;
  }
  for (const char* p : parts) {
    if (name.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string MaskedHeaders(const std::string& headersJson) {
  if (headersJson.empty()) return {};
  FlatJson doc;
  if (!OrderedJson::sax_parse(headersJson, &doc) || doc.root == FlatJson::none ||
      doc.nodes[doc.root].kind != FlatJson::Kind::Object) {
    // Not the expected object: its contents are not shown, as they could hold
    // credentials we cannot pick out.
    return Sprintf("(%d bytes, not a header object)", headersJson.size());
  }
  const size_t mask = doc.AddScalar(printed(OrderedJson("******")));
  FlatJson::Node& top = doc.nodes[doc.root];
  for (size_t i = 0; i < top.keys.size(); ++i) {
    if (!credentialHeader(top.keys[i])) continue;
    FlatJson::Node& value = doc.nodes[top.items[i]];
    if (value.kind == FlatJson::Kind::Array) {
      for (size_t& v : value.items) v = mask;
    } else {
      top.items[i] = mask;
    }
  }
  return doc.Print();
}

namespace {

// The text of a failure that unwound out of a relay-service operation,
// logged at ERROR without context attributes, as the request thread's last
// line of defence.
std::string recoverFailure(std::exception_ptr p) {
  std::string text;
  try {
    std::rethrow_exception(p);
  } catch (const ErrorPanic& e) {
    logger::Default().log(logger::Level::Error, e.error().Full());
    return e.error().Text();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const char* s) {
    text = s ? s : "<nil>";
  } catch (const std::string& s) {
    text = s;
  } catch (long long v) {
    text = std::to_string(v);
  } catch (long v) {
    text = std::to_string(v);
  } catch (int v) {
    text = std::to_string(v);
  } catch (...) {
    text = "unknown failure";
  }
  logger::Default().log(logger::Level::Error, text);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

int Client::RequestWorkers() {
  int n = 2 * static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 8, 32);
}

Client::Client()
    : loops_(LoopWorkers), startRequests_(RequestWorkers()), proxyRequests_(RequestWorkers()) {}

Client& Client::Start(AppPtr a, DataRelayPtr s) {
  app = std::move(a);
  service = std::move(s);
  streamCount.store(0);
  start();
  return *this;
}

void Client::start() {
  auto [ctx, cancel] = WithCancel(logger::NewModuleContext(Background(), "运行服务"));
  clean = cancel;
  auto self = shared_from_this();
  Error err = post(loops_, [self, ctx = ctx] {
    while (!ctx.Done()) {
      Duration pause = relayCfg().WaitTime;
      if (Error err = self->run(ctx)) {
        logger::WithContext(ctx).log(logger::Level::Error, err.Text());
      }
      SleepFor(pause);
    }
  });
  if (err) logger::WithContext(ctx).log(logger::Level::Error, err.Text());
}

void Client::Stop() {
  Context ctx = logger::NewModuleContext(Background(), "运行服务");
  logger::WithContext(ctx).Infof("停止连接");
  if (clean) clean();
  close(ctx);
}

Error Client::post(Executor& pool, std::function<void()> fn) {
  taskBegun();
  auto self = shared_from_this();
  Error err = pool.Post([self, fn = std::move(fn)] {
    fn();
    self->taskDone();
  });
  if (err) taskDone();
  return err;
}

void Client::taskBegun() {
  std::lock_guard<std::mutex> l(tasksMu_);
  ++tasks_;
}

void Client::taskDone() {
  std::lock_guard<std::mutex> l(tasksMu_);
  if (--tasks_ == 0) tasksCv_.notify_all();
}

bool Client::WaitIdle(Duration timeout) {
  std::unique_lock<std::mutex> l(tasksMu_);
  return tasksCv_.wait_for(l, timeout, [&] { return tasks_ == 0; });
}

// ---------------------------------------------------------------------------
// One connection's life

Error Client::run(const Context& ctx) {
  if (Error err = connDriver(ctx)) return err;
  auto [c2, cancel] = WithCancel(ctx);
  startSteam(c2);
  healthCheck(c2);
  cancel();
  close(ctx);
  return {};
}

Error Client::connDriver(const Context& ctx) {
  std::unique_lock<std::shared_mutex> l(lock);
  const Config& cfg = relayCfg();
  auto [dialCtx, release] = WithTimeout(ctx, cfg.Timeout);
  logger::WithContext(ctx).Infof("连接数据中转服务: 配置=%+v", cfg);

  grpc::ChannelArguments args;
  int limit = MessageLimitBytes(cfg.Limit);
  args.SetMaxReceiveMessageSize(limit);
  args.SetMaxSendMessageSize(limit);
  // A channel of its own for every dial, so that dropping a connection
  // really drops its transport and the next dial connects afresh.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string target = Sprintf("%s:%d", cfg.Host, cfg.Port);
  // The channel connects in the background; a service that is not there
  // shows in the first call.
  std::shared_ptr<grpc::Channel> ch =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!ch) {
    release();
    return errors::Errorf("grpc.Dial error: %w",
                          PlainError("cannot create a channel to " + target));
  }
  conn = std::make_shared<internal::Connection>(ch);
  cli = datarelay::DataRelayInstanceService::NewStub(ch);
  release();
  return {};
}

void Client::close(const Context& ctx) {
  std::shared_ptr<internal::Connection> c;
  {
    std::unique_lock<std::shared_mutex> l(lock);
    c = conn;
  }
  // Closed outside the lock: closing cancels calls, and gRPC may run their
  // reactions in this thread.
  if (!c) return;
  if (Error err = c->Close()) {
    logger::WithContext(ctx).Errorf("关闭grpc连接. %v", err);
  }
}

std::shared_ptr<internal::Connection> Client::current() {
  std::shared_lock<std::shared_mutex> l(lock);
  return conn;
}

// ---------------------------------------------------------------------------
// Health check

Client::HealthReply Client::healthRequest(const Context& ctx) {
  std::shared_ptr<internal::Connection> c;
  std::shared_ptr<Stub> stub;
  {
    std::shared_lock<std::shared_mutex> l(lock);
    c = conn;
    stub = cli;
  }
  HealthReply out;
  if (!c) {
    out.err = closingError();
    return out;
  }
  auto [callCtx, cancel] = WithTimeout(ctx, relayCfg().Health.RequestTime);
  auto cc = std::make_shared<grpc::ClientContext>();
  PreparedCall prepared = PrepareClientContext(callCtx, *cc);
  if (!prepared.ok()) {
    cancel();
    out.err = prepared.error;
    return out;
  }
  if (!c->Track(cc)) {
    cancel();
    out.err = closingError();
    return out;
  }
  datarelay::HealthCheckRequest req;
  req.set_service(config::Cfg.InstanceID);
  req.set_projectid(config::Cfg.Project);
  req.set_type(config::Cfg.Service.ID);
  grpc::Status st = stub->HealthCheck(cc.get(), req, &out.res);
  c->Untrack(cc);
  cancel();
  if (!st.ok()) {
    out.err = (st.error_code() == grpc::StatusCode::CANCELLED && c->Closed()) ? closingError()
                                                                              : StatusError(st);
  }
  return out;
}

void Client::healthCheck(const Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  const Context hc = logger::NewModuleContext(ctx, "健康检查");
  auto nextTest = Clock::now() + relayCfg().WaitTime * relayCfg().Health.Retry;
  while (!ctx.Done()) {
    const Duration w = relayCfg().WaitTime;
    const int64_t retry = relayCfg().Health.Retry;
    logger::WithContext(hc).Debugf("健康检查: 开始");
    bool failed = false;
    for (int64_t r = retry; r >= 0; --r) {
      HealthReply reply = healthRequest(ctx);
      if (reply.err) {
        logger::WithContext(logger::NewErrorContext(hc, reply.err))
            .Errorf("健康检查: 健康检查第 %d 次错误", retry - r + 1);
        failed = true;
        // Stopped meanwhile: no more attempts (each would fail at once on
        // the cancelled context, for up to retry x waitTime).
        if (ctx.Wait(w)) break;
        continue;
      }
      failed = false;
      switch (reply.res.status()) {
        case datarelay::HealthCheckResponse_ServingStatus_SERVING:
          logger::WithContext(hc).Debugf("健康检查: 正常");
          for (const auto& e : reply.res.errors()) {
            logger::WithContext(hc).Errorf("健康检查: code=%s,错误=%s", e.code(), e.message());
          }
          break;
        case datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN:
          logger::WithContext(hc).Errorf("健康检查: 服务端未找到本驱动服务");
          failed = true;
          break;
        default:  // UNKNOWN, NOT_SERVING or a number we do not know: healthy
          break;
      }
      break;
    }
    if (ctx.Done()) break;
    if (failed) return;
    if (Clock::now() > nextTest) {
      nextTest = Clock::now() + w * retry;
      int32_t n = streamCount.load();
      logger::WithContext(hc).Debugf("健康检查: 找到流数量=%d", n);
      if (n < 2) {
        logger::WithContext(hc).Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", 2, n);
        return;
      }
    }
    ctx.Wait(w);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

// ---------------------------------------------------------------------------
// Request streams

void Client::startSteam(const Context& ctx) {
  struct Kind {
    const char* label;
    const char* module;
    Error (Client::*serve)(const Context&);
  };
  static const Kind kinds[] = {{"start", "启动服务", &Client::StartStream},
                               {"httpProxy", "Http代理", &Client::HttpProxyStream}};
  auto self = shared_from_this();
  for (const Kind& k : kinds) {
    Error err = post(loops_, [self, ctx, k] {
      while (!ctx.Done()) {
        // The stream outlives the connection context: it ends when the
        // connection is closed, not when the context is cancelled.
        Context s = logger::NewModuleContext(WithoutCancel(ctx), k.module);
        logger::WithContext(s).Infof("%s: 启动stream", k.label);
        Error err = (self.get()->*k.serve)(s);
        logger::WithContext(logger::NewErrorContext(s, err)).Errorf("%s: stream创建错误", k.label);
        SleepFor(relayCfg().WaitTime);
      }
      logger::WithContext(ctx).Infof("%s: 通过上下文关闭stream检查", k.label);
    });
    if (err) {
      // No task to keep the stream: the health check's stream test drops
      // the connection, and the next one tries again.
      Context s = logger::NewModuleContext(WithoutCancel(ctx), k.module);
      logger::WithContext(logger::NewErrorContext(s, err)).Errorf("%s: stream创建错误", k.label);
    }
  }
}

Error Client::StartStream(const Context& ctx) {
  return serveStream<DataRelayInstanceStartRequest>(
      ctx, "start",
      [](Stub& stub, grpc::ClientContext* cc, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncStartStream(cc, cq);
      },
      &Client::runStart, startRequests_);
}

Error Client::HttpProxyStream(const Context& ctx) {
  return serveStream<HttpProxyRequest>(
      ctx, "httpProxy",
      [](Stub& stub, grpc::ClientContext* cc, grpc::CompletionQueue* cq) {
        return stub.PrepareAsyncHttpProxyStream(cc, cq);
      },
      &Client::runProxy, proxyRequests_);
}

namespace {

// Waits until the channel has settled: connected, failed, or the connection
// closed. Returns the state seen last.
grpc_connectivity_state settle(internal::Connection& c) {
  grpc_connectivity_state state = c.channel->GetState(true);
  while ((state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) && !c.Closed()) {
    c.channel->WaitForStateChange(
        state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    state = c.channel->GetState(true);
  }
  return state;
}

}  // namespace

namespace {

const Context& startModule() {
  static const Context c = logger::NewModuleContext(Background(), "启动服务");
  return c;
}
const Context& proxyModule() {
  static const Context c = logger::NewModuleContext(Background(), "Http代理");
  return c;
}

void received(const DataRelayInstanceStartRequest&) {
  // Checked first: making the module's logger costs more than the check.
  if (!logger::Default().IsLevelEnabled(logger::DebugLevel)) return;
  logger::WithContext(startModule()).Debugf("start: 接收到开始请求");
}
void received(const HttpProxyRequest&) {}

// What a failed send of a Result is logged as.
void logUnsent(const Context& ctx, const Error& err, bool proxy) {
  logger::WithContext(logger::NewErrorContext(ctx, err))
      .Errorf(proxy ? "httpProxy: 请求结果返回到数据中转服务错误"
                    : "start: 启动服务结果返回到数据中转服务错误");
}

// A request that could be given to no thread is answered at once as a
// failure of the operation, logged like one.
template <class Req>
void answerUnstarted(internal::RequestStream<Req>& s, const Req& req, const Error& err) {
  constexpr bool proxy = std::is_same_v<Req, HttpProxyRequest>;
  logger::Default().log(logger::Level::Error, err.Text());
  Result res;
  res.set_request(req.request());
  res.set_status(false);
  res.set_info(proxy ? err.Text() : "执行错误");
  res.set_detail(err.Text());
  s.Send(std::move(res), [](const Error& err) {
    if (err) logUnsent(proxy ? proxyModule() : startModule(), err, proxy);
  });
}

}  // namespace

template <class Req>
Error Client::serveStream(const Context& ctx, const char* label, Opener<Req> open,
                          Runner<Req> run, Executor& pool) {
  std::shared_ptr<internal::Connection> c;
  std::shared_ptr<Stub> stub;
  {
    std::shared_lock<std::shared_mutex> l(lock);
    c = conn;
    stub = cli;
  }
  if (!c) return closingError();
  const config::Config& cfg = config::Cfg;
  Context callCtx =
      relaygrpc::GetGrpcContext(ctx, cfg.InstanceID, cfg.Project, cfg.Service.ID, cfg.Service.Name);

  // The stream is served on this task until it ends, and helpers and queued
  // requests hold the client themselves.
  using Stream = internal::RequestStream<Req>;
  auto self = shared_from_this();
  typename Stream::Handlers handlers{
      [](const Req& req) { received(req); },
      [self, run](std::shared_ptr<Stream> st, Req& req) {
        (self.get()->*run)(std::move(st), req);
      },
      [](std::shared_ptr<Stream> st, const Req& req, const Error& err) {
        answerUnstarted(*st, req, err);
      },
      [self, &pool](std::function<void()> fn) { return self->post(pool, std::move(fn)); },
      // The stream task is one of the threads that run its requests.
      RequestWorkers() - 1};
  auto s = std::make_shared<Stream>(ctx, label, streamCount, std::move(handlers));
  PreparedCall prepared = PrepareClientContext(callCtx, *s->cc);
  if (!prepared.ok()) return prepared.error;

  // A stream counts as open once it runs on a live transport. A channel
  // that could not connect fails the opening; its first receive tells why.
  grpc_connectivity_state state = settle(*c);
  if (!c->Track(s->cc)) return closingError();
  grpc::Status st = s->Serve(
      state == GRPC_CHANNEL_READY,
      [&](grpc::ClientContext* cc, grpc::CompletionQueue* cq) { return open(*stub, cc, cq); });
  c->Untrack(s->cc);
  if (st.ok()) return eofError();
  if (st.error_code() == grpc::StatusCode::CANCELLED && c->Closed()) return closingError();
  return StatusError(st);
}

void Client::runStart(std::shared_ptr<internal::RequestStream<DataRelayInstanceStartRequest>> s,
                      DataRelayInstanceStartRequest& req) {
  // Counted until its Result went out.
  taskBegun();
  auto [ctx, cancel] = WithTimeout(startModule(), relayCfg().Timeout);
  Result res;
  res.set_request(req.request());
  try {
    Error err = service->Start(ctx, *app, req.data());
    if (err) {
      res.set_status(false);
      res.set_info("执行错误");
      res.set_detail(err.Text());
    } else {
      res.set_status(true);
      res.set_info("ok");
    }
  } catch (...) {
    std::string text = recoverFailure(std::current_exception());
    res.set_status(false);
    res.set_info("执行错误");
    res.set_detail(text);
  }
  cancel();
  // A large setting goes before the Result waits for its turn, and before
  // any work handed off after it (Clear would keep the text's buffer).
  DataRelayInstanceStartRequest().Swap(&req);
  s->Send(std::move(res), [self = shared_from_this(), ctx = ctx](const Error& err) {
    if (err) logUnsent(ctx, err, false);
    self->taskDone();
  });
}

void Client::runProxy(std::shared_ptr<internal::RequestStream<HttpProxyRequest>> s,
                      HttpProxyRequest& req) {
  taskBegun();
  auto [ctx, cancel] = WithTimeout(proxyModule(), relayCfg().Timeout);
  logger::Logger log = logger::WithContext(ctx);
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("httpProxy: type=%s,header=%s,请求数据=%s", req.type(), MaskedHeaders(req.headers()),
               req.data());
  }
  Result res;
  res.set_request(req.request());
  // A request without headers has none on the wire (proto3 cannot tell an
  // empty field from an absent one).
  std::optional<Headers> headers;
  Error decodeErr;
  if (!req.headers().empty()) {
    headers.emplace();
    decodeErr = json::Unmarshal(req.headers(), *headers);
  }
  if (decodeErr) {
    res.set_status(false);
    res.set_info("解析请求头错误");
    res.set_detail(decodeErr.Text());
  } else {
    try {
      ProxyReply reply =
          service->HttpProxy(ctx, *app, req.type(), headers ? &*headers : nullptr, req.data());
      if (reply.err) {
        res.set_status(false);
        res.set_info("执行请求错误");
        res.set_detail(reply.err.Text());
      } else {
        res.set_status(true);
        res.set_info("ok");
        res.set_result(std::move(reply.data));
      }
    } catch (...) {
      std::string text = recoverFailure(std::current_exception());
      res.set_status(false);
      res.set_info(text);
      res.set_detail(text);
    }
  }
  headers.reset();
  cancel();
  HttpProxyRequest().Swap(&req);
  s->Send(std::move(res), [self = shared_from_this(), ctx = ctx](const Error& err) {
    if (err) logUnsent(ctx, err, true);
    self->taskDone();
  });
}

}  // namespace kestrune::data_relay
