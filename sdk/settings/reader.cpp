/*
 * Loads configuration documents from a list of Source objects and combines them into one map. Each
 * KeyValue a source returns becomes a map in decodeKeyValue: plain text is nested by the dots of
 * its key, otherwise the value is parsed as JSON or YAML by its Format. mergeDocument folds these
 * maps in order, and Resolver then replaces "${path}" or "${path:default}" placeholders against
 * the merged tree. Scan yields the empty map until a Load succeeds. Close runs once, and the
 * destructor calls it and drops its error.
 */
#include "sdk/settings/reader.h"

#include <regex>
#include <set>

#include "base/format.h"

extern char** environ;

namespace kestrune::settings {

// "cfg/app.v1/db.yaml" gives "yaml" and "cfg/a.b/db" gives "", since only the last "/"-segment is
// examined.
std::string FormatOfKey(const std::string& key) {
  size_t slash = key.rfind('/');
  std::string last = slash == std::string::npos ? key : key.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

namespace {

class EnvSource : public Source {
 public:
  EnvSource(std::vector<std::string> prefixes, std::vector<std::string> env)
      : prefixes_(std::move(prefixes)), env_(std::move(env)) {}

  // Only the first matching prefix is used, so each variable yields at most one entry. With prefix
  // "APP", "APP_DB.HOST=h=1" gives key "DB.HOST" and value "h=1"; the key's case is kept.
  Error Load(std::vector<KeyValue>& out) override {
    for (const auto& entry : env_) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      for (const auto& p : prefixes_) {
        if (name.rfind(p, 0) != 0) continue;
        std::string key = name.substr(p.size());
        if (!key.empty() && key[0] == '_') key.erase(0, 1);
        // A name equal to the prefix, with or without one "_", has no key left and is skipped.
        if (key.empty()) continue;
        out.push_back(KeyValue{key, entry.substr(eq + 1), "", true});
        break;
      }
    }
    return {};
  }

 private:
  std::vector<std::string> prefixes_;
  std::vector<std::string> env_;
};

// One text value nested by the dots of its key.
Value nestText(const std::string& key, const std::string& text) {
  Value root = Value::MakeMap();
  Value* cur = &root;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot - start);
    if (dot == std::string::npos) {
      cur->Entries()[part] = Value::Text(text);
      break;
    }
    Value& next = cur->Entries()[part];
    if (!next.IsMap()) next = Value::MakeMap();
    cur = &next;
    start = dot + 1;
  }
  return root;
}

Error decodeKeyValue(const KeyValue& kv, Value& out) {
  if (kv.PlainText) {
    out = nestText(kv.Key, kv.Value);
    return {};
  }
  Value doc;
  // Format names are compared exactly, so "JSON" is reported as unsupported.
  if (kv.Format == "json") {
    if (Error e = ParseJSON(kv.Value, doc)) return e;
  } else if (kv.Format == "yaml" || kv.Format == "yml") {
    if (Error e = ParseYAML(kv.Value, doc)) return e;
  } else {
    return PlainError(Sprintf("unsupported key: %s format: %s", kv.Key, kv.Format));
  }
  if (doc.IsNull()) doc = Value::MakeMap();
  if (!doc.IsMap()) {
    return PlainError(
        Sprintf("key %s: the %s document is not a map of settings", kv.Key, kv.Format));
  }
  out = std::move(doc);
  return {};
}

// Later values win; an explicit null does not remove what an earlier
// document set.
void mergeDocument(Value& dst, const Value& src) {
  for (const auto& [k, v] : src.Entries()) {
    if (v.IsNull()) continue;
    auto it = dst.Entries().find(k);
    // Maps on both sides merge recursively; in every other case the later value, lists included,
    // replaces the earlier one whole.
    if (it != dst.Entries().end() && it->second.IsMap() && v.IsMap()) {
      mergeDocument(it->second, v);
    } else {
      dst.Entries()[k] = v;
    }
  }
}

class Resolver {
 public:
  explicit Resolver(const Value& root) : root_(root) {}

  // Returns a resolved copy. Lookups read root_, the unresolved tree, and expand the texts found
  // there as they go.
  Value resolve(const Value& v) {
    if (v.kind() == Value::Kind::String) return Value::Text(expand(v.Text()));
    if (v.IsMap()) {
      Value::Map m;
      for (const auto& [k, e] : v.Entries()) m[k] = resolve(e);
      return Value::MakeMap(std::move(m));
    }
    if (v.IsList()) {
      Value::List l;
      for (const auto& e : v.Items()) l.push_back(resolve(e));
      return Value::MakeList(std::move(l));
    }
    return v;
  }

 private:
  std::string expand(const std::string& s) {
    // The non-greedy match ends at the first '}', so "${a}${b}" holds two placeholders.
    static const std::regex re("\\$\\{(.*?)\\}");
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), re);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += s.substr(last, static_cast<size_t>(it->position()) - last);
      out += lookup((*it)[1].str());
      last = static_cast<size_t>(it->position() + it->length());
    }
    out += s.substr(last);
    return out;
  }

  std::string lookup(const std::string& placeholder) {
    std::string trimmed = placeholder;
    trimmed.erase(0, trimmed.find_first_not_of(" \t"));
    // A placeholder of only blanks ends up empty here and falls through to the empty result.
    trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
    size_t colon = trimmed.find(':');
    std::string path = trimmed.substr(0, colon);
    const Value* v = path.empty() ? nullptr : root_.Find(path);
    if (v && v->IsScalar()) {
      // A scalar that is not text cannot hold placeholders, so it is returned as text without
      // cycle tracking.
      if (v->kind() != Value::Kind::String) return v->Text();
      // A placeholder may name a text that holds placeholders itself.
      if (active_.count(path)) return std::string();
      active_.insert(path);
      std::string r = expand(v->Text());
      active_.erase(path);
      return r;
    }
    // A path that is missing or names a map or list yields the text after the first colon, or ""
    // when there is none.
    if (colon != std::string::npos) return trimmed.substr(colon + 1);
    return std::string();
  }

  const Value& root_;
  std::set<std::string> active_;
};

}  // namespace

SourcePtr NewEnvSource(std::vector<std::string> prefixes) {
  std::vector<std::string> env;
  // Copies the environment as it is at this call.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return NewEnvSource(std::move(prefixes), std::move(env));
}

SourcePtr NewEnvSource(std::vector<std::string> prefixes, std::vector<std::string> env) {
  return std::make_unique<EnvSource>(std::move(prefixes), std::move(env));
}

Value ResolvePlaceholders(const Value& root) { return Resolver(root).resolve(root); }

Reader::Reader(std::vector<SourcePtr> sources) : sources_(std::move(sources)) {}

Reader::~Reader() { (void)Close(); }

// Sources are read in vector order and their entries in the order returned. On any error merged_
// keeps its earlier value.
Error Reader::Load() {
  Value merged = Value::MakeMap();
  for (auto& src : sources_) {
    std::vector<KeyValue> kvs;
    if (Error e = src->Load(kvs)) return e;
    for (const auto& kv : kvs) {
      Value doc;
      if (Error e = decodeKeyValue(kv, doc)) return e;
      mergeDocument(merged, doc);
    }
  }
  merged_ = ResolvePlaceholders(merged);
  return {};
}

Error Reader::Scan(Value& out) const {
  if (!merged_.IsMap()) return PlainError("the loaded settings are not a map");
  out = merged_;
  return {};
}

Error Reader::Close() {
  if (closed_) return {};
  // Marked before closing, so a second call returns no error even if this one failed. Every source
  // is still closed after a failure, and only the first error is kept.
  closed_ = true;
  Error first;
  for (auto& src : sources_) {
    Error e = src->Close();
    if (e && !first) first = e;
  }
  return first;
}

}  // namespace kestrune::settings
