#include "apiclient/conn/registry.h"

#include <condition_variable>
#include <future>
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

class etcdWatcher final : public Watcher {
 public:
  etcdWatcher(std::shared_ptr<etcd::Client> client, RegistryOptions options, std::string name,
              InstancesCallback onUpdate)
      : client_(std::move(client)),
        options_(std::move(options)),
        name_(std::move(name)),
        prefix_(options_.Namespace + "/" + name_),
        onUpdate_(std::move(onUpdate)) {
    std::tie(life_, cancel_) = WithCancel(Background());
  }

  ~etcdWatcher() override { Stop(); }

  void Start() {
    std::promise<void> firstRead;
    auto done = firstRead.get_future();
    thread_ = std::thread([this, p = std::move(firstRead)]() mutable { run(p); });
    // The thread's first read is bounded by ResolveTimeout itself; the wait
    // here only guards against a stuck client.
    done.wait_for(options_.ResolveTimeout + std::chrono::seconds(1));
  }

  void Stop() override {
    std::lock_guard<std::mutex> l(stopMu_);
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(std::promise<void>& firstRead) {
    bool first = true;
    auto signalFirst = [&] {
      if (first) {
        first = false;
        firstRead.set_value();
      }
    };
    while (!life_.Done()) {
      Context readCtx = life_;
      CancelFunc cancelRead = [] {};
      if (first) std::tie(readCtx, cancelRead) = WithTimeout(life_, options_.ResolveTimeout);
      etcd::RangeResult r = client_->Range(readCtx, prefix_, true);
      cancelRead();
      if (r.err) {
        signalFirst();
        if (life_.Done()) break;
        logger::Errorf("[registry] read of service %s failed: %v", name_, r.err);
        life_.Wait(options_.RetryPause);
        continue;
      }
      std::map<std::string, std::string> kvs;
      for (auto& kv : r.Kvs) kvs[kv.Key] = std::move(kv.Value);
      publish(kvs);
      signalFirst();

      Error err = client_->Watch(life_, prefix_, r.Revision + 1, [&](const etcd::WatchResponse& w) {
        for (const auto& ev : w.Events) {
          if (ev.Type == etcd::EventType::Put) {
            kvs[ev.Kv.Key] = ev.Kv.Value;
          } else {
            kvs.erase(ev.Kv.Key);
          }
        }
        if (!w.Events.empty()) publish(kvs);
      });
      if (life_.Done()) break;
      // A compacted start revision only means: read again, watch again.
      if (err.As<etcd::CompactedError>()) continue;
      logger::Errorf("[registry] watch of service %s ended: %v", name_, err);
      life_.Wait(options_.RetryPause);
    }
    signalFirst();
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
    if (delivered_ && r.instances == last_) return;
    delivered_ = true;
    last_ = r.instances;
    onUpdate_(last_);
  }

  std::shared_ptr<etcd::Client> client_;
  RegistryOptions options_;
  std::string name_;
  std::string prefix_;
  InstancesCallback onUpdate_;
  Context life_;
  CancelFunc cancel_;
  std::mutex stopMu_;
  std::thread thread_;
  // Owned by the watch thread.
  bool delivered_ = false;
  std::vector<ServiceInstance> last_;
};

}  // namespace

Registry::Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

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
  auto w = std::make_unique<etcdWatcher>(client_, options_, name, std::move(onUpdate));
  w->Start();
  return {std::move(w), Error()};
}

RegistryPtr NewRegistry(std::shared_ptr<etcd::Client> client, RegistryOptions options) {
  return std::make_shared<Registry>(std::move(client), std::move(options));
}

}  // namespace kestrune::conn
