// The ordered Result writer against a scripted write: order, one write at
// a time, senders that never wait for others' writes, and the stream's end.
#include "sdk/data_relay/internal/result_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::data_relay::internal {
namespace {

using namespace std::chrono_literals;
using datarelay::Result;

Result result(const std::string& id) {
  Result r;
  r.set_request(id);
  return r;
}

// A stream's write: records what went out, checks that writes never
// overlap, and can be held (the transport blocked) or made to fail (the
// call over).
struct FakeStream {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> written;
  std::vector<bool> more;
  bool hold = false;
  int held = 0;  // writes waiting while held
  bool fail = false;
  std::atomic<int> inWrite{0};
  std::atomic<bool> overlapped{false};

  bool Write(const Result& r, bool m) {
    if (inWrite.fetch_add(1) != 0) overlapped = true;
    std::unique_lock<std::mutex> l(mu);
    ++held;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return !hold; });
    --held;
    bool ok = !fail;
    if (ok) {
      written.push_back(r.request());
      more.push_back(m);
    }
    inWrite.fetch_sub(1);
    return ok;
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> l(mu);
    hold = h;
    cv.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return held > 0; });
  }
};

// What each sender was told, by request id.
struct Outcomes {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> told;  // id, error text ("" = sent)
  ResultWriter::Sent For(const std::string& id) {
    return [this, id](const Error& err) {
      std::lock_guard<std::mutex> l(mu);
      told.emplace_back(id, err ? err.Text() : "");
    };
  }
  std::string Of(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& [i, e] : told) {
      if (i == id) return e;
    }
    return "(not told)";
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return told.size();
  }
};

TEST(ResultWriter, ManySendersAreWrittenOneAtATimeInTheirOrderAndEachIsTold) {
  FakeStream fs;
  ResultWriter w([&](const Result& r, bool more) { return fs.Write(r, more); });
  Outcomes out;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        w.Send(result(id), out.For(id));
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_FALSE(fs.overlapped) << "two writes at once";
  ASSERT_EQ(fs.written.size(), size_t(kThreads * kEach));
  ASSERT_EQ(out.Count(), size_t(kThreads * kEach));
  // Each sender's Results went out in the order it sent them.
  std::vector<int> next(kThreads, 0);
  for (const std::string& id : fs.written) {
    int t = std::stoi(id.substr(0, id.find('-')));
    EXPECT_EQ(id, std::to_string(t) + "-" + std::to_string(next[t]++));
  }
  // The last write of a run goes without the hint, which flushes the rest.
  EXPECT_FALSE(fs.more.back());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(out.Of(std::to_string(t) + "-0"), "");
}

TEST(ResultWriter, ASenderDoesNotWaitForTheWriteInFlight) {
  FakeStream fs;
  ResultWriter w([&](const Result& r, bool more) { return fs.Write(r, more); });
  Outcomes out;
  fs.Hold(true);
  std::thread first([&] { w.Send(result("a"), out.For("a")); });
  ASSERT_TRUE(fs.WaitHeld());
  // Returns while "a" is still being written; its write follows "a" on the
  // writing thread.
  w.Send(result("b"), out.For("b"));
  w.Send(result("c"), out.For("c"));
  EXPECT_EQ(out.Count(), 0u);
  fs.Hold(false);
  first.join();
  EXPECT_EQ(fs.written, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fs.more, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(out.Of("b"), "");
  EXPECT_EQ(out.Of("c"), "");
}

TEST(ResultWriter, TheStreamsEndFailsWhatIsQueuedAndEverythingAfter) {
  struct Case {
    const char* name;
    bool closeFirst;  // the stream's reading ended (Close) rather than a write failing
  };
  for (Case c : {Case{"a write fails", false}, Case{"the stream closes", true}}) {
    SCOPED_TRACE(c.name);
    FakeStream fs;
    ResultWriter w([&](const Result& r, bool more) { return fs.Write(r, more); });
    Outcomes out;
    fs.Hold(true);
    std::thread first([&] { w.Send(result("in-flight"), out.For("in-flight")); });
    ASSERT_TRUE(fs.WaitHeld());
    w.Send(result("queued"), out.For("queued"));
    bool closed = false;
    std::atomic<int> writesAtClose{-1};
    std::thread closer;
    if (c.closeFirst) {
      closer = std::thread([&] {
        closed = w.Close([&] {
          writesAtClose = fs.inWrite.load();
          return true;
        });
      });
      // Close waits for the write in flight.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(writesAtClose.load(), -1) << "closed while a write was in flight";
    } else {
      std::lock_guard<std::mutex> l(fs.mu);
      fs.fail = true;
    }
    fs.Hold(false);
    first.join();
    if (closer.joinable()) closer.join();
    EXPECT_EQ(out.Of("in-flight"), c.closeFirst ? "" : "EOF");
    EXPECT_EQ(out.Of("queued"), "EOF");
    w.Send(result("later"), out.For("later"));
    EXPECT_EQ(out.Of("later"), "EOF");
    if (c.closeFirst) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(writesAtClose.load(), 0);
    } else {
      // The sending side is still closed after a failed write.
      EXPECT_FALSE(w.Close([] { return false; }));
    }
    EXPECT_EQ(fs.written, (c.closeFirst ? std::vector<std::string>{"in-flight"}
                                        : std::vector<std::string>{}));
  }
}

}  // namespace
}  // namespace kestrune::data_relay::internal
