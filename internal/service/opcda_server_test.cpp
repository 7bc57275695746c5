#include "internal/service/opcda_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "json/json.h"
#include "testing/wait.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;

// Records what the server publishes (and where the text it was handed
// lies); fails every publish when told to; while `hold` is set a publish
// waits until it is cleared, as one waiting for its broker.
class RecordingMQ : public mq::MQ {
 public:
  void Callback(mq::CallbackPtr) override {}
  Error Consume(const Context&, const mq::TopicParts&, int, mq::Handler) override { return {}; }
  Error UnSubscription(const Context&, const mq::TopicParts&) override { return {}; }
  Error Publish(const Context&, const mq::TopicParts& parts, std::string_view payload) override {
    std::unique_lock<std::mutex> l(mu);
    topics.push_back(parts);
    payloads.emplace_back(payload);
    where.push_back(payload.data());
    cv.wait_for(l, 10s, [&] { return !hold; });
    return fail ? PlainError("context exchange not found") : Error();
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return payloads.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> l(mu);
    return payloads.back();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<mq::TopicParts> topics;
  std::vector<std::string> payloads;
  std::vector<const char*> where;
  bool fail = false;
  bool hold = false;
};

class TestApp : public data_relay::App {
 public:
  std::shared_ptr<apiclient::Client> GetAPIClient() override { return nullptr; }
  mq::MQPtr GetMQ() override { return q; }
  std::string GetProjectId() override { return "proj-1"; }
  [[noreturn]] void Start(data_relay::DataRelayPtr) override { std::abort(); }
  std::shared_ptr<RecordingMQ> q = std::make_shared<RecordingMQ>();
};

TEST(OpcdaServer, PublishesConfiguredProjectAtOnceThenEveryInterval) {
  TestApp app;
  auto s = std::make_shared<OpcdaServer>(50ms);
  ASSERT_FALSE(
      s->Start(Background(), app, R"({"setting":{"project":"other","dataType":"opcda"}})"));
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() >= 1; }));
  EXPECT_EQ(app.q->topics[0], (mq::TopicParts{"dataRelay", "topics"}));
  EXPECT_EQ(
      app.q->last(),
      R"({"project":"proj-1","dataType":"opcda","table":null,"tableData":null,"dataPoint":null})");
  EXPECT_TRUE(testing::WaitFor([&] { return app.q->count() >= 3; }));
  s->Scheduler.Stop();
}

TEST(OpcdaServer, SecondStartReplacesSettingWithOneJob) {
  TestApp app;
  auto s = std::make_shared<OpcdaServer>(10min);  // only the immediate runs happen
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"A"}})"));
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() == 1; }));
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"B"}})"));
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() == 2; }));
  EXPECT_NE(app.q->last().find(R"("dataType":"B")"), std::string::npos);
  EXPECT_EQ(s->Scheduler.JobCount(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.q->count(), 2u) << "no extra job publishes";
  s->Scheduler.Stop();
}

TEST(OpcdaServer, RunsShareTheEncodedSettingAndAReplacedOneIsFreed) {
  TestApp app;
  auto s = std::make_shared<OpcdaServer>(20ms);
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"A"}})"));
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() >= 3; }));
  std::weak_ptr<const std::string> a = s->EncodedSetting();
  {
    std::lock_guard<std::mutex> l(app.q->mu);
    for (const char* w : app.q->where) EXPECT_EQ(w, a.lock()->data()) << "a run copied the text";
  }
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"B"}})"));
  EXPECT_TRUE(testing::WaitFor([&] { return a.expired(); })) << "A is still held";
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->last().find(R"("B")") != std::string::npos; }));
  s->Scheduler.Stop();
}

TEST(OpcdaServer, SettingsAcceptedDuringASlowPublishGetOneRunRightAfterIt) {
  TestApp app;
  app.q->hold = true;
  auto s = std::make_shared<OpcdaServer>(10min);  // only the runs start requests ask for
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"A"}})"));
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() == 1; }));
  // The publish of A waits for its broker; start requests are answered
  // meanwhile, and none of them adds a run beside it.
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"B"}})"));
  ASSERT_FALSE(s->Start(Background(), app, R"({"setting":{"dataType":"C"}})"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.q->count(), 1u);
  app.q->release();
  ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() == 2; }));
  EXPECT_NE(app.q->last().find(R"("dataType":"C")"), std::string::npos) << app.q->last();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app.q->count(), 2u) << "one run for the settings that came during the slow one";
  s->Scheduler.Stop();
}

TEST(OpcdaServer, BadConfigurationKeepsSettingAndSchedulesNothing) {
  TestApp app;
  auto s = std::make_shared<OpcdaServer>(50ms);
  Error err = s->Start(Background(), app, "not json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character 'o' in literal null (expecting 'u')");
  EXPECT_FALSE(s->Scheduler.IsRunning());
  EXPECT_EQ(s->Scheduler.JobCount(), 0u);
}

TEST(OpcdaServer, ProxyIsRefused) {
  TestApp app;
  auto s = NewOpcdaServer();
  auto r = s->HttpProxy(Background(), app, "GET", nullptr, "");
  EXPECT_EQ(r.err.Text(), "未实现");
  EXPECT_TRUE(r.data.empty());
}

}  // namespace
}  // namespace kestrune::service
