// The relay service and its relay connection together, publishing on Kafka
// (librdkafka's mock cluster) while the broker does not answer: a publishing
// run waiting for its broker holds neither the stream's reading nor its
// reopening, and it fails with its ERROR record once the producer's 30 s
// time-out has passed. Its own binary: librdkafka's threads cannot run under
// ThreadSanitizer (see scripts/sanitize.sh).
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <thread>

#include "internal/service/opcda_server.h"
#include "logger/logger.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/data_relay/client.h"
#include "sdk/data_relay/config/config.h"
#include "testing/datarelay_standin.h"
#include "testing/log_mark.h"
#include "testing/net.h"
#include "testing/relay_settings.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;
using testing::DataRelayStandIn;
using testing::StreamKind;

class KafkaApp : public data_relay::App {
 public:
  explicit KafkaApp(mq::MQPtr q) : q_(std::move(q)) {}
  std::shared_ptr<apiclient::Client> GetAPIClient() override { return nullptr; }
  mq::MQPtr GetMQ() override { return q_; }
  std::string GetProjectId() override { return "proj"; }
  void Start(data_relay::DataRelayPtr) override { std::abort(); }

 private:
  mq::MQPtr q_;
};

void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

TEST(PublishStall, ARunWaitingForItsBrokerHoldsNeitherReadingNorReopeningAndFailsIn30s) {
  testing::TempDir dir{"stall"};
  logger::Config lc;
  lc.Output = "file";
  lc.Format = "json";  // what LogMark reads
  lc.OutputFile = dir.File("relay.log");
  ASSERT_FALSE(logger::InitLogger(lc));

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quietLog);
  rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
  ASSERT_NE(host, nullptr) << errstr;
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(host, 1);
  ASSERT_NE(cluster, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster, "dataRelay", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  mq::KafkaConfig kc;
  kc.Brokers = {rd_kafka_mock_cluster_bootstraps(cluster)};
  mq::NewResult q = mq::NewKafkaClient(kc);
  ASSERT_FALSE(q.err) << q.err.Text();

  DataRelayStandIn svc;
  ASSERT_FALSE(svc.Start());
  testing::UseStandInSettings(svc.Port(), 10s);

  {
    auto server = NewOpcdaServer();
    auto app = std::make_shared<KafkaApp>(q.mq);
    auto client = std::make_shared<data_relay::Client>();
    client->Start(app, server);
    ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 20000ms));
    ASSERT_TRUE(testing::WaitFor([&] { return client->StreamCount() == 2; }, 20s));
    auto answered = [&](const std::string& id) {
      size_t before = svc.Results().size();
      if (svc.SendStart(id, R"({"setting":{"dataType":"opcda"}})") != 1) return false;
      if (!svc.WaitForResults(before + 1, 10000ms)) return false;
      return svc.ResultsFor(id).size() == 1 && svc.ResultsFor(id)[0].result.status();
    };
    ASSERT_TRUE(answered("first"));
    // Time for the first setting's run to end, so that the next one is a
    // run of its own rather than a repeat of this one.
    std::this_thread::sleep_for(300ms);

    // The broker answers nothing for a minute: the next run's publish waits
    // for it (the producer waits for its delivery up to 30 s).
    testing::LogMark mark(dir.File("relay.log"));
    auto stalled = std::chrono::steady_clock::now();
    rd_kafka_mock_broker_set_rtt(cluster, 1, 60000);
    ASSERT_TRUE(answered("stalled"));
    // The stream reads on while that run waits ...
    EXPECT_TRUE(answered("during"));
    // ... and, once ended by the service, is open again after its pause.
    ASSERT_EQ(svc.EndStreams(StreamKind::Start), 1);
    EXPECT_TRUE(svc.WaitForStreams(3, 10000ms));
    EXPECT_TRUE(testing::WaitFor([&] { return client->StreamCount() == 2; }, 10s));
    EXPECT_TRUE(answered("after"));

    // The send fails after the producer's 30 s (not librdkafka's default
    // of five minutes), and the run says so. The bound leaves room for a
    // busy machine; nothing else in it waits longer than 30 s.
    const std::string failed = "发布配置错误: 发送消息错误:Local: Message timed out";
    EXPECT_TRUE(testing::WaitFor([&] { return mark.Count(failed) > 0; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     stalled + 50s - std::chrono::steady_clock::now())))
        << "after "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            stalled)
               .count()
        << " s: " << ::testing::PrintToString(mark.Matching("发布配置错误"));
    EXPECT_EQ(mark.Count(failed), 1u);

    // Lets the waiting publish through (the request in flight goes with the
    // dropped connection and is sent again) before everything stops.
    rd_kafka_mock_broker_set_rtt(cluster, 1, 0);
    rd_kafka_mock_broker_set_down(cluster, 1);
    rd_kafka_mock_broker_set_up(cluster, 1);
    client->Stop();
    EXPECT_TRUE(client->WaitIdle(20s));
  }
  q.cleanup();
  svc.Stop();
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(host);
}

}  // namespace
}  // namespace kestrune::service
