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

// Start requests numbered as they arrived may reach the server in any
// order: the setting in effect, and published, is the one that arrived last.
// A call without a number counts as the newest. Every call with a valid
// configuration is answered with no error, also the ones whose setting lost.
TEST(OpcdaServer, TheSettingReceivedLastStaysWhateverOrderTheCallsComeIn) {
  struct Call {
    std::optional<data_relay::Arrival> arrival;  // none: a direct call
    std::string dataType;                        // "" : a configuration that is not JSON
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::string stays;
  };
  const Case cases[] = {
      {"in order", {{1, "A"}, {2, "B"}}, "B"},
      {"the later one first", {{2, "B"}, {1, "A"}}, "B"},
      {"a burst out of order", {{3, "C"}, {1, "A"}, {5, "E"}, {2, "B"}, {4, "D"}}, "E"},
      {"without numbers the last call", {{std::nullopt, "A"}, {std::nullopt, "B"}}, "B"},
      {"an older bad one after", {{2, "B"}, {1, ""}}, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    auto s = std::make_shared<OpcdaServer>(10min);  // only the runs start requests ask for
    size_t accepted = 0;
    for (const Call& call : c.calls) {
      Context ctx =
          call.arrival ? data_relay::WithArrival(Background(), *call.arrival) : Background();
      std::string config = call.dataType.empty()
                               ? "not json"
                               : R"({"setting":{"dataType":")" + call.dataType + R"("}})";
      Error err = s->Start(ctx, app, config);
      EXPECT_EQ(bool(err), call.dataType.empty()) << call.dataType << ": " << err.Text();
      // Each call is done with its run before the next comes, so that a run
      // asked for by an older call would show as a publish of its own.
      if (!err && s->EncodedSetting()->find(R"(")" + call.dataType + R"(")") != std::string::npos) {
        ++accepted;
        ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() == accepted; }));
      }
    }
    const std::string want = R"("dataType":")" + c.stays + R"(")";
    EXPECT_NE(s->EncodedSetting()->find(want), std::string::npos) << *s->EncodedSetting();
    std::this_thread::sleep_for(50ms);  // time for a run nobody should have asked for
    EXPECT_EQ(app.q->count(), accepted) << "a call whose setting lost asked for a run";
    ASSERT_GT(app.q->count(), 0u);
    EXPECT_NE(app.q->last().find(want), std::string::npos) << app.q->last();
    s->Scheduler.Stop();
  }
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
