/*
 * Tests the logger end to end: level thresholds, byte-exact JSON and text records, context
 * attributes and their fixed order, the process-wide logger before and after InitLogger, journal
 * priority prefixes, and the size-rotating file. During static initialisation, a global pins TZ to
 * UTC+8 and installs a fixed clock, so every timestamp in the expected strings is constant.
 * In-process tests build a TestLogger whose records collect in a StringWriter. Tests that install
 * or exit the process-wide logger go through runChild, which forks, captures the child's stdout
 * and stderr in files and returns them with the exit status.
 */
#include "logger/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "logger/internal/encode.h"
#include "logger/internal/handler.h"
#include "logger/journal.h"
#include "logger/rotating_file.h"

namespace kestrune::logger {
namespace {

using internal::TimePoint;

// Declared ahead because the initializer below installs it before kFixed and its definition
// appear.
TimePoint fixedClock();

// Every test runs in UTC+8 on a fixed clock so records are fixed texts;
// children inherit both.
const bool fixedTimeAndZone = [] {
  // POSIX TZ syntax: "CST-8" means eight hours east of UTC, so local times print with +08:00.
  // tzset makes the C library reread the variable.
  setenv("TZ", "CST-8", 1);
  tzset();
  // From here on the logger timestamps records with kFixed, not the real clock.
  internal::setClockForTest(fixedClock);
  return true;
}();

// timegm reads the fields as UTC and ignores TZ, so the result does not depend on the zone set
// above. tm_year counts from 1900 and tm_mon from 0. Example: utc(2024,3,5,0,9,10,120000000) is
// 00:09:10.12 UTC, which prints as 08:09:10.12+08:00 in this zone.
TimePoint utc(int y, int mo, int d, int h, int mi, int s, long ns = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return TimePoint(std::chrono::seconds(timegm(&tm))) + std::chrono::nanoseconds(ns);
}

// 2024-03-05T08:09:10.12+08:00
const TimePoint kFixed = utc(2024, 3, 5, 0, 9, 10, 120000000);
TimePoint fixedClock() { return kFixed; }

// Appends byte by byte so that unlocked concurrent records would interleave.
class StringWriter : public Writer {
 public:
  // Yields after every blank so another thread can run in the middle of a record. The concurrency
  // test then only passes if the logger serialises whole Write calls.
  void Write(std::string_view line) override {
    for (char c : line) {
      text += c;
      if (c == ' ') std::this_thread::yield();
    }
  }
  // All records written so far, each with its trailing newline.
  std::string text;
};

struct TestLogger {
  // The same levelVar pointer goes to both the handler and the Logger. A SetLevel through any copy
  // of logger therefore moves the threshold the handler checks.
  explicit TestLogger(internal::Form form, Level threshold = Level::Info)
      : levelVar(std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(threshold))),
        out(std::make_shared<StringWriter>()),
        logger(internal::newRecordHandler(levelVar, form, out), {}, {}, levelVar) {}
  // Members initialise in declaration order, so levelVar and out must stay above logger, whose
  // constructor reads them.
  LevelVar levelVar;
  std::shared_ptr<StringWriter> out;
  Logger logger;
};

// A missing file reads as an empty string. Tests rely on this to show that nothing was written to
// a path.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Returns a marker text when the file cannot be opened, so an equality check against expected
// content fails visibly.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<not gzip>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// A sorted set, so the comparison does not depend on readdir order. A directory that cannot be
// opened gives an empty set.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// Keeps only the permission, setuid, setgid and sticky bits, dropping the file-type bits so
// results compare against 0600 or 0755. A failed stat leaves st zeroed and yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// mkdtemp replaces the X's with a unique suffix and creates the directory, so each caller gets a
// fresh, empty place.
std::string tempDir() {
  std::string t = ::testing::TempDir() + "logger_test_XXXXXX";
  return mkdtemp(t.data());
}

// Runs body in a child process with stdout and stderr captured, so tests of
// the process-wide logger (InitLogger, exit) never touch this process.
struct Child {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

Child runChild(const std::function<void()>& body) {
  std::string dir = tempDir();
  std::string outPath = dir + "/out", errPath = dir + "/err";
  // Flushes stdio buffers before fork; otherwise pending parent output would be copied into the
  // child and written twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  // Child side: the capture files replace descriptors 1 and 2, so anything the body writes to
  // stdout or stderr lands in them.
  if (pid == 0) {
    int o = open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int e = open(errPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    body();
    std::fflush(nullptr);
    // _exit skips atexit handlers and static destructors, and keeps the child from returning into
    // the test runner. A status of 0 thus means only that body returned normally.
    _exit(0);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  Child c;
  // Killed or signalled children report -1. Statuses 1 and 3 come from Fatal and initOrExit inside
  // the body.
  c.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  c.out = readFile(outPath);
  c.err = readFile(errPath);
  return c;
}

// InitLogger in a child whose test needs the logger installed: a failure
// ends the child with status 3 and the reason on stderr, which no test
// expects.
void initOrExit(const Config& cfg) {
  // Error converts to true when it holds an error.
  if (Error e = InitLogger(cfg)) {
    std::fprintf(stderr, "InitLogger: %s\n", e.Text().c_str());
    std::fflush(nullptr);
    _exit(3);
  }
}

std::vector<std::string> keysOf(const std::vector<Attr>& attrs) {
  std::vector<std::string> keys;
  for (const Attr& a : attrs) keys.push_back(a.key);
  return keys;
}

// ---------------------------------------------------------------- levels

TEST(LoggerLevel, SettingsLevelMapsToThreshold) {
  // Maps settings numbers to thresholds: 0 through 2 all give Error, 3 Warn, 4 Info, 5 Debug, and
  // any larger value such as 6 or 100 falls back to Info.
  struct {
    LogLevel in;
    Level want;
  } cases[] = {{0, Level::Error}, {1, Level::Error}, {2, Level::Error}, {3, Level::Warn},
               {4, Level::Info},  {5, Level::Debug}, {6, Level::Info},  {100, Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(getLevel(c.in), c.want) << "LogLevel " << c.in;
}

TEST(LoggerLevel, CopiesShareOneLevelVariable) {
  TestLogger t(internal::Form::Text);
  // Both WithField and WithContext return copies that still point at the original's level
  // variable.
  Logger copy = t.logger.WithField({{"k", "v"}}).WithContext(Background());
  EXPECT_FALSE(t.logger.IsLevelEnabled(DebugLevel));
  copy.SetLevel(DebugLevel);
  EXPECT_TRUE(t.logger.IsLevelEnabled(DebugLevel));
  t.logger.Debugf("d%d", 1);
  // Under FatalLevel, Warn is hidden, yet Errorln from the copy is still written. The FATAL
  // setting therefore still lets ERROR records through, and the copy's field k=v follows the
  // message.
  t.logger.SetLevel(FatalLevel);
  EXPECT_FALSE(copy.IsLevelEnabled(WarnLevel));
  copy.Warnf("hidden");
  copy.Errorln("e", 2);
  EXPECT_EQ(t.out->text,
            "time=2024-03-05T08:09:10.120+08:00 level=DEBUG msg=d1\n"
            "time=2024-03-05T08:09:10.120+08:00 level=ERROR msg=\"e 2\" k=v\n");
}

// A value that counts how often it is printed.
struct Counted {
  int* printed;
};
// The formatter finds this overload for Counted under %v and the ln methods. Each call increments
// the counter, so the test can count how many times the value was formatted.
void goFormat(std::string& out, const Counted& c, bool) {
  ++*c.printed;
  out += "counted";
}

TEST(LoggerLevel, RecordsBelowTheThresholdAreNotFormatted) {
  TestLogger t(internal::Form::Text, Level::Warn);
  int printed = 0;
  Counted c{&printed};
  Context ctx = NewModuleContext(Background(), "m");
  // Under a Warn threshold every call here is dropped, including Printf and Println, which
  // therefore log at Info. A count of zero shows that arguments are not even formatted when a
  // record is filtered out.
  t.logger.Debugf("%v", c);
  t.logger.Infof("%v", c);
  t.logger.Printf("%v", c);
  t.logger.Debugln(c);
  t.logger.Infoln(c);
  t.logger.Println(c);
  t.logger.DebugContext(ctx, "%v", c);
  t.logger.InfoContext(ctx, "%v", c);
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(t.out->text, "");
  // At or above it: formatted once, the text unchanged.
  t.logger.Warnf("%v", c);
  t.logger.Errorln(c, 1);
  t.logger.ErrorContext(ctx, "x=%v", c);
  // One formatting per written record: three calls at Warn or above, three increments.
  EXPECT_EQ(printed, 3);
  EXPECT_EQ(t.out->text,
            "time=2024-03-05T08:09:10.120+08:00 level=WARN msg=counted\n"
            "time=2024-03-05T08:09:10.120+08:00 level=ERROR msg=\"counted 1\"\n"
            "time=2024-03-05T08:09:10.120+08:00 level=ERROR msg=\"x=counted\" module=m\n");
}

TEST(LoggerLevel, SettingsPrintWithFieldNames) {
  Config cfg;
  cfg.Level = InfoLevel;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = "/var/log/k.log";
  cfg.RotationSize = 10;
  cfg.RotationCount = 3;
  cfg.Syslog = {"p-i-s", "p"};
  // %+v prints Config fields in declaration order with their names. Unset MaxAge and RotationTime
  // show as 0, and InfoLevel prints as 4.
  EXPECT_EQ(Sprintf("%+v", cfg),
            "{Level:4 Format:json Output:file OutputFile:/var/log/k.log MaxAge:0 RotationTime:0 "
            "RotationSize:10 "
            "RotationCount:3 Syslog:{ServiceName:p-i-s ProjectId:p}}");
}

// ---------------------------------------------------------------- record forms

TEST(LoggerRecord, JsonAndTextFormsByteForByte) {
  Context ctx = NewFocusContext(NewModuleContext(Background(), "健康检查"), FocusNotice);
  auto log = [&](Logger l) {
    // NewData takes two renderings: the first is embedded raw in JSON records, the second is
    // quoted as a string in text records.
    l.WithField({{"k", "v w"}})
        .WithContext(ctx)
        .NewData(R"({"A":1,"B":"<x>"})", "{A:1 B:<x>}")
        .Warnf("hello %q", "you");
  };
  TestLogger json(internal::Form::JSON), text(internal::Form::Text);
  log(json.logger);
  log(text.logger);
  // JSON time uses nanoseconds with trailing zeros trimmed (.12), and keeps < and > unescaped.
  // Field order is msg, own fields, context attributes in their fixed order, then data last.
  EXPECT_EQ(
      json.out->text,
      R"({"time":"2024-03-05T08:09:10.12+08:00","level":"WARN","msg":"hello \"you\"","k":"v w",)"
      R"("module":"健康检查","focus":1,"data":{"A":1,"B":"<x>"}})"
      "\n");
  // Text time always has three fractional digits (.120). Values containing blanks or quotes are
  // quoted, while the non-ASCII module name without blanks is not.
  EXPECT_EQ(
      text.out->text,
      R"(time=2024-03-05T08:09:10.120+08:00 level=WARN msg="hello \"you\"" k="v w" module=健康检查 )"
      R"(focus=1 data="{A:1 B:<x>}")"
      "\n");
}

TEST(LoggerRecord, ContextMethodsPutContextAttributesBehindOwnOnes) {
  TestLogger t(internal::Form::Text, Level::Debug);
  Context ctx = NewDetailContext(Background(), "d");
  // The Logger's own fields come first; attributes taken from the context argument follow them.
  t.logger.WithField({{"own", "1"}}).DebugContext(ctx, "m%d", 1);
  t.logger.ErrorContext(ctx, "e");
  EXPECT_EQ(t.out->text,
            "time=2024-03-05T08:09:10.120+08:00 level=DEBUG msg=m1 own=1 detail=d\n"
            "time=2024-03-05T08:09:10.120+08:00 level=ERROR msg=e detail=d\n");
}

TEST(LoggerRecord, DebuglnJoinsWithOneBlankAndNoNewline) {
  TestLogger t(internal::Form::JSON, Level::Debug);
  // The ln form puts one blank between arguments and adds no trailing newline to msg.
  t.logger.Debugln("text", 42);
  EXPECT_EQ(t.out->text,
            R"({"time":"2024-03-05T08:09:10.12+08:00","level":"DEBUG","msg":"text 42"})"
            "\n");
}

TEST(LoggerEncoding, TimeForms) {
  struct {
    const char* tz;
    long ns;
    const char* nano;
    const char* millis;
  } cases[] = {
      {"CST-8", 0, "2024-03-05T08:09:10+08:00", "2024-03-05T08:09:10.000+08:00"},
      {"CST-8", 123456789, "2024-03-05T08:09:10.123456789+08:00", "2024-03-05T08:09:10.123+08:00"},
      {"CST-8", 100, "2024-03-05T08:09:10.0000001+08:00", "2024-03-05T08:09:10.000+08:00"},
      {"CST-8", 999999999, "2024-03-05T08:09:10.999999999+08:00", "2024-03-05T08:09:10.999+08:00"},
      {"UTC0", 120000000, "2024-03-05T00:09:10.12Z", "2024-03-05T00:09:10.120Z"},
      {"EST5", 120000000, "2024-03-04T19:09:10.12-05:00", "2024-03-04T19:09:10.120-05:00"},
      {"IST-5:30", 0, "2024-03-05T05:39:10+05:30", "2024-03-05T05:39:10.000+05:30"},
  };
  // Each case switches the process zone before formatting the same instant. The nano form trims
  // trailing zeros and drops the fraction when it is zero. The millis form truncates to three
  // digits, so 999999999 ns gives .999, not a rounded value.
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    TimePoint t = utc(2024, 3, 5, 0, 9, 10, c.ns);
    std::string nano, millis;
    internal::appendRFC3339Nano(nano, t);
    internal::appendRFC3339Millis(millis, t);
    EXPECT_EQ(nano, c.nano) << c.tz << " " << c.ns;
    EXPECT_EQ(millis, c.millis) << c.tz << " " << c.ns;
  }
  // Restores UTC+8, which every other expected string assumes.
  setenv("TZ", "CST-8", 1);
  tzset();
  std::string date;
  internal::appendLogDate(date, kFixed);
  EXPECT_EQ(date, "2024/03/05 08:09:10");
  // The log date uses local time with slashes. The backup timestamp uses UTC (00-09-10, not 08)
  // with dashes in place of colons, so it can appear in file names.
  EXPECT_EQ(internal::backupTimestamp(kFixed), "2024-03-05T00-09-10.120");
}

TEST(LoggerEncoding, JsonStringsAndTextQuoting) {
  struct {
    std::string in, json, text;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"", "", R"("")"},
      {"a b", "a b", R"("a b")"},
      {"a=b", "a=b", R"("a=b")"},
      {R"(say "hi")", R"(say \"hi\")", R"("say \"hi\"")"},
      {R"(back\slash)", R"(back\\slash)", R"(back\slash)"},
      {"健康检查: 超时", "健康检查: 超时", R"("健康检查: 超时")"},
      {"健康检查", "健康检查", "健康检查"},
      {"<a>&b", "<a>&b", "<a>&b"},
      {"l1\nl2\t\r", R"(l1\nl2\t\r)", R"("l1\nl2\t\r")"},
      {"\b\f", R"(\u0008\u000c)", R"("\b\f")"},
      {"\x01", R"(\u0001)", R"("\x01")"},
      {"\x7f", "\x7f", R"("\x7f")"},
      {"bad\xff", R"(bad\ufffd)", R"("bad\xff")"},
      {"\xe4\xbd", R"(\ufffd\ufffd)", R"("\xe4\xbd")"},
      {"soft\u00adhyphen", "soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u2028", R"(\u2028)", R"("\u2028")"},
      {"\u3000", "\u3000", R"("\u3000")"},
      {"\U0001F600", "\U0001F600", "\U0001F600"},
      {"\U000E0001", "\U000E0001", R"("\U000e0001")"},
      {"\uFFFD", "\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    std::string json, text;
    internal::appendJSONString(json, c.in);
    internal::appendTextValue(text, c.in);
    EXPECT_EQ(json, '"' + c.json + '"') << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

TEST(LoggerConcurrency, RecordsNeverInterleave) {
  TestLogger t(internal::Form::Text);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads of 200 records each, all through one StringWriter that yields inside every
    // record.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) t.logger.Infof("task %d record %d with some words", i, n);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(t.out->text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.find("time="), 0u) << line;
    // Exactly one "time=" per line, at its start, and every line ends with the quoted message
    // tail; a record split by another thread's bytes would break one of these.
    ASSERT_EQ(line.find("time=", 1), std::string::npos) << line;
    ASSERT_NE(line.find("with some words\""), std::string::npos) << line;
  }
  // 4 × 200 records, none lost or merged.
  EXPECT_EQ(count, 800);
}

// ---------------------------------------------------------------- context attributes

TEST(LoggerContext, AllValuesInFixedOrder) {
  SpanContext span;
  // Trace bytes a0 through af give the hex text a0a1…af checked below. SpanID ends in ff to check
  // the lowercase hex of a high byte.
  for (size_t i = 0; i < span.TraceID.size(); ++i) span.TraceID[i] = static_cast<uint8_t>(i + 0xa0);
  span.SpanID = {0, 1, 2, 3, 4, 5, 6, 0xff};
  // Set in reverse order: the record order must not depend on it.
  Context c = Background();
  c = NewDetailContext(c, "d");
  c = NewFlowContext(c, "f");
  c = NewTableDataContext(c, "td");
  c = NewFocusContext(c, 2);
  c = NewSuggestContext(c, "s");
  c = NewGroupContext(c, "g");
  c = NewTableContext(c, "t");
  c = NewProjectContext(c, "p");
  c = NewModuleContext(c, "m");
  c = NewServiceContext(c, "svc");
  c = ContextWithSpan(c, span);
  c = NewStackContext(c, PlainError("boom"));
  c = NewTagContext(c, "tag");
  c = NewUserIDContext(c, "u");
  c = NewTraceIDContext(c, "tr");
  std::vector<Attr> f = getFields(c);
  // The output order is fixed, whatever the order the values were set in. trace_id comes from
  // NewTraceIDContext, while traceId and spanId are the hex of the span. logType is present here
  // with the value checked below.
  EXPECT_EQ(keysOf(f),
            (std::vector<std::string>{"trace_id", "user_id", "tag", "stack", "traceId", "spanId",
                                      "logType", "service", "module", "projectId", "table", "group",
                                      "suggest", "focus", "tableData", "flow", "detail"}));
  ASSERT_EQ(f.size(), 17u);
  // The stack attribute holds the error's text. focus stays an integer attribute rather than text.
  EXPECT_EQ(f[3].value.text, "boom");
  EXPECT_EQ(f[4].value.text, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(f[5].value.text, "00010203040506ff");
  EXPECT_EQ(f[6].value.text, "__syslog__");
  EXPECT_EQ(f[7].value.text, "svc");
  EXPECT_EQ(f[13].value.kind, AttrValue::Kind::Int);
  EXPECT_EQ(f[13].value.num, 2);
}

TEST(LoggerContext, EmptyValuesAreLeftOut) {
  // Before InitLogger the Syslog fallbacks are empty too.
  EXPECT_TRUE(getFields(Background()).empty());
  // Empty strings count as unset and produce no attribute.
  EXPECT_TRUE(getFields(NewModuleContext(NewServiceContext(Background(), ""), "")).empty());

  struct {
    Focus focus;
    bool written;
  } focusCases[] = {{0, false}, {-1, false}, {1, true}};
  for (const auto& c : focusCases) {
    EXPECT_EQ(getFields(NewFocusContext(Background(), c.focus)).size(), c.written ? 1u : 0u)
        << c.focus;
  }

  SpanContext onlySpan;
  // A span with only a nonzero SpanID yields spanId alone. An all-zero span, checked next, yields
  // nothing.
  onlySpan.SpanID[7] = 1;
  EXPECT_EQ(keysOf(getFields(ContextWithSpan(Background(), onlySpan))),
            std::vector<std::string>{"spanId"});
  EXPECT_TRUE(getFields(ContextWithSpan(Background(), SpanContext{})).empty());
}

TEST(LoggerContext, ErrorContext) {
  Context base = NewModuleContext(Background(), "运行服务");
  // An empty Error adds nothing, so only the module attribute remains.
  Context same = NewErrorContext(base, Error());
  EXPECT_EQ(keysOf(getFields(same)), std::vector<std::string>{"module"});

  Context withErr = NewErrorContext(base, PlainError("读etcd错误: context deadline exceeded"));
  EXPECT_EQ(FromDetailContext(withErr), "读etcd错误: context deadline exceeded");
  EXPECT_EQ(FromSuggestContext(withErr), "");

  // A LogError supplies suggest and focus from its own fields. detail is the text of the wrapped
  // error, not the whole LogError.
  Error logErr(std::make_shared<LogError>("检查网络", FocusNotice, PlainError("连接失败")));
  Context hinted = NewErrorContext(base, logErr);
  EXPECT_EQ(FromDetailContext(hinted), "连接失败");
  EXPECT_EQ(FromSuggestContext(hinted), "检查网络");
  EXPECT_EQ(FromFocusContext(hinted), FocusNotice);
  EXPECT_EQ(keysOf(getFields(hinted)),
            (std::vector<std::string>{"module", "suggest", "focus", "detail"}));
}

// ---------------------------------------------------------------- process lifecycle

TEST(LoggerLifecycle, BeforeInitDatedLinesOnStderr) {
  // The parent never calls InitLogger, so this is the built-in default with an Info threshold.
  EXPECT_FALSE(Default().IsLevelEnabled(DebugLevel));
  EXPECT_TRUE(Default().IsLevelEnabled(InfoLevel));
  Child c = runChild([] {
    Infof("启动服务: 版本=%s", "v1.2");
    Debugf("hidden");
    WithContext(NewModuleContext(Background(), "健康检查")).Errorf("a b");
    PlainPrintln("配置文件路径 /etc/kestrune");
    Default().Warnln("x", 1);
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "");
  // Before InitLogger, lines go to stderr as "date time LEVEL message". Context attributes follow
  // the message as key=value. PlainPrintln lines carry no level word, and Debug is dropped.
  EXPECT_EQ(c.err,
            "2024/03/05 08:09:10 INFO 启动服务: 版本=v1.2\n"
            "2024/03/05 08:09:10 ERROR a b module=健康检查\n"
            "2024/03/05 08:09:10 配置文件路径 /etc/kestrune\n"
            "2024/03/05 08:09:10 WARN x 1\n");
}

TEST(LoggerLifecycle, AfterInitRecordsCarrySyslogAndPlainLines) {
  Child c = runChild([] {
    Logger before = Default();
    Config cfg;
    cfg.Level = InfoLevel;
    cfg.Format = "json";
    cfg.Output = "stdout";
    cfg.Syslog = {"p1-i1-s1", "p1"};
    initOrExit(cfg);
    // With Syslog configured, even a Background context gains logType, service and projectId.
    // Package functions called without WithContext, like the Debugf below, get none of these.
    WithContext(Background()).Infof("empty");
    WithContext(NewErrorContext(NewModuleContext(Background(), "健康检查"), PlainError("timeout")))
        .Errorf("检查失败");
    // Becomes an INFO record with its trailing newline removed from msg.
    PlainPrintln("配置文件路径 /etc\n");
    before.Errorf("old %d", 1);  // built-in line, now through the plain line logger
    Debugf("hidden");
    // Setting the level on a WithField copy of Default changes the global threshold, so the
    // following Debugf is written.
    Default().WithField({{"a", "b"}}).SetLevel(DebugLevel);
    Debugf("shown");
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  const std::string t = R"({"time":"2024-03-05T08:09:10.12+08:00",)";
  // The Logger taken before init now writes INFO records, with the old level word moved into msg
  // as "ERROR old 1".
  EXPECT_EQ(
      c.out,
      t +
          R"("level":"INFO","msg":"empty","logType":"__syslog__","service":"p1-i1-s1","projectId":"p1"})"
          "\n" +
          t +
          R"("level":"ERROR","msg":"检查失败","logType":"__syslog__","service":"p1-i1-s1","module":"健康检查",)"
          R"("projectId":"p1","detail":"timeout"})"
          "\n" +
          t +
          R"("level":"INFO","msg":"配置文件路径 /etc"})"
          "\n" +
          t +
          R"("level":"INFO","msg":"ERROR old 1"})"
          "\n" +
          t +
          R"("level":"DEBUG","msg":"shown"})"
          "\n");
}

TEST(LoggerLifecycle, WarnThresholdDropsPlainLines) {
  Child c = runChild([] {
    Logger before = Default();
    Config cfg;
    cfg.Level = WarnLevel;
    initOrExit(cfg);
    PlainPrintln("dropped");
    before.Errorf("dropped too");
    Infof("dropped as well");
    Warnf("kept");
  });
  // Plain lines and pre-init Logger copies log at Info, so a Warn threshold drops them. With
  // Output and Format unset, records go to stdout as text.
  EXPECT_EQ(c.out, "time=2024-03-05T08:09:10.120+08:00 level=WARN msg=kept\n");
  EXPECT_EQ(c.err, "");
}

TEST(LoggerLifecycle, OutputAndFormatChoice) {
  enum Where { Stdout, Stderr, File };
  struct {
    std::string output;
    bool withFile;
    std::string format;
    Where where;
    bool json;
  } cases[] = {
      {"stdout", false, "json", Stdout, true}, {"stderr", false, "", Stderr, false},
      {"file", true, "json", File, true},      {"file", false, "", Stdout, false},
      {"FILE", true, "", Stdout, false},       {"Stderr", false, "", Stdout, false},
      {"", false, "JSON", Stdout, false},      {"syslog", false, "text", Stdout, false},
  };
  // Output and Format values match only in lower case. "FILE", "Stderr", "JSON" and "syslog" fall
  // back to stdout and text, and so does "file" without an OutputFile.
  for (const auto& tc : cases) {
    // A fresh directory per case keeps a file from an earlier case out of the count. The logs
    // subdirectory does not exist beforehand.
    std::string path = tempDir() + "/logs/app.log";
    Child c = runChild([&] {
      Config cfg;
      cfg.Level = InfoLevel;
      cfg.Output = tc.output;
      cfg.OutputFile = tc.withFile ? path : "";
      cfg.Format = tc.format;
      cfg.RotationTime = 1;  // read by nothing
      initOrExit(cfg);
      Infof("hi");
    });
    std::string file = readFile(path);
    const std::string& got = tc.where == Stdout ? c.out : tc.where == Stderr ? c.err : file;
    std::string label = tc.output + "/" + tc.format + (tc.withFile ? "/with file" : "");
    EXPECT_EQ(got, tc.json ? R"({"time":"2024-03-05T08:09:10.12+08:00","level":"INFO","msg":"hi"})"
                             "\n"
                           : "time=2024-03-05T08:09:10.120+08:00 level=INFO msg=hi\n")
        << label;
    // The sizes of all three destinations must add up to one copy of the record.
    EXPECT_EQ(c.out.size() + c.err.size() + file.size(), got.size()) << label << ": written twice";
  }
}

TEST(LoggerLifecycle, LogFileThatCannotBeOpenedIsReportedAndChangesNothing) {
  std::string dir = tempDir();
  writeFile(dir + "/plain", "x");
  struct {
    std::string file;
    std::string want;
  } cases[] = {
      {dir + "/plain/app.log", "open " + dir + "/plain/app.log: Not a directory"},
      {dir + "/plain/sub/app.log", "open " + dir + "/plain/sub/app.log: Not a directory"},
      {"/proc/kestrune-test/app.log", "open /proc/kestrune-test/app.log: "},
  };
  // Each path's parent cannot be created: the first two run through a regular file, the third sits
  // under /proc. For /proc only the "open <path>: " prefix is compared, so the system's reason
  // text is not fixed by the test.
  for (const auto& tc : cases) {
    Child c = runChild([&] {
      Config cfg;
      cfg.Level = DebugLevel;
      cfg.Format = "json";
      cfg.Output = "file";
      cfg.OutputFile = tc.file;
      // The failure comes back as an Error instead of ending the child, hence status 0.
      Error e = InitLogger(cfg);
      std::printf("%s\n", e ? e.Text().c_str() : "no error");
      Debugf("dropped");
      Infof("still the built-in logger");
    });
    EXPECT_EQ(c.status, 0) << tc.file;
    // rfind at position 0 is a starts-with test.
    EXPECT_EQ(c.out.rfind(tc.want, 0), 0u) << c.out;
    // The built-in logger stays in place: its Info threshold still drops the Debug line, despite
    // cfg.Level, and Info goes to stderr in the dated form.
    EXPECT_EQ(c.err, "2024/03/05 08:09:10 INFO still the built-in logger\n") << tc.file;
  }
}

TEST(LoggerLifecycle, FatalWritesThenExitsWithStatusOne) {
  Child before = runChild([] {
    // An empty stdout below shows that Fatal exits without running atexit handlers.
    std::atexit([] { std::fputs("clean-up ran\n", stdout); });
    Default().Fatalln("a", 2);
  });
  EXPECT_EQ(before.status, 1);
  // Fatal before init prints an ERROR line, then exits with status 1.
  EXPECT_EQ(before.err, "2024/03/05 08:09:10 ERROR a 2\n");
  EXPECT_EQ(before.out, "");

  Child after = runChild([] {
    Config cfg;
    cfg.Level = FatalLevel;
    cfg.Format = "json";
    initOrExit(cfg);
    std::atexit([] { std::fputs("clean-up ran\n", stdout); });
    Fatalf("回调失败: %s", "x");
  });
  EXPECT_EQ(after.status, 1);
  // After init with a FatalLevel threshold, the fatal record still appears, at ERROR level, and
  // again no clean-up output follows.
  EXPECT_EQ(after.out,
            R"({"time":"2024-03-05T08:09:10.12+08:00","level":"ERROR","msg":"回调失败: x"})"
            "\n");
}

// ---------------------------------------------------------------- the journal

// "<device>:<inode>" of an open descriptor, as systemd writes JOURNAL_STREAM.
std::string streamId(int fd) {
  struct stat st {};
  // Returns a text that can never match a "dev:ino" value.
  if (fstat(fd, &st) != 0) return "fstat failed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Sets or (nullptr) removes JOURNAL_STREAM in this process for one scope.
class JournalStreamVar {
 public:
  explicit JournalStreamVar(const char* value) {
    // Remembers whether and how the variable was set, so the destructor can restore it exactly.
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    set(value);
  }
  // Unsets the variable when it was unset at construction.
  ~JournalStreamVar() { set(old_ ? old_->c_str() : nullptr); }
  JournalStreamVar(const JournalStreamVar&) = delete;
  JournalStreamVar& operator=(const JournalStreamVar&) = delete;

 private:
  static void set(const char* value) {
    if (value) {
      setenv("JOURNAL_STREAM", value, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  std::optional<std::string> old_;
};

TEST(LoggerJournal, TheStreamIsTheDescriptorThatJournalStreamNames) {
  std::string dir = tempDir();
  int fd = open((dir + "/stream").c_str(), O_CREAT | O_WRONLY, 0600);
  int other = open((dir + "/other").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const std::string id = dev + ":" + ino;
  struct {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {id, true},
      {streamId(other), false},
      {std::nullopt, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {id + ":0", false},
      {id + " ", false},
      {" " + id, false},
      {"+" + id, false},
      {"-" + id, false},
      {dev + ":+" + ino, false},
      {id + "x", false},
      {dev + "," + ino, false},
      {"18446744073709551616:" + ino, false},  // 2^64 does not fit
      {dev + ":18446744073709551616", false},
  };
  // Only the exact decimal "dev:ino" of the same file counts. Missing parts, extra text, blanks,
  // signs, other separators and numbers beyond 64 bits all give false.
  for (const auto& tc : cases) {
    JournalStreamVar var(tc.value ? tc.value->c_str() : nullptr);
    EXPECT_EQ(IsJournalStream(fd), tc.journal) << (tc.value ? '"' + *tc.value + '"' : "unset");
  }
  {
    JournalStreamVar var(id.c_str());
    EXPECT_FALSE(IsJournalStream(other)) << "another descriptor than the one named";
    close(fd);
    // A closed descriptor cannot be matched, even though the variable still names its old file.
    EXPECT_FALSE(IsJournalStream(fd)) << "a closed descriptor";
  }
  close(other);
}

TEST(LoggerJournal, PrefixesPerLevelAndOnEveryLine) {
  EXPECT_EQ(JournalPrefix(Level::Error), "<3>");
  EXPECT_EQ(JournalPrefix(Level::Warn), "<4>");
  EXPECT_EQ(JournalPrefix(Level::Info), "<6>");
  EXPECT_EQ(JournalPrefix(Level::Debug), "<7>");
  struct {
    std::string text, want;
  } cases[] = {
      {"one\n", "<3>one\n"},
      {"one", "<3>one"},
      {"one\ntwo\n", "<3>one\n<3>two\n"},
      {"one\n\ntwo", "<3>one\n<3>\n<3>two"},
      {"\n", "<3>\n"},
      {"", "<3>"},
  };
  // The prefix goes before every line, including empty ones and an empty text, but not after a
  // final newline. Text already in out is kept.
  for (const auto& tc : cases) {
    std::string out = "kept ";
    AppendPrefixedLines(out, "<3>", tc.text);
    EXPECT_EQ(out, "kept " + tc.want) << tc.text;
  }
}

// JOURNAL_STREAM set in the child to the stream of one descriptor (1 or 2).
void journalIs(int fd) { setenv("JOURNAL_STREAM", streamId(fd).c_str(), 1); }

TEST(LoggerJournal, RecordsOnTheJournalBeginWithTheirLevelsPriority) {
  auto json = [](const std::string& rest) {
    return R"({"time":"2024-03-05T08:09:10.12+08:00","level":)" + rest + "}\n";
  };
  auto text = [](const std::string& rest) {
    return "time=2024-03-05T08:09:10.120+08:00 level=" + rest + "\n";
  };
  const std::string jsonRecords =
      json(R"("DEBUG","msg":"d")") + json(R"("INFO","msg":"i")") + json(R"("WARN","msg":"w")") +
      json(R"("ERROR","msg":"e\nf","module":"健康检查")") + json(R"("INFO","msg":"p")");
  const std::string textRecords = text("DEBUG msg=d") + text("INFO msg=i") + text("WARN msg=w") +
                                  text("ERROR msg=\"e\\nf\" module=健康检查") + text("INFO msg=p");
  // Priorities of the five records in write order: Debug, Info, Warn, Error, and the plain line at
  // Info.
  const std::string prefixes[] = {"<7>", "<6>", "<4>", "<3>", "<6>"};
  auto prefixed = [&](const std::string& lines) {
    std::istringstream in(lines);
    std::string out;
    size_t i = 0;
    // Lines beyond the fifth get "<extra>" so the comparison fails when more records appear.
    for (std::string l; std::getline(in, l); ++i)
      out += (i < 5 ? prefixes[i] : "<extra>") + l + "\n";
    return out;
  };
  // journal: the descriptor JOURNAL_STREAM names (0: the log file itself).
  struct {
    std::string output, format;
    int journal;
    bool marked;
  } cases[] = {
      {"stdout", "json", 1, true},  {"stderr", "json", 2, true},  {"stderr", "text", 2, true},
      {"stdout", "json", 2, false}, {"stderr", "text", 1, false}, {"file", "json", 0, false},
  };
  // journal names the descriptor JOURNAL_STREAM points at. Prefixes are expected only when the
  // configured output is that same descriptor. A file output stays unmarked even when the variable
  // names the file.
  for (const auto& tc : cases) {
    std::string path = tempDir() + "/app.log";
    writeFile(path, "");  // appended to, so its inode is known before InitLogger
    Child c = runChild([&] {
      if (tc.journal == 0) {
        // The stream id is the file's device and inode, so it still matches the log file
        // InitLogger opens later.
        int fd = open(path.c_str(), O_RDONLY);
        journalIs(fd);
        close(fd);
      } else {
        journalIs(tc.journal);
      }
      Config cfg;
      cfg.Level = DebugLevel;
      cfg.Format = tc.format;
      cfg.Output = tc.output;
      cfg.OutputFile = path;
      initOrExit(cfg);
      Debugf("d");
      Infof("i");
      Warnf("w");
      WithContext(NewModuleContext(Background(), "健康检查")).Errorf("e\nf");
      PlainPrintln("p");
    });
    std::string label = tc.output + "/" + tc.format + "/journal " + std::to_string(tc.journal);
    const std::string& records = tc.format == "json" ? jsonRecords : textRecords;
    const std::string file = readFile(path);
    const std::string& got = tc.output == "stdout" ? c.out : tc.output == "stderr" ? c.err : file;
    EXPECT_EQ(c.status, 0) << label;
    // The message "e\nf" is escaped inside the record, so it stays on one line with one prefix.
    EXPECT_EQ(got, tc.marked ? prefixed(records) : records) << label;
    EXPECT_EQ(c.out.size() + c.err.size() + file.size(), got.size()) << label << ": written twice";
  }
}

TEST(LoggerJournal, LinesBeforeInitCarryTheirPriorityOnEachOfTheirLines) {
  auto body = [] {
    Infof("启动服务: 版本=%s", "v1.2");
    Debugf("hidden");
    Warnf("w");
    WithContext(NewModuleContext(Background(), "健康检查")).Errorf("line one\nline two");
    PlainPrintln("配置\n路径");
    PlainPrintln("一行\n");
  };
  const std::string plain =
      "2024/03/05 08:09:10 INFO 启动服务: 版本=v1.2\n"
      "2024/03/05 08:09:10 WARN w\n"
      "2024/03/05 08:09:10 ERROR line one\n"
      "line two module=健康检查\n"
      "2024/03/05 08:09:10 配置\n"
      "路径\n"
      "2024/03/05 08:09:10 一行\n";
  Child journal = runChild([&] {
    journalIs(2);
    body();
  });
  EXPECT_EQ(journal.status, 0);
  EXPECT_EQ(journal.out, "");
  // Before init, the dated form writes the message newline as-is, so "line two …" is a separate
  // line that gets the ERROR prefix too. The trailing newline of "一行\n" does not produce an extra
  // prefixed line.
  EXPECT_EQ(journal.err,
            "<6>2024/03/05 08:09:10 INFO 启动服务: 版本=v1.2\n"
            "<4>2024/03/05 08:09:10 WARN w\n"
            "<3>2024/03/05 08:09:10 ERROR line one\n"
            "<3>line two module=健康检查\n"
            "<6>2024/03/05 08:09:10 配置\n"
            "<6>路径\n"
            "<6>2024/03/05 08:09:10 一行\n");
  // The variable names stdout, not the stderr these lines go to.
  Child elsewhere = runChild([&] {
    // JOURNAL_STREAM names stdout, but these lines go to stderr.
    journalIs(1);
    body();
  });
  EXPECT_EQ(elsewhere.err, plain);
  Child unset = runChild([&] {
    unsetenv("JOURNAL_STREAM");
    body();
  });
  EXPECT_EQ(unset.err, plain);
}

// ---------------------------------------------------------------- rotating file

TEST(RotatingFileTest, RotatesBySizeKeepingPermissions) {
  std::string dir = tempDir() + "/logs/nested";
  std::string path = dir + "/app.log";
  // maxBytes 100, no compression, backup names from the fixed clock.
  RotatingFile f({.filename = path, .maxBytes = 100, .compress = false, .now = fixedClock});
  const std::string a(60, 'a'), b(60, 'b'), c(40, 'c'), d(10, 'd');

  EXPECT_TRUE(f.write(a));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0755u);
  // Cutting "/nested" off gives the logs directory, which was also created with 0755.
  EXPECT_EQ(modeOf(dir.substr(0, dir.size() - 7)), 0755u);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  EXPECT_TRUE(f.write(b));  // 120 > 100: rotate first
  EXPECT_EQ(readFile(dir + "/app-2024-03-05T00-09-10.120.log"), a);
  EXPECT_EQ(readFile(path), b);
  EXPECT_EQ(modeOf(path), 0640u);

  EXPECT_FALSE(f.write(std::string(101, 'x')));  // larger than a whole file: lost
  EXPECT_TRUE(f.write(c));                       // exactly 100: fits
  EXPECT_EQ(readFile(path), b + c);

  // A second rotation in the same millisecond must not overwrite the first.
  EXPECT_TRUE(f.write(d));
  EXPECT_EQ(readFile(dir + "/app-2024-03-05T00-09-10.120.log"), a);
  // Rotating again at the same instant finds .120 taken, so the backup time moves on by a
  // millisecond to .121. Here 100 + 10 > 100 triggered the rotation.
  EXPECT_EQ(readFile(dir + "/app-2024-03-05T00-09-10.121.log"), b + c);
  EXPECT_EQ(readFile(path), d);
}

TEST(RotatingFileTest, AppendsToExistingFileAtStart) {
  std::string dir = tempDir();
  std::string path = dir + "/kestrune";  // no extension
  writeFile(path, "old\n");
  {
    // The existing "old\n" counts toward the size: 4 + 4 = 8 fits in 10, while adding "more\n"
    // makes 13 and rotates.
    RotatingFile f({.filename = path, .maxBytes = 10, .compress = false, .now = fixedClock});
    EXPECT_TRUE(f.write("new\n"));
    EXPECT_EQ(readFile(path), "old\nnew\n");
    EXPECT_TRUE(f.write("more\n"));
  }
  // With no extension, the timestamp is appended at the end of the name.
  EXPECT_EQ(readFile(dir + "/kestrune-2024-03-05T00-09-10.120"), "old\nnew\n");
  EXPECT_EQ(readFile(path), "more\n");
}

TEST(RotatingFileTest, PrunesByCountAndAgeAndCompresses) {
  std::string dir = tempDir();
  std::string path = dir + "/app.log";
  // Backups are names of the form app-<timestamp>.log or .log.gz. other.log, a name without a
  // timestamp and a .txt file are not backups and must survive.
  for (const char* name : {"app-2024-03-04T00-00-00.000.log", "app-2024-03-02T00-00-00.000.log",
                           "app-2024-02-02T00-00-00.000.log", "app-2024-02-01T00-00-00.000.log",
                           "other.log", "app-notatime.log", "app-2024-03-01T00-00-00.000.txt"}) {
    writeFile(dir + "/" + name, std::string(name) + "\n");
  }
  {
    gzFile gz = gzopen((dir + "/app-2024-03-03T00-00-00.000.log.gz").c_str(), "wb");
    gzputs(gz, "already compressed\n");
    gzclose(gz);
  }
  // After the rotation the backups are 03-05 (new), 03-04, 03-03, 03-02, 02-02 and 02-01. Five are
  // allowed, and anything more than 30 days before 03-05 is too old.
  RotatingFile f({.filename = path,
                  .maxBytes = 50,
                  .maxBackups = 5,
                  .maxAgeDays = 30,
                  .compress = true,
                  .now = fixedClock});
  const std::string first(40, '1'), second(40, '2');
  EXPECT_TRUE(f.write(first));
  EXPECT_TRUE(f.write(second));
  // Called before listing the directory so that the pruning and compression following the rotation
  // are complete.
  f.waitIdle();
  // Newest five kept (02-01 is sixth), 02-02 is older than 30 days; the
  // rest compressed; unrelated names untouched.
  EXPECT_EQ(
      listDir(dir),
      (std::set<std::string>{
          "app.log", "app-2024-03-05T00-09-10.120.log.gz", "app-2024-03-04T00-00-00.000.log.gz",
          "app-2024-03-03T00-00-00.000.log.gz", "app-2024-03-02T00-00-00.000.log.gz", "other.log",
          "app-notatime.log", "app-2024-03-01T00-00-00.000.txt"}));
  EXPECT_EQ(gunzip(dir + "/app-2024-03-05T00-09-10.120.log.gz"), first);
  EXPECT_EQ(gunzip(dir + "/app-2024-03-04T00-00-00.000.log.gz"),
            "app-2024-03-04T00-00-00.000.log\n");
  EXPECT_EQ(gunzip(dir + "/app-2024-03-03T00-00-00.000.log.gz"), "already compressed\n");
  EXPECT_EQ(readFile(path), second);
}

TEST(RotatingFileTest, KeepsAllWhenCountAndAgeAreZero) {
  std::string dir = tempDir();
  std::string path = dir + "/app.log";
  writeFile(dir + "/app-2000-01-01T00-00-00.000.log", "ancient\n");
  // maxBackups and maxAgeDays are left at zero, and nothing is pruned, not even the year-2000
  // backup. The second write, 4 + 4 > 5, rotates.
  RotatingFile f({.filename = path, .maxBytes = 5, .compress = true, .now = fixedClock});
  EXPECT_TRUE(f.write("1234"));
  EXPECT_TRUE(f.write("5678"));
  f.waitIdle();
  EXPECT_EQ(listDir(dir), (std::set<std::string>{"app.log", "app-2000-01-01T00-00-00.000.log.gz",
                                                 "app-2024-03-05T00-09-10.120.log.gz"}));
  // The compressed backup keeps the 0600 mode of the log file it came from.
  EXPECT_EQ(modeOf(dir + "/app-2024-03-05T00-09-10.120.log.gz"), 0600u);
}

}  // namespace
}  // namespace kestrune::logger
