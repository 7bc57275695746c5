// The configuration-centre reader: loads key/value documents from one or
// more sources (the etcd store under a key prefix, the process environment),
// parses each by its format, merges them and resolves placeholders.
//
//   std::vector<SourcePtr> sources;
//   sources.push_back(std::move(storeSource));   // e.g. etcd::NewConfigSource
//   sources.push_back(NewEnvSource({""}));
//   Reader r(std::move(sources));
//   if (Error e = r.Load()) ...                    // parse + merge + resolve
//   Value all; if (Error e = r.Scan(all)) ...
//   r.Close();
//
// Formats by a store key's extension (the text after the last "." of its
// last "/"-segment): "json", "yaml" and "yml". Any other extension, or none,
// fails the load with "unsupported key: <key> format: <ext>". Documents are
// merged in the order the sources return them (a store source: ascending
// key order), a later document overriding an earlier one value by value and
// nested groups merged. Then every text value, also inside lists, has each
// placeholder "${a.b}" or "${a.b:default}" replaced by the value at that
// dotted path of the merged documents, else the default, else "".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/settings/value.h"

namespace kestrune::settings {

struct KeyValue {
  std::string Key;
  std::string Value;
  // Parser name; ignored when PlainText is set.
  std::string Format;
  // The value is one text setting nested by the dots of its key (how
  // environment variables arrive).
  bool PlainText = false;
};

class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual Error Load(std::vector<KeyValue>& out) = 0;
  [[nodiscard]] virtual Error Close() { return {}; }
};
using SourcePtr = std::unique_ptr<Source>;

// The extension of a store key (see above); empty when it has none.
std::string FormatOfKey(const std::string& key);

// The process environment as settings: every variable whose name starts with
// one of the prefixes (the empty prefix takes all), the prefix and then one
// leading "_" removed, split at each "." into nested groups, its text as the
// value. `environ` defaults to the process's own.
SourcePtr NewEnvSource(std::vector<std::string> prefixes);
SourcePtr NewEnvSource(std::vector<std::string> prefixes, std::vector<std::string> environ);

class Reader {
 public:
  explicit Reader(std::vector<SourcePtr> sources);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] Error Load();
  // The merged, resolved documents as one map.
  [[nodiscard]] Error Scan(Value& out) const;
  // Closes every source; the first failure is returned. Idempotent.
  [[nodiscard]] Error Close();

 private:
  std::vector<SourcePtr> sources_;
  Value merged_ = Value::MakeMap();
  bool closed_ = false;
};

// Placeholder resolution over a whole tree (exposed for tests).
Value ResolvePlaceholders(const Value& root);

}  // namespace kestrune::settings
