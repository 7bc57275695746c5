/*
 * Runs a local gRPC relay test server and tracks each numbered request sent over it. Each start
 * stream is matched to a per-instance StartPeer by its hex-decoded "instanceid" metadata.
 * StartPeer::Send turns numbered payloads into requests and queues them on that stream's reactor.
 * Every Result comes back through OnResult into a per-sequence table that the Wait, Record and
 * Check methods read. The peer and the reactor reach each other only through a shared StreamLink.
 * Proxy streams are only read until the client closes them.
 */
#include "bench/relay_service.h"

#include <charconv>
#include <climits>
#include <deque>

namespace kestrune::bench {

using ::datarelay::DataRelayInstanceStartRequest;
using ::datarelay::HttpProxyRequest;
using ::datarelay::Result;

class StartReactor;

// The way from a peer to its stream's reactor, cut when the call is done, so
// a sender never touches a reactor that gRPC has finished with.
struct StreamLink {
  std::recursive_mutex mu;
  StartReactor* reactor = nullptr;
};

namespace {

// Decodes pairs of lowercase hex digits into bytes, so "6162" gives "ab". Any other character
// returns the input unchanged, so "6G" stays "6G". An odd trailing digit is dropped.
std::string unhex(std::string_view s) {
  std::string out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// One start stream: writes the queued requests one at a time, hands every
// Result to its peer.
class StartReactor final : public grpc::ServerBidiReactor<Result, DataRelayInstanceStartRequest> {
 public:
  StartReactor(StartPeer* peer) : peer_(peer), link_(std::make_shared<StreamLink>()) {
    link_->reactor = this;
    std::lock_guard<std::recursive_mutex> g(link_->mu);
    StartRead(&in_);
    // Attaching while holding the link mutex means a Send that picks up this new link waits until
    // the first read has been started. A newer stream replaces the peer's older link.
    peer_->Attach(link_);
  }

  // Called with link_->mu held.
  void Enqueue(std::vector<DataRelayInstanceStartRequest>& reqs) {
    for (auto& r : reqs) queue_.push_back(std::move(r));
    // gRPC allows one outstanding write per stream, so a write starts here only when none is in
    // flight; otherwise OnWriteDone drains the queue.
    if (!writing_ && !ending_) writeNext();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // Detach only clears the peer's link if it is still this stream's, so a newer stream stays
      // attached. If a write is in flight, OnWriteDone calls finish instead.
      peer_->Detach(link_.get());
      std::lock_guard<std::recursive_mutex> g(link_->mu);
      ending_ = true;
      if (!writing_) finish();
      return;
    }
    peer_->OnResult(in_);
    std::lock_guard<std::recursive_mutex> g(link_->mu);
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::recursive_mutex> g(link_->mu);
    writing_ = false;
    // After a failed write the stream cannot carry more, so queued requests are dropped rather
    // than written.
    if (!ok) queue_.clear();
    if (!queue_.empty() && !ending_) {
      writeNext();
    } else if (ending_) {
      finish();
    }
  }

  void OnDone() override {
    peer_->Detach(link_.get());
    {
      std::lock_guard<std::recursive_mutex> g(link_->mu);
      // Clearing the pointer under the link mutex before deleting means a Send still holding the
      // shared link sees nullptr and returns false.
      link_->reactor = nullptr;
    }
    delete this;
  }

 private:
  void writeNext() {
    out_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    StartWrite(&out_);
  }
  void finish() {
    // Both OnReadDone and OnWriteDone can reach this point, and Finish must be called at most
    // once.
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::OK);
  }

  StartPeer* peer_;
  std::shared_ptr<StreamLink> link_;
  Result in_;
  DataRelayInstanceStartRequest out_;
  std::deque<DataRelayInstanceStartRequest> queue_;
  bool writing_ = false, ending_ = false, finished_ = false;
};

// A proxy stream: kept open, nothing sent on it.
class ProxyReactor final : public grpc::ServerBidiReactor<Result, HttpProxyRequest> {
 public:
  // Reads and discards messages, finishing when the client half-closes or the read fails.
  ProxyReactor() { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&in_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  Result in_;
};

class BenchRelayService::Service final
    : public ::datarelay::DataRelayInstanceService::CallbackService {
 public:
  explicit Service(BenchRelayService* owner) : owner_(owner) {}

  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* ctx,
                                        const ::datarelay::HealthCheckRequest*,
                                        ::datarelay::HealthCheckResponse* res) override {
    res->set_status(::datarelay::HealthCheckResponse_ServingStatus_SERVING);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  grpc::ServerBidiReactor<Result, DataRelayInstanceStartRequest>* StartStream(
      grpc::CallbackServerContext* ctx) override {
    std::string instance;
    // Streams without this metadata all share the peer keyed by the empty name.
    auto it = ctx->client_metadata().find("instanceid");
    if (it != ctx->client_metadata().end())
      instance = unhex(std::string_view(it->second.data(), it->second.size()));
    return new StartReactor(&owner_->Peer(instance));
  }

  grpc::ServerBidiReactor<Result, HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext*) override {
    return new ProxyReactor();
  }

 private:
  BenchRelayService* owner_;
};

// ---- StartPeer ----

bool StartPeer::WaitConnected(Clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, deadline, [&] { return link_ != nullptr; });
}

void StartPeer::Reserve(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  // The table only grows. Answers for sequence numbers at or beyond its size are counted as
  // unknown.
  if (table_.size() < n) table_.resize(n);
}

bool StartPeer::Send(std::vector<std::pair<uint64_t, std::string>> requests) {
  std::vector<DataRelayInstanceStartRequest> reqs(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // The sequence number travels as a decimal string, which OnResult parses back.
    reqs[i].set_request(std::to_string(requests[i].first));
    reqs[i].set_data(std::move(requests[i].second));
  }
  std::shared_ptr<StreamLink> link;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copying the shared_ptr keeps the link alive after mu_ is released, so the two mutexes are
    // never held together here. Send times are stamped before the reactor check, so a false return
    // can still leave them set.
    link = link_;
    if (!link) return false;
    auto now = Clock::now();
    for (auto& [seq, data] : requests) {
      if (seq < table_.size()) table_[seq].sent = now;
    }
  }
  std::lock_guard<std::recursive_mutex> g(link->mu);
  if (link->reactor == nullptr) return false;
  link->reactor->Enqueue(reqs);
  return true;
}

bool StartPeer::WaitAnswered(uint64_t n, Clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  // answered_ counts distinct sequences with at least one answer, not raw results.
  return cv_.wait_until(l, deadline, [&] { return answered_ >= n; });
}

bool StartPeer::WaitFor(uint64_t seq, Clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, deadline,
                        [&] { return seq < table_.size() && table_[seq].answers > 0; });
}

uint64_t StartPeer::Answered() {
  std::lock_guard<std::mutex> l(mu_);
  return answered_;
}

RequestRecord StartPeer::Record(uint64_t seq) {
  std::lock_guard<std::mutex> l(mu_);
  return seq < table_.size() ? table_[seq] : RequestRecord{};
}

// With a table of size 5, from 3 and to 8, entries 3 and 4 are classified, then 8 - max(3,5) = 3
// more are added to missing.
StartPeer::Tally StartPeer::Check(uint64_t from, uint64_t to) {
  std::lock_guard<std::mutex> l(mu_);
  Tally t;
  for (uint64_t i = from; i < to && i < table_.size(); ++i) {
    const auto& r = table_[i];
    if (r.answers == 0) {
      ++t.missing;
    } else if (r.answers > 1) {
      ++t.duplicated;
    } else if (!r.whole) {
      ++t.broken;
    } else {
      ++t.onceWhole;
    }
  }
  if (to > table_.size()) t.missing += to - std::max<uint64_t>(from, table_.size());
  return t;
}

uint64_t StartPeer::Unknown() {
  std::lock_guard<std::mutex> l(mu_);
  return unknown_;
}

void StartPeer::Attach(std::shared_ptr<StreamLink> link) {
  {
    std::lock_guard<std::mutex> l(mu_);
    link_ = std::move(link);
  }
  cv_.notify_all();
}

void StartPeer::Detach(const StreamLink* link) {
  std::lock_guard<std::mutex> l(mu_);
  if (link_.get() == link) link_.reset();
}

void StartPeer::OnResult(const Result& r) {
  auto now = Clock::now();
  uint64_t seq = 0;
  const std::string& id = r.request();
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), seq);
  // A result counts as whole only with a true status, info "ok", and empty detail and result.
  bool whole = r.status() && r.info() == "ok" && r.detail().empty() && r.result().empty();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Ids that are not entirely decimal, such as "12x", or that fall outside the table count as
    // unknown.
    if (ec != std::errc() || end != id.data() + id.size() || seq >= table_.size()) {
      ++unknown_;
    } else {
      auto& rec = table_[seq];
      // Only the first answer sets the time and the whole flag; later ones just raise answers,
      // which Check reports as duplicated.
      if (rec.answers++ == 0) {
        ++answered_;
        rec.answered = now;
        rec.whole = whole;
      }
    }
  }
  // Wakes WaitAnswered and WaitFor, whose predicates depend on the counters updated above.
  cv_.notify_all();
}

// ---- BenchRelayService ----

BenchRelayService::BenchRelayService() : service_(std::make_unique<Service>(this)) {}

BenchRelayService::~BenchRelayService() { Stop(); }

bool BenchRelayService::Start() {
  grpc::ServerBuilder b;
  // Port 0 lets the OS choose a port, and the chosen one is written to port_ once BuildAndStart
  // succeeds.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(service_.get());
  b.SetMaxReceiveMessageSize(INT_MAX);
  b.SetMaxSendMessageSize(INT_MAX);
  server_ = b.BuildAndStart();
  return server_ != nullptr && port_ > 0;
}

void BenchRelayService::Stop() {
  if (!server_) return;
  // A deadline of now cancels calls still in progress instead of waiting for them. Resetting
  // server_ makes the destructor's later Stop return early.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

StartPeer& BenchRelayService::Peer(const std::string& instance) {
  std::lock_guard<std::mutex> l(mu_);
  auto& p = peers_[instance];
  // A peer is created on first lookup and kept as long as the service. The unique_ptr keeps
  // returned references valid as the map grows.
  if (!p) p = std::make_unique<StartPeer>(instance);
  return *p;
}

}  // namespace kestrune::bench
