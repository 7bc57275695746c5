/*
 * Builds, searches, merges and serialises the settings value tree. Scalars are stored as their
 * written text plus a kind, so the JSON writer can turn an Int written "0x10" into the number 16
 * while a text field still receives "0x10". ParseYAML drives yaml-cpp's event parser into
 * TreeBuilder, which assembles the tree on its own stack and copies anchored nodes for aliases
 * while counting the cost of every copy. TreeBuilder throws for duplicate keys, non-scalar keys,
 * self-containing aliases and excessive copying, and ParseYAML turns any yaml-cpp exception into
 * an error with a 1-based position. JSON goes through nlohmann::json in both directions.
 */
#include "sdk/settings/value.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/format.h"

namespace kestrune::settings {

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  // The canonical text is what toJSONValue later compares against "true".
  v.text_ = b ? "true" : "false";
  return v;
}

// Stored as decimal text, so it behaves like a number read from a file.
Value Value::Integer(int64_t i) { return Number(Kind::Int, std::to_string(i)); }

Value Value::Number(Kind kind, std::string text) {
  Value v;
  v.kind_ = kind;
  v.text_ = std::move(text);
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  v.kind_ = Kind::List;
  v.list_ = std::move(items);
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.map_ = std::move(entries);
  return v;
}

// Builds a std::string because the map's lookup takes its own key type.
const Value* Value::Child(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  auto it = map_.find(std::string(key));
  return it == map_.end() ? nullptr : &it->second;
}

// An exact match wins first; otherwise the first key in map order that folds equal is returned.
// For "MQ" in a map holding "Mq" and "mq", that is "Mq", since upper-case letters sort first.
const Value* Value::ChildFold(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  if (const Value* exact = Child(key)) return exact;
  std::string want = Lower(key);
  for (const auto& [k, v] : map_) {
    if (Lower(k) == want) return &v;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view path) const {
  // A key may itself hold dots ("mq.type: kafka" written flat): try every
  // split of the path, the shortest first part first.
  size_t dot = 0;
  while (true) {
    dot = path.find('.', dot);
    // On the last round dot is npos, and substr takes the whole remaining path.
    const Value* child = ChildFold(path.substr(0, dot));
    if (child) {
      if (dot == std::string_view::npos) return child;
      // A first part that matches but leads nowhere is not final: the loop goes on with a longer
      // first part, so "mq.kafka.groupid" finds the flat key "mq.kafka" after "mq" failed.
      if (const Value* found = child->Find(path.substr(dot + 1))) return found;
    }
    if (dot == std::string_view::npos) return nullptr;
    dot++;
  }
}

// The names match the kinds in the decoding errors the tests expect ("slice" for a list, "float64"
// for a float).
const char* Value::KindName() const {
  switch (kind_) {
    case Kind::Null:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
      return "slice";
    case Kind::Map:
      return "map";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

bool operator==(const Value& a, const Value& b) {
  // Numbers compare by kind and text, so Int "16" and Int "0x10" differ.
  return a.kind_ == b.kind_ && a.text_ == b.text_ && a.list_ == b.list_ && a.map_ == b.map_;
}

// Only A–Z change; every other byte, UTF-8 included, passes unchanged.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

Value LowerKeys(const Value& v) {
  if (v.IsMap()) {
    Value::Map m;
    // Keys that lower to the same text collide, and the later one in map order wins: of "Mq" and
    // "mq", the value of "mq" stays.
    for (const auto& [k, e] : v.Entries()) m[Lower(k)] = LowerKeys(e);
    return Value::MakeMap(std::move(m));
  }
  if (v.IsList()) {
    Value::List l;
    for (const auto& e : v.Items()) l.push_back(LowerKeys(e));
    return Value::MakeList(std::move(l));
  }
  return v;
}

// Only two maps merge; a list or scalar in src replaces dst whole, and a map in src replaces a
// scalar in dst. Keys are compared exactly, so "App" and "app" stay separate entries.
void MergeInto(Value& dst, const Value& src) {
  if (dst.IsMap() && src.IsMap()) {
    for (const auto& [k, e] : src.Entries()) {
      auto it = dst.Entries().find(k);
      if (it == dst.Entries().end()) {
        dst.Entries().emplace(k, e);
      } else {
        MergeInto(it->second, e);
      }
    }
    return;
  }
  dst = src;
}

namespace {

// YAML 1.2 core schema resolution of a plain (unquoted) scalar.
Value resolvePlain(const std::string& s) {
  // The tests run in order: null before bool, bool before int, int before float. So "5" is Int,
  // "2.10" Float, ".inf" Float and "yes" plain text.
  static const std::regex nullRe("~|null|Null|NULL");
  static const std::regex boolRe("true|True|TRUE|false|False|FALSE");
  static const std::regex intRe("[-+]?([0-9]+|0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+)");
  static const std::regex floatRe(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|"
      "NAN)");
  // An empty plain scalar is null.
  if (s.empty() || std::regex_match(s, nullRe)) return Value();
  // Every accepted spelling of true begins with t or T.
  if (std::regex_match(s, boolRe)) return Value::Boolean(s[0] == 't' || s[0] == 'T');
  if (std::regex_match(s, intRe)) return Value::Number(Value::Kind::Int, s);
  if (std::regex_match(s, floatRe)) return Value::Number(Value::Kind::Float, s);
  return Value::Text(s);
}

// A scalar as the core schema reads it: plain ones by their text, quoted
// ones ("!") and explicit string tags as text.
Value scalarValue(const std::string& tag, const std::string& s) {
  // Plain scalars resolve by their text; every tag not listed here, custom ones included, leaves
  // the text as a string.
  if (tag == "?") return resolvePlain(s);
  if (tag == "tag:yaml.org,2002:int") return Value::Number(Value::Kind::Int, s);
  if (tag == "tag:yaml.org,2002:float") return Value::Number(Value::Kind::Float, s);
  // The bool tag still goes through plain resolution, so "!!bool yes" ends up as text.
  if (tag == "tag:yaml.org,2002:bool") return resolvePlain(s);
  if (tag == "tag:yaml.org,2002:null") return Value();
  return Value::Text(s);
}

// Builds the value tree from the parser's events, in one pass and without
// recursion. An alias is a copy of its anchor's value, so aliases that name
// aliases multiply: what anchors and aliases copy is counted (a node counts
// kNodeCost, a text its bytes) and a document that copies more than
// kMaxAliasCost is refused before it grows. A mapping that names one key
// twice is refused, as is an alias of a node that is not complete yet (it
// would contain itself).
class TreeBuilder : public YAML::EventHandler {
 public:
  // Every node costs this much besides its text, so many small copies add up as well as large
  // texts.
  static constexpr uint64_t kNodeCost = 64;
  // Traced for the nine-level test document: a0 costs 64 + 10 × 65 = 714, and each level's aliases
  // charge ten times the level below. After a4 the running total is about 16.02 million, so the
  // first alias of a4 inside a5 crosses 16,777,216 and parsing stops.
  static constexpr uint64_t kMaxAliasCost = uint64_t{16} << 20;

  // Leaves root_ empty, so it is called once, after the parser has finished.
  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  // No text is passed, so a null node cannot become a map key.
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(mark, Value(), kNodeCost, anchor, nullptr);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The raw text travels along so the scalar can serve as a map key, and its bytes count toward
    // the copy cost.
    add(mark, scalarValue(tag, value), kNodeCost + value.size(), anchor, &value);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // A slot exists but stays incomplete while its node is still open, which is the case for "&a
    // [1, *a]".
    if (anchor >= anchors_.size() || !anchors_[anchor].complete) {
      throw YAML::ParserException(mark, "an alias may not name a node that contains it");
    }
    const Anchored& a = anchors_[anchor];
    charge(mark, a.cost);
    // Only a scalar or null copy may serve as a key, using the anchored text; an aliased list or
    // map in key position fails in place.
    const std::string* keyText = a.value.IsScalar() || a.value.IsNull() ? &a.text : nullptr;
    // Anchor 0 keeps the copy from re-anchoring. Passing the full cost makes any enclosing anchor
    // count the copy again, which is how aliasing costs multiply and get caught.
    add(mark, a.value, a.cost, 0, keyText);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Value::MakeList(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Value::MakeMap(), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // One open sequence or mapping; cost starts at one node and grows with each child placed.
  struct Frame {
    Value value;
    YAML::anchor_t anchor = 0;
    uint64_t cost = kNodeCost;
    // Mappings: the key waiting for its value, and the line where each key
    // was first written.
    bool haveKey = false;
    std::string key;
    std::map<std::string, int> keyLines;
  };
  struct Anchored {
    // False from open until close, so an alias inside its own anchor is caught.
    bool complete = false;
    Value value;
    std::string text;  // a scalar's text, for its use as a key
    uint64_t cost = 0;
  };

  // The total runs over the whole document and never goes down.
  void charge(const YAML::Mark& mark, uint64_t cost) {
    copied_ += cost;
    if (copied_ > kMaxAliasCost) {
      throw YAML::ParserException(mark, "document contains excessive aliasing");
    }
  }

  void remember(const YAML::Mark& mark, YAML::anchor_t anchor, const Value& v,
                const std::string* text, uint64_t cost) {
    // Anchor 0 means the node has none.
    if (anchor == 0) return;
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    // The anchor keeps a copy of its node for the aliases to come.
    charge(mark, cost);
    Anchored& a = anchors_[anchor];
    a.complete = true;
    a.value = v;
    a.text = text ? *text : std::string();
    a.cost = cost;
  }

  void open(const YAML::Mark& mark, Value v, YAML::anchor_t anchor) {
    // A sequence or mapping opened where its parent mapping expects a key is refused, as in "?
    // [a]".
    if (!stack_.empty() && stack_.back().value.IsMap() && !stack_.back().haveKey) {
      throw YAML::ParserException(mark, "a map key must be a scalar");
    }
    // Reserves the slot now, not yet complete, for the self-alias check.
    if (anchor != 0 && anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    stack_.push_back(Frame{std::move(v), anchor, kNodeCost, false, {}, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The end events carry no position, so errors raised while closing report none.
    YAML::Mark none = YAML::Mark::null_mark();
    remember(none, f.anchor, f.value, nullptr, f.cost);
    place(none, std::move(f.value), f.cost, nullptr);
  }

  void add(const YAML::Mark& mark, Value v, uint64_t cost, YAML::anchor_t anchor,
           const std::string* text) {
    remember(mark, anchor, v, text, cost);
    place(mark, std::move(v), cost, text);
  }

  // Puts a finished node into its parent: a sequence item, a mapping's key
  // or the value of the key before it, or the document's root.
  void place(const YAML::Mark& mark, Value v, uint64_t cost, const std::string* text) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    // Child costs roll up into the parent, so an anchored collection's cost covers everything
    // inside it, aliases included.
    parent.cost += cost;
    if (parent.value.IsList()) {
      parent.value.Items().push_back(std::move(v));
      return;
    }
    if (!parent.haveKey) {
      // A key needs its text; an alias of a null, whose stored text is empty, is refused as well.
      if (!text || (v.IsNull() && text->empty())) {
        throw YAML::ParserException(mark, "a map key must be a scalar");
      }
      // mark.line is 0-based; keyLines keeps the line of the first occurrence for the message.
      auto [it, fresh] = parent.keyLines.emplace(*text, mark.line + 1);
      if (!fresh) {
        throw YAML::ParserException(YAML::Mark::null_mark(),
                                    Sprintf("line %d: mapping key %q already defined at line %d",
                                            mark.line + 1, *text, it->second));
      }
      parent.key = *text;
      parent.haveKey = true;
      return;
    }
    // The key was already checked for duplicates, so this never overwrites an entry.
    parent.value.Entries()[parent.key] = std::move(v);
    parent.haveKey = false;
  }

  std::vector<Frame> stack_;
  // Indexed by yaml-cpp's anchor number.
  std::vector<Anchored> anchors_;
  uint64_t copied_ = 0;
  Value root_;
};

// discarded and binary values have no place in the tree and become null.
Value fromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value::Boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // The text is the library's dump of the number, not the characters of the source.
      return Value::Number(Value::Kind::Int, j.dump());
    case nlohmann::json::value_t::number_float:
      return Value::Number(Value::Kind::Float, j.dump());
    case nlohmann::json::value_t::string:
      return Value::Text(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List items;
      for (const auto& e : j) items.push_back(fromJSON(e));
      return Value::MakeList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = fromJSON(it.value());
      return Value::MakeMap(std::move(m));
    }
    case nlohmann::json::value_t::binary:
      return Value();
  }
  return Value();
}

// Int text may carry a sign and a 0x, 0o or 0b prefix as the core schema allows. It is parsed by
// hand into an integer, and anything that fails falls through to strtod.
nlohmann::json numberToJSON(const Value& v) {
  const std::string& t = v.Text();
  if (v.kind() == Value::Kind::Int) {
    std::string digits = t;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.erase(0, 1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) base = 8;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) base = 2;
    if (base != 10) digits.erase(0, 2);
    errno = 0;
    char* end = nullptr;
    // For "-0b11": the sign and prefix are stripped, strtoull("11", base 2) gives 3, and the
    // result is -3.
    unsigned long long u = std::strtoull(digits.c_str(), &end, base);
    // Rejects overflow (errno ERANGE), trailing characters and an empty digit string such as a
    // lone "+".
    if (errno == 0 && end && *end == '\0' && !digits.empty()) {
      if (!neg) return nlohmann::json(static_cast<uint64_t>(u));
      // The magnitude of INT64_MIN is one more than INT64_MAX, so "-9223372036854775808" still
      // becomes an integer; 0 - u wraps in unsigned arithmetic before the cast.
      if (u <= static_cast<unsigned long long>(INT64_MAX) + 1ULL) {
        return nlohmann::json(static_cast<int64_t>(0 - u));
      }
    }
  }
  // An Int too large for 64 bits ends up here and becomes a double.
  double d = std::strtod(t.c_str(), nullptr);
  // Infinity and NaN are caught by their spelling as well as by value.
  if (t.find("inf") != std::string::npos || t.find("Inf") != std::string::npos ||
      t.find("INF") != std::string::npos || t.find("nan") != std::string::npos ||
      t.find("NaN") != std::string::npos || t.find("NAN") != std::string::npos ||
      !std::isfinite(d)) {
    return nullptr;  // JSON has no infinities
  }
  return nlohmann::json(d);
}

// Maps become JSON objects, which nlohmann keeps sorted by key.
nlohmann::json toJSONValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      // A Bool is read back from its canonical text.
      return v.Text() == "true";
    case Value::Kind::Int:
    case Value::Kind::Float:
      return numberToJSON(v);
    case Value::Kind::String:
      return v.Text();
    case Value::Kind::List: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.Items()) a.push_back(toJSONValue(e));
      return a;
    }
    case Value::Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.Entries()) o[k] = toJSONValue(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Error ParseYAML(std::string_view text, Value& out) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    // Only the first document is read; with no document at all the root stays null.
    parser.HandleNextDocument(builder);
    out = builder.Take();
    return {};
  } catch (const YAML::Exception& e) {
    // e.msg is the bare message. The position is added, 1-based, only when the exception carries a
    // mark, so duplicate-key and close-time errors have none.
    std::string msg = "yaml: " + e.msg;
    if (!e.mark.is_null())
      msg += Sprintf(" at line %d, column %d", e.mark.line + 1, e.mark.column + 1);
    return PlainError(std::move(msg));
  }
}

Error ParseJSON(std::string_view text, Value& out) {
  try {
    // parse throws on malformed text, and the error text is the library's what().
    out = fromJSON(nlohmann::json::parse(text));
    return {};
  } catch (const nlohmann::json::exception& e) {
    return PlainError(e.what());
  }
}

std::string ToJSON(const Value& v) {
  // Compact output with no indent; invalid UTF-8 in a text is replaced rather than thrown on.
  return toJSONValue(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrune::settings
