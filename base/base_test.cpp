#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/format.h"
#include "base/grpc.h"
#include "base/internal/context_hooks.h"
#include "testing/wait.h"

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
      {Sprintf("%+v", o),
       "{Host:data-relay Port:9232 Health:{RequestTime:10s Retry:3} List:[a b]}"},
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
      {Sprintf(RuntimeFormat("%d")), "%!d(MISSING)"},
      {Sprintf(RuntimeFormat("%s"), 5), "%!s(int=5)"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.000001), "1e-06"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprint("a", 1, 2, "b"), "a1 2b"},
      {SprintlnNoNewline("a", 1, 2, "b"), "a 1 2 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The compile-time check of literal formats against the formatter, verb by
// verb: what the check lets through never prints one of Go's "%!" forms, and
// what it refuses does, but for a value printed by its goFormat (which takes
// only the verbs of its text) and a nil (which prints "<nil>" for any verb).
template <class T>
void expectCheckAgreesWithFormatter(const T& v, const char* name) {
  constexpr FmtArg::Kind kind = fmtdetail::kindOf<T>();
  for (char verb : std::string_view("vdxXobcgfFetsqwyE")) {
    const std::string f = std::string("%") + verb;
    const std::string printed = Sprintf(RuntimeFormat(f), v);
    const bool goError = printed.rfind("%!", 0) == 0;
    if (fmtdetail::knownVerb(verb) && fmtdetail::verbFits(kind, verb)) {
      EXPECT_FALSE(goError) << name << " " << f << ": " << printed;
    } else if (kind != FmtArg::Kind::Custom && kind != FmtArg::Kind::Nil) {
      EXPECT_TRUE(goError) << name << " " << f << ": " << printed;
    }
  }
}

TEST(Sprintf, CompileTimeCheckAgreesWithTheFormatter) {
  expectCheckAgreesWithFormatter(-3, "int");
  expectCheckAgreesWithFormatter(7u, "unsigned");
  expectCheckAgreesWithFormatter('a', "char");
  expectCheckAgreesWithFormatter(2.5, "double");
  expectCheckAgreesWithFormatter(true, "bool");
  expectCheckAgreesWithFormatter(std::string("s"), "string");
  expectCheckAgreesWithFormatter(std::vector<uint8_t>{1, 2}, "bytes");
  expectCheckAgreesWithFormatter(PlainError("boom"), "error");
  expectCheckAgreesWithFormatter(std::optional<int>(4), "set optional");
  expectCheckAgreesWithFormatter(Raw{"r"}, "goFormat value");
  expectCheckAgreesWithFormatter(std::vector<int>{1}, "vector");
  expectCheckAgreesWithFormatter(nullptr, "nil");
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

TEST(Backoff, GrowsWithJitterUpToTheCeilingAndStartsAgainAfterReset) {
  using namespace std::chrono_literals;
  auto seconds = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  Backoff b;
  // gRPC's shape: 1 s, then 1.6 times the last, never above 120 s; each
  // pause within 20 % of its nominal value.
  double nominal = 1.0;
  for (int i = 0; i < 20; ++i) {
    double got = seconds(b.Next());
    EXPECT_GE(got, nominal * 0.8 - 1e-9) << "try " << i;
    EXPECT_LE(got, nominal * 1.2 + 1e-9) << "try " << i;
    nominal = std::min(nominal * 1.6, 120.0);
  }
  EXPECT_DOUBLE_EQ(nominal, 120.0);
  b.Reset();
  double first = seconds(b.Next());
  EXPECT_GE(first, 0.8);
  EXPECT_LE(first, 1.2);
  // The pauses are spread, not all the same draw.
  Backoff a, c;
  bool differ = false;
  for (int i = 0; i < 5 && !differ; ++i) differ = a.Next() != c.Next();
  EXPECT_TRUE(differ);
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

// Runs fn on n threads released together; whether all returned within a
// generous bound. Threads that did not are left detached (fn owns what it
// uses).
bool runTogether(int n, const std::function<void()>& fn) {
  struct Shared {
    std::atomic<int> ready{0};
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
  };
  auto sh = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([sh, fn, n] {
      ++sh->ready;
      while (sh->ready.load() < n) std::this_thread::yield();
      fn();
      std::lock_guard<std::mutex> l(sh->mu);
      ++sh->finished;
      sh->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(sh->mu);
  bool ok = sh->cv.wait_for(l, std::chrono::seconds(10), [&] { return sh->finished == n; });
  l.unlock();
  for (auto& t : threads) ok ? t.join() : t.detach();
  return ok;
}

// Copies of one cancel function called at once from several threads (as a
// subscription's readers do when they stop together) cancel once and are
// safe, whatever the context hangs from.
TEST(Context, CancelFromSeveralThreadsAtOnce) {
  enum Parent { kNone, kCancellable, kCancelledMeanwhile };
  struct Row {
    const char* name;
    Parent parent;
    bool deadline;
  } rows[] = {
      {"background parent", kNone, false},
      {"cancellable parent", kCancellable, false},
      {"cancellable parent with a deadline", kCancellable, true},
      {"parent cancelled at the same time", kCancelledMeanwhile, true},
  };
  for (const auto& row : rows) {
    for (int round = 0; round < 200; ++round) {
      auto [parent, cancelParent] = WithCancel(Background());
      Context from = row.parent == kNone ? Background() : parent;
      auto [ctx, cancel] =
          row.deadline ? WithTimeout(from, std::chrono::hours(1)) : WithCancel(from);
      auto fired = std::make_shared<std::atomic<int>>(0);
      auto reg = ctx.OnDone([fired] { ++*fired; });
      const int n = 4;
      auto shared = std::make_shared<std::pair<CancelFunc, CancelFunc>>(cancel, cancelParent);
      auto who = std::make_shared<std::atomic<int>>(0);
      bool finished = runTogether(n, [shared, who, kind = row.parent] {
        CancelFunc mine = shared->first;  // each thread its own copy
        if (kind == kCancelledMeanwhile && who->fetch_add(1) == 0) {
          shared->second();
        } else {
          mine();
        }
      });
      ASSERT_TRUE(finished) << row.name << ": the cancels did not return";
      EXPECT_EQ(ctx.Err(), Canceled()) << row.name;
      EXPECT_EQ(fired->load(), 1) << row.name;
      cancel();
      cancelParent();
      EXPECT_EQ(fired->load(), 1) << row.name;
    }
  }
}

// A long deadline holds a timer entry only while its context can still
// reach it; a context that ends otherwise lets the entry go at once.
TEST(Context, DeadlineEntryGoesWhenTheContextEnds) {
  using ctxdetail::PendingDeadlinesForTest;
  using std::chrono::minutes;
  const size_t base = PendingDeadlinesForTest();
  {
    auto [c, cancel] = WithTimeout(Background(), minutes(10));
    EXPECT_EQ(PendingDeadlinesForTest(), base + 1);
    cancel();
    EXPECT_EQ(PendingDeadlinesForTest(), base) << "cancelled";
    EXPECT_EQ(c.Err(), Canceled());
  }
  {
    auto [p, cancelP] = WithCancel(Background());
    auto [c, cancel] = WithTimeout(p, minutes(10));
    EXPECT_EQ(PendingDeadlinesForTest(), base + 1);
    cancelP();
    EXPECT_EQ(PendingDeadlinesForTest(), base) << "parent cancelled";
    EXPECT_EQ(c.Err(), Canceled());
    cancel();
  }
  {
    auto dropped = WithTimeout(Background(), minutes(10));
    EXPECT_EQ(PendingDeadlinesForTest(), base + 1);
  }
  EXPECT_EQ(PendingDeadlinesForTest(), base) << "context and cancel dropped uncalled";
  {
    // A child whose parent ends first needs no entry of its own.
    auto [p, cancelP] = WithTimeout(Background(), minutes(10));
    auto [later, cancelLater] = WithTimeout(p, minutes(20));
    auto [plain, cancelPlain] = WithCancel(p);
    EXPECT_EQ(PendingDeadlinesForTest(), base + 1);
    EXPECT_EQ(later.Deadline(), p.Deadline());
    EXPECT_EQ(plain.Deadline(), p.Deadline());
    auto [sooner, cancelSooner] = WithTimeout(p, minutes(5));
    EXPECT_EQ(PendingDeadlinesForTest(), base + 2);
    cancelP();
    EXPECT_EQ(PendingDeadlinesForTest(), base);
    for (const Context* c : {&later, &plain, &sooner}) EXPECT_EQ(c->Err(), Canceled());
    cancelLater();
    cancelPlain();
    cancelSooner();
  }
}

// The timer thread sleeps until the first deadline: a later one leaves it
// asleep, an earlier one added later wakes it and still fires.
TEST(Context, TimerWokenOnlyForANewFirstDeadline) {
  using namespace std::chrono_literals;
  using ctxdetail::TimerWakesForTest;
  // Once a first deadline has fired the thread is waiting for the next.
  auto [first, cancelFirst] = WithTimeout(Background(), 1ms);
  ASSERT_TRUE(testing::WaitFor([&] { return first.Done(); }));
  cancelFirst();
  auto [hour, cancelHour] = WithTimeout(Background(), 1h);
  const uint64_t wakes = TimerWakesForTest();
  auto [twoHours, cancelTwoHours] = WithTimeout(Background(), 2h);
  EXPECT_EQ(TimerWakesForTest(), wakes) << "a later deadline woke the timer";
  auto [soon, cancelSoon] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(TimerWakesForTest(), wakes + 1);
  EXPECT_TRUE(testing::WaitFor([&] { return soon.Done(); }));
  EXPECT_EQ(soon.Err(), DeadlineExceeded());
  EXPECT_FALSE(hour.Done());
  cancelHour();
  cancelTwoHours();
  cancelSoon();
  // A cancelled deadline leaves the thread armed for its time: the next,
  // later one (a request's time-out after the last request's) needs no wake.
  auto [one, cancelOne] = WithTimeout(Background(), 3h);
  cancelOne();
  const uint64_t afterCancel = TimerWakesForTest();
  auto [next, cancelNext] = WithTimeout(Background(), 4h);
  EXPECT_EQ(TimerWakesForTest(), afterCancel) << "a deadline after a cancelled one woke the timer";
  cancelNext();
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

// Where executor tasks wait until the test lets them go; bounded, so a
// failing test ends instead of hanging.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Executor, StartsWorkersAsWorkArrivesUpToTheBound) {
  Executor pool(3);
  EXPECT_EQ(pool.Threads(), 0) << "no worker before any work";
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(pool.Post([&] {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      gate.wait();
      --running;
      ++done;
    }));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return running.load() >= 3; }));
  EXPECT_EQ(pool.Threads(), 3);
  gate.open();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load() == 20; }));
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(pool.Threads(), 3);
}

TEST(Executor, ReusesIdleWorkers) {
  Executor pool(16);
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_FALSE(pool.Post([&] { ran = true; }));
    ASSERT_TRUE(testing::WaitFor([&] { return ran.load(); }));
  }
  // One task at a time needs one worker; a post may land just before the
  // worker that ran the previous task is back waiting, which can add one.
  EXPECT_GE(pool.Threads(), 1);
  EXPECT_LE(pool.Threads(), 3);
}

TEST(Executor, IdleWorkersEndAndLaterWorkStartsNewOnes) {
  using namespace std::chrono_literals;
  Executor pool(4, 50ms);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(pool.Post([&] {
      gate.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return pool.Threads() == 4; }));
  gate.open();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load() == 4; }));
  EXPECT_TRUE(testing::WaitFor([&] { return pool.Threads() == 0; })) << pool.Threads();
  std::atomic<bool> ran{false};
  ASSERT_FALSE(pool.Post([&] { ran = true; }));
  EXPECT_TRUE(testing::WaitFor([&] { return ran.load(); }));
  EXPECT_EQ(pool.Threads(), 1);
  pool.Stop();
}

TEST(Executor, OneWorkerRunsTasksInOrder) {
  Executor pool(1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(pool.Post([&, i] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(pool.Threads(), 1);
}

TEST(Executor, StopDropsQueuedTasksAndWaitsForRunningOnes) {
  Executor pool(1);
  std::atomic<bool> started{false}, finished{false}, queuedRan{false};
  std::atomic<int> probesRan{0};
  ASSERT_FALSE(pool.Post([&] {
    started = true;
    // Still running when Stop begins: a post fails once the pool is stopped.
    testing::WaitFor([&] { return static_cast<bool>(pool.Post([&] { ++probesRan; })); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }));
  ASSERT_FALSE(pool.Post([&] { queuedRan = true; }));
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  pool.Stop();
  EXPECT_TRUE(finished) << "Stop returned while a task was running";
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(probesRan.load(), 0);
  Error late = pool.Post([] {});
  EXPECT_EQ(late.Text(), "executor stopped");
}

// Thread creation fails as the system's does when no thread is left; the
// real one comes back however the test ends.
class NoThreadLeft {
 public:
  NoThreadLeft() {
    Executor::SetThreadFactoryForTest([](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
  }
  ~NoThreadLeft() { Executor::SetThreadFactoryForTest(nullptr); }
};

TEST(Executor, APostThatFindsNoWorkerAndCannotMakeOneFails) {
  Executor pool(2);
  std::atomic<bool> dropped{false}, later{false};
  {
    NoThreadLeft noThreads;
    Error err = pool.Post([&] { dropped = true; });
    EXPECT_EQ(err.Text(), "Resource temporarily unavailable");
    EXPECT_EQ(pool.Threads(), 0);
  }
  ASSERT_FALSE(pool.Post([&] { later = true; }));
  ASSERT_TRUE(testing::WaitFor([&] { return later.load(); }));
  pool.Stop();
  EXPECT_FALSE(dropped) << "the failed post's task ran after all";
}

TEST(Executor, APostThatCannotAddAWorkerWaitsForTheRunningOne) {
  Executor pool(2);
  Gate gate;
  std::atomic<bool> started{false}, queuedRan{false};
  ASSERT_FALSE(pool.Post([&] {
    started = true;
    gate.wait();
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  {
    NoThreadLeft noThreads;
    EXPECT_FALSE(pool.Post([&] { queuedRan = true; }));
    EXPECT_EQ(pool.Threads(), 1);
  }
  gate.open();
  EXPECT_TRUE(testing::WaitFor([&] { return queuedRan.load(); }));
}

TEST(GrpcStatus, TextAndCode) {
  Error e = StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kestrune
