#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "base/grpc.h"

namespace kestrune {
namespace {

struct Inner {
  std::string RequestTime;
  int Retry;
};
void goFormat(std::string& out, const Inner& v, bool plus) {
  RecordPrinter(out, plus).field("RequestTime", Raw{v.RequestTime}).field("Retry", v.Retry).end();
}
struct Outer {
  std::string Host;
  int Port;
  Inner Health;
  std::vector<std::string> List;
};
void goFormat(std::string& out, const Outer& v, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Host", v.Host).field("Port", v.Port).field("Health", v.Health).field("List", v.List);
  p.end();
}

TEST(Sprintf, VerbsAsGoPrintsThem) {
  Error e = PlainError("boom");
  Outer o{"data-relay", 9232, {"10s", 3}, {"a", "b"}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s-%d", "a", 5), "a-5"},
      {Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Sprintf("%+v", o), "{Host:data-relay Port:9232 Health:{RequestTime:10s Retry:3} List:[a b]}"},
      {Sprintf("%v", o), "{data-relay 9232 {10s 3} [a b]}"},
      {Sprintf("grpc.Dial error: %w", e), "grpc.Dial error: boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      // Valid UTF-8 is not printable by itself: a soft hyphen and a tag are
      // escaped; an overlong form and a surrogate are invalid bytes.
      {Sprintf("%q", "中\u00ad\U000E0001"), R"("中\u00ad\U000e0001")"},
      {Sprintf("%q", "\xE0\x80\x80|\xED\xA0\x80"), R"("\xe0\x80\x80|\xed\xa0\x80")"},
      {Sprintf("%c%c%c", 0x4E2D, 0xD800, 0x110041), "中\uFFFD\uFFFD"},
      {Sprintf("%x", std::string("abc")), "616263"},
      {Sprintf("%05d|%-4s|%4s", 42, "ab", "ab"), "00042|ab  |  ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.000001), "1e-06"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprint("a", 1, 2, "b"), "a1 2b"},
      {SprintlnNoNewline("a", 1, 2, "b"), "a 1 2 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Duration, ParseAndFormat) {
  using namespace std::chrono_literals;
  struct Row {
    const char* in;
    Duration want;
    const char* err;
  };
  const Row rows[] = {
      {"5s", 5s, nullptr},
      {"600s", 600s, nullptr},
      {"1h2m3.5s", 1h + 2min + 3500ms, nullptr},
      {"250ms", 250ms, nullptr},
      {"1.5us", 1500ns, nullptr},
      {"3\xC2\xB5s", 3us, nullptr},
      {"10ns", 10ns, nullptr},
      {"-2m", -2min, nullptr},
      {"0", 0s, nullptr},
      {"", 0s, "time: invalid duration \"\""},
      {"5", 0s, "time: missing unit in duration \"5\""},
      {"5d", 0s, "time: unknown unit \"d\" in duration \"5d\""},
      {"s", 0s, "time: invalid duration \"s\""},
      {"9999999999h", 0s, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& r : rows) {
    Duration d{};
    Error e = ParseDuration(r.in, d);
    if (r.err) {
      EXPECT_EQ(e.Text(), r.err) << r.in;
    } else {
      EXPECT_FALSE(e) << r.in << ": " << e.Text();
      EXPECT_EQ(d, r.want) << r.in;
    }
  }
  const std::pair<Duration, const char*> printed[] = {
      {0s, "0s"},       {10s, "10s"},      {600s, "10m0s"},          {1h, "1h0m0s"},
      {50ms, "50ms"},   {1500us, "1.5ms"}, {1500ns, "1.5\xC2\xB5s"}, {5ns, "5ns"},
      {-90s, "-1m30s"}, {3500ms, "3.5s"},
  };
  for (const auto& [d, want] : printed) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Context, ValuesDeadlineAndCancellation) {
  static const int tag = 0;
  Context base = WithValue(Background(), ContextKey(&tag), std::string("v"));
  base = WithValue(base, ContextKey("exchange"), 42);
  auto [c, cancel] = WithCancel(base);
  ASSERT_NE(c.ValueAs<std::string>(ContextKey(&tag)), nullptr);
  EXPECT_EQ(*c.ValueAs<std::string>(ContextKey(&tag)), "v");
  EXPECT_EQ(c.ValueAs<std::string>(ContextKey("exchange")), nullptr);  // not text
  EXPECT_FALSE(c.Done());

  Context detached = WithoutCancel(c);
  auto [child, cancelChild] = WithCancel(c);
  bool fired = false;
  auto reg = child.OnDone([&] { fired = true; });
  cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(fired);
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<std::string>(ContextKey(&tag)), "v");
  cancelChild();

  auto [past, cancelPast] = WithTimeout(Background(), -std::chrono::milliseconds(1));
  EXPECT_TRUE(past.Done()) << "a deadline already passed is done at once";
  EXPECT_EQ(past.Err(), DeadlineExceeded());
  cancelPast();

  auto [t, cancelT] = WithTimeout(Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(t.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(t.Err(), DeadlineExceeded());
  cancelT();
  EXPECT_EQ(t.Err(), DeadlineExceeded());
}

// Dropping a registration while cancel runs its callback waits for the
// callback, so it never touches what the registration's owner frees next.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = c.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();

  // One dropped before cancel never runs.
  auto [c2, cancel2] = WithCancel(Background());
  bool ran = false;
  auto reg2 = c2.OnDone([&] { ran = true; });
  reg2.reset();
  cancel2();
  EXPECT_FALSE(ran);
}

TEST(Context, MetadataIsReplacedAndCheckedBeforeCalls) {
  Context c = WithOutgoingMetadata(Background(), {{"InstanceId", "616263"}});
  c = WithOutgoingMetadata(c, {{"Name", "6e"}});
  ASSERT_EQ(c.OutgoingMetadata().size(), 1u);
  EXPECT_EQ(c.OutgoingMetadata()[0].first, "name");

  grpc::ClientContext cc;
  auto bad = WithOutgoingMetadata(Background(), {{"k", "中"}});
  EXPECT_FALSE(PrepareClientContext(bad, cc).ok());
}

TEST(GrpcStatus, TextAndCode) {
  Error e = StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kestrune
