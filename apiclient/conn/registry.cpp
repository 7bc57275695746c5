#include "apiclient/conn/registry.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "logger/logger.h"

namespace kestrune::conn {

void goFormat(std::string& out, const ServiceInstance& s, bool plus) {
  RecordPrinter p(out, plus);
  p.field("ID", s.ID).field("Name", s.Name).field("Version", s.Version);
  p.field("Metadata", s.Metadata).field("Endpoints", s.Endpoints);
  p.end();
}

namespace {

// The records under a service's prefix, in key order, that belong to name.
template <class Values>
InstancesResult decodeInstances(const std::string& name, const Values& values) {
  InstancesResult r;
  for (const auto& value : values) {
    ServiceInstance si;
    if (Error err = json::Unmarshal(value, si)) {
      r.err = err;
      r.instances.clear();
      return r;
    }
    // The prefix of "core" also covers "core-x"; only exact names count.
    if (si.Name == name) r.instances.push_back(std::move(si));
  }
  return r;
}

Error noClient() { return errors::New("registry: no etcd client"); }

using InstancesPtr = std::shared_ptr<const std::vector<ServiceInstance>>;

// One receiver of a shared watch. All but onUpdate are guarded by the
// table's mutex.
struct subscriber {
  explicit subscriber(InstancesCallback cb) : onUpdate(std::move(cb)) {}

  InstancesCallback onUpdate;
  // Its first list was handed over in Watch; from then on the watch thread
  // delivers to it.
  bool ready = false;
  bool stopped = false;
  bool unsubscribed = false;
  // The thread inside onUpdate for the watch thread, none when idle.
  std::thread::id runner;
};

}  // namespace

namespace internal {

class serviceWatch;

// The watches of one Registry by service name. Its mutex guards the table
// and the subscriber lists of its watches; no callback runs under it.
class RegistryWatches {
 public:
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::weak_ptr<serviceWatch>> byName;
};

// One service's etcd watch and its thread, shared by every watcher of that
// name: it reads, then follows the change stream, and delivers each new
// list to its subscribers one after another, outside the table's mutex.
class serviceWatch final : public std::enable_shared_from_this<serviceWatch> {
 public:
  serviceWatch(std::shared_ptr<RegistryWatches> table, std::shared_ptr<etcd::Client> client,
               RegistryOptions options, std::string name)
      : table_(std::move(table)),
        client_(std::move(client)),
        options_(std::move(options)),
        name_(std::move(name)),
        prefix_(options_.Namespace + "/" + name_) {
    std::tie(life_, cancel_) = WithCancel(Background());
  }

  // Called with the table's mutex held.
  void add(std::shared_ptr<subscriber> sub) { subs_.push_back(std::move(sub)); }

  void start() {
    // The thread keeps the watch alive: a watch stopped from inside its own
    // callback ends after the callback returns, with nobody left to join it.
    std::thread t([self = shared_from_this()] { self->run(); });
    std::lock_guard<std::mutex> l(table_->mu);
    thread_ = std::move(t);
  }

  // Waits for the first read, then gives sub the list known, on the
  // caller's thread, until the list it got is still the latest; from then
  // on the watch thread delivers to it.
  void handOver(subscriber& sub) {
    std::unique_lock<std::mutex> l(table_->mu);
    // The first read is bounded by ResolveTimeout itself; this bound only
    // guards against a stuck client.
    table_->changed.wait_for(l, options_.ResolveTimeout + std::chrono::seconds(1),
                             [&] { return firstDone_; });
    uint64_t seen = 0;
    while (last_ && seen != seq_) {
      seen = seq_;
      InstancesPtr list = last_;
      l.unlock();
      sub.onUpdate(*list);
      l.lock();
    }
    sub.ready = true;
  }

  // Once it returns, sub's callback is not running (unless on this very
  // thread) and is never called again. The last subscriber ends the watch.
  void stop(const std::shared_ptr<subscriber>& sub) {
    const auto self = std::this_thread::get_id();
    std::thread ending;
    {
      std::unique_lock<std::mutex> l(table_->mu);
      sub->stopped = true;
      table_->changed.wait(l,
                           [&] { return sub->runner == std::thread::id() || sub->runner == self; });
      if (sub->unsubscribed) return;
      sub->unsubscribed = true;
      std::erase(subs_, sub);
      if (!subs_.empty()) return;
      // Nobody can join a watch once it has left the table.
      if (auto it = table_->byName.find(name_);
          it != table_->byName.end() && it->second.lock().get() == this) {
        table_->byName.erase(it);
      }
      ending = std::move(thread_);
    }
    cancel_();
    if (!ending.joinable()) return;
    if (ending.get_id() == self) {
      ending.detach();
    } else {
      ending.join();
    }
  }

 private:
  void run() {
    Backoff retry(options_.Retry);
    bool first = true;
    auto firstRead = [&] {
      if (first) {
        first = false;
        markFirstRead();
      }
    };
    while (!life_.Done()) {
      Context readCtx = life_;
      CancelFunc cancelRead = [] {};
      if (first) std::tie(readCtx, cancelRead) = WithTimeout(life_, options_.ResolveTimeout);
      etcd::RangeResult r = client_->Range(readCtx, prefix_, true);
      cancelRead();
      if (r.err) {
        firstRead();
        if (life_.Done()) break;
        logger::Errorf("[registry] read of service %s failed: %v", name_, r.err);
        life_.Wait(retry.Next());
        continue;
      }
      std::map<std::string, std::string> kvs;
      for (auto& kv : r.Kvs) kvs[kv.Key] = std::move(kv.Value);
      publish(kvs);
      firstRead();

      auto onChange = [&](const etcd::WatchResponse& w) {
        for (const auto& ev : w.Events) {
          if (ev.Type == etcd::EventType::Put) {
            kvs[ev.Kv.Key] = ev.Kv.Value;
          } else {
            kvs.erase(ev.Kv.Key);
          }
        }
        if (!w.Events.empty()) publish(kvs);
      };
      // Read and watched: the store accepts us, so a later failure starts
      // again from the first pause.
      auto onCreated = [&] { retry.Reset(); };
      Error err = client_->Watch(life_, prefix_, r.Revision + 1, onChange, onCreated);
      if (life_.Done()) break;
      // A compacted start revision only means: read again, watch again.
      if (err.As<etcd::CompactedError>()) continue;
      logger::Errorf("[registry] watch of service %s ended: %v", name_, err);
      life_.Wait(retry.Next());
    }
    firstRead();
  }

  void markFirstRead() {
    {
      std::lock_guard<std::mutex> l(table_->mu);
      firstDone_ = true;
    }
    table_->changed.notify_all();
  }

  void publish(const std::map<std::string, std::string>& kvs) {
    std::vector<std::string_view> values;
    values.reserve(kvs.size());
    for (const auto& [k, v] : kvs) values.push_back(v);
    InstancesResult r = decodeInstances(name_, values);
    if (r.err) {
      logger::Errorf("[registry] instances of service %s unreadable, keeping the last ones: %v",
                     name_, r.err);
      return;
    }
    // last_ is written by this thread alone, so reading it here needs no lock.
    if (last_ && r.instances == *last_) return;
    auto list = std::make_shared<const std::vector<ServiceInstance>>(std::move(r.instances));
    std::vector<std::shared_ptr<subscriber>> receivers;
    {
      std::lock_guard<std::mutex> l(table_->mu);
      last_ = list;
      ++seq_;
      // Set before any callback runs: a callback that watches this name
      // again must not wait for this read.
      firstDone_ = true;
      for (const auto& s : subs_) {
        if (s->ready) receivers.push_back(s);
      }
    }
    table_->changed.notify_all();
    for (const auto& s : receivers) deliver(*s, *list);
  }

  // A subscriber stopped meanwhile is skipped; one being stopped elsewhere
  // waits in stop for this call alone, not for the other subscribers.
  void deliver(subscriber& sub, const std::vector<ServiceInstance>& list) {
    {
      std::lock_guard<std::mutex> l(table_->mu);
      if (sub.stopped) return;
      sub.runner = std::this_thread::get_id();
    }
    sub.onUpdate(list);
    {
      std::lock_guard<std::mutex> l(table_->mu);
      sub.runner = std::thread::id();
    }
    table_->changed.notify_all();
  }

  std::shared_ptr<RegistryWatches> table_;
  std::shared_ptr<etcd::Client> client_;
  RegistryOptions options_;
  std::string name_;
  std::string prefix_;
  Context life_;
  CancelFunc cancel_;
  // Guarded by the table's mutex.
  std::thread thread_;
  std::vector<std::shared_ptr<subscriber>> subs_;
  bool firstDone_ = false;
  // The last list delivered and its number; written by the watch thread.
  InstancesPtr last_;
  uint64_t seq_ = 0;
};

}  // namespace internal

namespace {

class subscription final : public Watcher {
 public:
  subscription(std::shared_ptr<internal::serviceWatch> watch, std::shared_ptr<subscriber> sub)
      : watch_(std::move(watch)), sub_(std::move(sub)) {}
  ~subscription() override { Stop(); }
  void Stop() override { watch_->stop(sub_); }

 private:
  std::shared_ptr<internal::serviceWatch> watch_;
  std::shared_ptr<subscriber> sub_;
};

}  // namespace

Registry::Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options)
    : client_(std::move(client)),
      options_(std::move(options)),
      watches_(std::make_shared<internal::RegistryWatches>()) {}

InstancesResult Registry::GetService(const Context& ctx, const std::string& name) const {
  if (!client_) return {{}, noClient()};
  etcd::RangeResult r = client_->Range(ctx, options_.Namespace + "/" + name, true);
  if (r.err) return {{}, r.err};
  std::vector<std::string_view> values;
  values.reserve(r.Kvs.size());
  for (const auto& kv : r.Kvs) values.push_back(kv.Value);
  return decodeInstances(name, values);
}

WatcherResult Registry::Watch(const std::string& name, InstancesCallback onUpdate) const {
  if (!client_) return {nullptr, noClient()};
  if (!onUpdate) return {nullptr, errors::New("registry: watch without a receiver")};
  auto sub = std::make_shared<subscriber>(std::move(onUpdate));
  std::shared_ptr<internal::serviceWatch> watch;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(watches_->mu);
    auto& slot = watches_->byName[name];
    watch = slot.lock();
    if (!watch) {
      watch = std::make_shared<internal::serviceWatch>(watches_, client_, options_, name);
      slot = watch;
      fresh = true;
    }
    watch->add(sub);
  }
  if (fresh) watch->start();
  watch->handOver(*sub);
  return {std::make_unique<subscription>(std::move(watch), std::move(sub)), Error()};
}

RegistryPtr NewRegistry(std::shared_ptr<etcd::Client> client, RegistryOptions options) {
  return std::make_shared<Registry>(std::move(client), std::move(options));
}

}  // namespace kestrune::conn
