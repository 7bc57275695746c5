// The relay service behind its relay connection, publishing on a real
// mosquitto: start requests run in parallel and finish in any order, and the
// setting that stays and is published is the one of the request received
// last. The requests whose setting must lose are held in a wrapper around
// the relay service until the later ones have been answered, so the order
// of the calls is fixed, not left to the scheduler of the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/service/opcda_server.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/data_relay/client.h"
#include "sdk/data_relay/config/config.h"
#include "testing/datarelay_standin.h"
#include "testing/mosquitto_server.h"
#include "testing/relay_settings.h"
#include "testing/topic_subscriber.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using testing::DataRelayStandIn;
using testing::MosquittoServer;
using testing::StreamKind;
using testing::TopicSubscriber;

class MqttApp : public data_relay::App {
 public:
  explicit MqttApp(mq::MQPtr q) : q_(std::move(q)) {}
  std::shared_ptr<apiclient::Client> GetAPIClient() override { return nullptr; }
  mq::MQPtr GetMQ() override { return q_; }
  std::string GetProjectId() override { return "proj"; }
  [[noreturn]] void Start(data_relay::DataRelayPtr) override { std::abort(); }

 private:
  mq::MQPtr q_;
};

// The broker connection the relay service publishes through, recording each
// payload in the order the publishing runs hand them over (runs of the one
// job never overlap, so this is the order they go to the broker in). The
// subscriber's order is not that order: the connector hands received
// messages to handlers on a pool.
class RecordingMQ : public mq::MQ {
 public:
  explicit RecordingMQ(mq::MQPtr inner) : inner_(std::move(inner)) {}
  void Callback(mq::CallbackPtr cb) override { inner_->Callback(std::move(cb)); }
  Error Consume(const Context& ctx, const mq::TopicParts& parts, int n, mq::Handler h) override {
    return inner_->Consume(ctx, parts, n, std::move(h));
  }
  Error UnSubscription(const Context& ctx, const mq::TopicParts& parts) override {
    return inner_->UnSubscription(ctx, parts);
  }
  Error Publish(const Context& ctx, const mq::TopicParts& parts,
                std::string_view payload) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      sent_.emplace_back(payload);
    }
    return inner_->Publish(ctx, parts, payload);
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  mq::MQPtr inner_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// The relay service as the connection sees it, except that a start request
// whose configuration contains "held" waits before it goes in until Open.
class HoldingRelay : public data_relay::DataRelay {
 public:
  explicit HoldingRelay(std::shared_ptr<OpcdaServer> inner) : inner_(std::move(inner)) {}
  ~HoldingRelay() override { Open(); }

  Error Start(const Context& ctx, data_relay::App& app, const std::string& config) override {
    const bool held = config.find("held") != std::string::npos;
    if (held) {
      std::unique_lock<std::mutex> l(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait_for(l, 60s, [&] { return open_; });
    }
    Error err = inner_->Start(ctx, app, config);
    if (held) {
      std::lock_guard<std::mutex> l(mu_);
      ++returned_;
      cv_.notify_all();
    }
    return err;
  }
  data_relay::ProxyReply HttpProxy(const Context& ctx, data_relay::App& app,
                                   const std::string& type, const data_relay::Headers* headers,
                                   const std::string& body) override {
    return inner_->HttpProxy(ctx, app, type, headers, body);
  }

  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return entered_ >= n; });
  }
  // Every held call has gone through the relay service and returned.
  bool WaitReturned(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return returned_ >= n; });
  }

 private:
  std::shared_ptr<OpcdaServer> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0, returned_ = 0;
};

std::string configOf(const std::string& dataType) {
  return R"({"setting":{"dataType":")" + dataType + R"("}})";
}
std::string publishedOf(const std::string& dataType) {
  return R"({"project":"proj","dataType":")" + dataType +
         R"(","table":null,"tableData":null,"dataPoint":null})";
}

class ArrivalOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new MosquittoServer();
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    logger::Config lc;
    lc.Output = "file";
    lc.OutputFile = dir_.File("relay.log");
    ASSERT_FALSE(logger::InitLogger(lc));
    ASSERT_FALSE(svc_.Start());
    testing::UseStandInSettings(svc_.Port(), 60s);

    mq::MQTTConfig mc;
    mc.Host = broker_->Host();
    mc.Port = broker_->port();
    mq::NewResult q = mq::NewMQTTClient(mc);
    ASSERT_FALSE(q.err) << q.err.Text();
    mqCleanup_ = q.cleanup;
    mq_ = std::make_shared<RecordingMQ>(q.mq);
    app_ = std::make_shared<MqttApp>(mq_);
    sub_ = std::make_unique<TopicSubscriber>(*broker_);

    server_ = std::make_shared<OpcdaServer>(100ms);
    relay_ = std::make_shared<HoldingRelay>(server_);
    client_ = std::make_shared<data_relay::Client>();
    client_->Start(app_, relay_);
    ASSERT_TRUE(svc_.WaitForOpenStreams(1, 1, 20000ms));
    ASSERT_TRUE(testing::WaitFor([&] { return client_->StreamCount() == 2; }, 20s));
  }

  void TearDown() override {
    if (relay_) relay_->Open();
    if (client_) {
      client_->Stop();
      EXPECT_TRUE(client_->WaitIdle(20s));
    }
    if (server_) server_->Scheduler.Stop();
    svc_.Stop();
    sub_.reset();
    if (mqCleanup_) mqCleanup_();
  }

  // Called once every call has returned. From the first publish of
  // `dataType`'s setting on, nothing else is published, through the next
  // few runs of the publishing job: a setting put in effect by a call that
  // came late, or a run asked for by one, shows here. And the setting
  // reaches a subscriber of the broker.
  void expectPublishedFromNowOn(const std::string& dataType) {
    const std::string want = publishedOf(dataType);
    const size_t from = mq_->Sent().size();
    ASSERT_TRUE(testing::WaitFor([&] { return mq_->Sent().size() >= from + 3; }, 30s))
        << "the setting is not published every 100 ms";
    std::vector<std::string> sent = mq_->Sent();
    size_t first = 0;
    while (first < sent.size() && sent[first] != want) ++first;
    ASSERT_LT(first, sent.size()) << "never published: " << want
                                  << "\nin effect: " << *server_->EncodedSetting()
                                  << "\nlast published: " << sent.back();
    for (size_t i = first; i < sent.size(); ++i) EXPECT_EQ(sent[i], want) << "publish " << i;
    EXPECT_EQ(*server_->EncodedSetting(), want);
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          for (const std::string& got : sub_->Got())
            if (got == want) return true;
          return false;
        },
        30s))
        << "not received from the broker";
  }

  static inline MosquittoServer* broker_ = nullptr;
  testing::TempDir dir_{"arrival"};
  DataRelayStandIn svc_;
  mq::CleanUp mqCleanup_;
  std::shared_ptr<RecordingMQ> mq_;
  std::shared_ptr<MqttApp> app_;
  std::unique_ptr<TopicSubscriber> sub_;
  std::shared_ptr<OpcdaServer> server_;
  std::shared_ptr<HoldingRelay> relay_;
  data_relay::ClientPtr client_;
};

// Two start requests; the first one's call is held until the second has
// been answered, on the same stream or on the stream opened again after the
// first one's ended.
struct TwoRequestsCase {
  const char* name;
  bool reopenBetween;
};
void PrintTo(const TwoRequestsCase& c, std::ostream* os) { *os << c.name; }
class TwoRequests : public ArrivalOrder, public ::testing::WithParamInterface<TwoRequestsCase> {};

TEST_P(TwoRequests, TheSecondStaysThoughTheFirstFinishesLater) {
  const bool reopen = GetParam().reopenBetween;
  ASSERT_EQ(svc_.SendStart("first", configOf("held-first")), 1);
  ASSERT_TRUE(relay_->WaitEntered(1));
  if (reopen) {
    const size_t streams = svc_.Streams().size();
    ASSERT_EQ(svc_.EndStreams(StreamKind::Start), 1);
    ASSERT_TRUE(svc_.WaitForStreams(streams + 1, 20000ms));
    ASSERT_TRUE(svc_.WaitForOpenStreams(1, 1, 20000ms));
  }
  ASSERT_EQ(svc_.SendStart("second", configOf("second")), 1);
  ASSERT_TRUE(testing::WaitFor([&] { return !svc_.ResultsFor("second").empty(); }, 20s));
  EXPECT_TRUE(svc_.ResultsFor("second")[0].result.status());
  ASSERT_TRUE(testing::WaitFor(
      [&] { return !mq_->Sent().empty() && mq_->Sent().back() == publishedOf("second"); }, 20s));

  relay_->Open();
  ASSERT_TRUE(relay_->WaitReturned(1));
  if (!reopen) {
    // The one that lost is answered as any other. (The Result of a request
    // whose stream has ended cannot go out.)
    ASSERT_TRUE(testing::WaitFor([&] { return !svc_.ResultsFor("first").empty(); }, 20s));
    EXPECT_TRUE(svc_.ResultsFor("first")[0].result.status());
    EXPECT_EQ(svc_.ResultsFor("first")[0].result.info(), "ok");
  }
  expectPublishedFromNowOn("second");
}

INSTANTIATE_TEST_SUITE_P(Streams, TwoRequests,
                         ::testing::Values(TwoRequestsCase{"OneStream", false},
                                           TwoRequestsCase{"StreamReopenedBetween", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A burst on one stream while every request thread is busy: the calls of
// all threads but one are held, and the rest of the burst, its last request
// too, goes through the one left; the held ones finish after it.
TEST_F(ArrivalOrder, TheLastOfABurstIsTheLastPublishedWithEveryRequestThreadBusy) {
  const int held = data_relay::Client::RequestWorkers() - 1;
  const int burst = 4 * data_relay::Client::RequestWorkers();
  std::vector<std::string> ids;
  for (int i = 0; i < burst; ++i) {
    ids.push_back((i < held ? "held-" : "s-") + std::to_string(i));
    ASSERT_EQ(svc_.SendStart(ids.back(), configOf(ids.back())), 1);
  }
  const std::string last = ids.back();
  ASSERT_TRUE(relay_->WaitEntered(held));
  ASSERT_TRUE(testing::WaitFor([&] { return !svc_.ResultsFor(last).empty(); }, 30s));
  ASSERT_TRUE(svc_.WaitForResults(burst - held, 30000ms));

  relay_->Open();
  ASSERT_TRUE(relay_->WaitReturned(held));
  ASSERT_TRUE(svc_.WaitForResults(burst, 30000ms));
  std::set<std::string> answered;
  for (const auto& r : svc_.Results()) {
    EXPECT_TRUE(r.result.status()) << r.result.request();
    EXPECT_EQ(r.result.info(), "ok") << r.result.request();
    answered.insert(r.result.request());
  }
  EXPECT_EQ(answered.size(), size_t(burst));
  expectPublishedFromNowOn(last);
}

}  // namespace
}  // namespace kestrune::service
