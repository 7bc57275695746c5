// Calls that must compile, and calls that must not, one case per build (the
// case's macro is set by CMakeLists.txt). What the service's code may write
// is what KESTRUNE_CHECK_RIGHT holds; each other case is one mistake that the
// build has to refuse.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "logger/logger.h"

namespace kestrune {
namespace {

struct Endpoint {
  std::string Host;
  int Port;
};
[[maybe_unused]] void goFormat(std::string& out, const Endpoint& e, bool plus) {
  RecordPrinter(out, plus).field("Host", e.Host).field("Port", e.Port).end();
}

[[maybe_unused]] Error use(const Error& err, const std::string& pattern) {
#if defined(KESTRUNE_CHECK_RIGHT)
  const std::optional<int> unset;
  std::string s = Sprintf("%s-%d|%05d|%-4s|%x|%X|%q|%c|%t|%.2f|%g|%e|%v|%+v|%s|%q|%v|100%%",
                          std::string("a"), int64_t{5}, 42u, "ab", std::string("abc"), 255,
                          std::string_view("q"), 0x4E2D, true, 3.14159, 2.5, 1.0, unset,
                          Endpoint{"h", 1}, err, Endpoint{"h", 2}, std::vector<int>{1});
  s += Sprintf(RuntimeFormat(pattern), 1, "x");  // a text known only at run time
  logger::Infof("启动服务: 版本=%s", s);
  logger::Default().ErrorContext(Background(), "第 %d 次错误: %v", 3, err);
  (void)errors::New400Response(1, "资源不存在: %s", s);  // built only to be compiled
  if (err) return errors::Wrapf(err, "读取%s错误", "x");
  return errors::Errorf("grpc.Dial error: %w", err);
#elif defined(KESTRUNE_CHECK_VERB_MISFIT)
  return errors::New(Sprintf("端口=%d", std::string("9232")));
#elif defined(KESTRUNE_CHECK_MISSING_ARGUMENT)
  logger::Infof("健康检查: 第 %d 次错误");
  return err;
#elif defined(KESTRUNE_CHECK_EXTRA_ARGUMENT)
  return errors::Errorf("读etcd错误", err);
#elif defined(KESTRUNE_CHECK_WRAPF_MISFIT)
  return errors::Wrapf(err, "%w", 5);
#elif defined(KESTRUNE_CHECK_UNKNOWN_VERB)
  return errors::New(Sprintf("%y", 1));
#elif defined(KESTRUNE_CHECK_NOT_LITERAL)
  return errors::New(Sprintf(pattern, 1));
#elif defined(KESTRUNE_CHECK_DROPPED_ERROR)
  errors::Wrap(err, "关闭连接");
  return err;
#else
#error "no case chosen"
#endif
}

}  // namespace
}  // namespace kestrune
