#include "errors/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace kestrune {
namespace {

Error makeNew() { return errors::New("a"); }

TEST(Errors, TextsChainsAndStacks) {
  Error a = makeNew();
  Error w = errors::Wrap(a, "b");
  EXPECT_EQ(w.Text(), "b: a");
  EXPECT_TRUE(errors::Is(w, a));
  EXPECT_FALSE(errors::Is(a, w));
  EXPECT_FALSE(errors::Wrap(Error(), "x"));
  EXPECT_FALSE(errors::WithStack(Error()));

  // "%+v": each message followed by its stack, innermost first.
  std::string full = Sprintf("%+v", w);
  EXPECT_EQ(full.rfind("a\n", 0), 0u) << full;
  EXPECT_NE(full.find("makeNew"), std::string::npos) << full;
  EXPECT_NE(full.find("errors_test.cpp:"), std::string::npos) << full;
  EXPECT_NE(full.find("\nb\n"), std::string::npos) << full;

  Error f = errors::Errorf("读etcd错误,%w", DeadlineExceeded());
  EXPECT_EQ(f.Text(), "读etcd错误,context deadline exceeded");
  EXPECT_TRUE(errors::Is(f, DeadlineExceeded()));
  EXPECT_FALSE(errors::Is(errors::Errorf("x %v", a), a));
  // The cause is the error that %w prints, not the first error argument,
  // and "%%w" prints no error.
  Error b = errors::New("b");
  Error second = errors::Errorf("%v,%w", a, b);
  EXPECT_EQ(second.Text(), "a,b");
  EXPECT_TRUE(errors::Is(second, b));
  EXPECT_FALSE(errors::Is(second, a));
  Error escaped = errors::Errorf("100%%w %v", a);
  EXPECT_EQ(escaped.Text(), "100%w a");
  EXPECT_FALSE(errors::Is(escaped, a));

  // Wrapf: the formatted message before the cause, the stack from the line
  // of the call (its format carries the place), no cause gives no error.
  const int line = __LINE__ + 1;
  Error wf = errors::Wrapf(a, "读取%s第%d次", "x", 2);
  EXPECT_EQ(wf.Text(), "读取x第2次: a");
  EXPECT_TRUE(errors::Is(wf, a));
  std::string wfull = Sprintf("%+v", wf);
  EXPECT_NE(wfull.find("errors_test.cpp:" + std::to_string(line) + "\n"), std::string::npos)
      << wfull;
  EXPECT_FALSE(errors::Wrapf(Error(), "读取%s", "x"));
}

}  // namespace
}  // namespace kestrune
