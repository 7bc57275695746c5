#include "sdk/data_relay/proxy_headers.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace kestrune::data_relay {

namespace {

using OrderedJson = nlohmann::ordered_json;

// A value as the JSON library prints it, compact and with invalid UTF-8
// replaced.
std::string printed(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A parsed JSON document kept flat: nodes in one array, children by index,
// so that building, printing and freeing it need no recursion however deep
// it nests. An object keeps a repeated key at its first place with its last
// value (as the library's own ordered objects do), found through an index
// instead of a search of the keys before it.
class FlatJson {
 public:
  enum class Kind { Scalar, Array, Object };
  struct Node {
    Kind kind;
    std::string text;               // a scalar as printed
    std::vector<size_t> items;      // array elements or object values
    std::vector<std::string> keys;  // object keys, beside their values
  };
  static constexpr size_t none = static_cast<size_t>(-1);

  // SAX events of the library's parser.
  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return scalar(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return scalar(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) { return scalar(v); }
  bool string(std::string& v) { return scalar(v); }
  bool binary(OrderedJson::binary_t&) { return scalar(nullptr); }
  bool start_object(size_t) { return open(Kind::Object); }
  bool start_array(size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  size_t root = none;
  std::vector<Node> nodes;

  size_t AddScalar(std::string text) {
    nodes.push_back(Node{Kind::Scalar, std::move(text), {}, {}});
    return nodes.size() - 1;
  }

  std::string Print() const {
    std::string out;
    struct Frame {
      size_t node, next;
    };
    std::vector<Frame> stack;
    auto begin = [&](size_t n) {
      const Node& x = nodes[n];
      if (x.kind == Kind::Scalar) {
        out += x.text;
        return;
      }
      out += x.kind == Kind::Array ? '[' : '{';
      stack.push_back(Frame{n, 0});
    };
    begin(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Node& x = nodes[f.node];
      if (f.next == x.items.size()) {
        out += x.kind == Kind::Array ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      if (x.kind == Kind::Object) {
        out += printed(OrderedJson(x.keys[f.next]));
        out += ':';
      }
      begin(x.items[f.next++]);  // may grow the stack: f is not used after
    }
    return out;
  }

 private:
  template <class T>
  bool scalar(T&& v) {
    place(AddScalar(printed(OrderedJson(std::forward<T>(v)))));
    return true;
  }
  bool open(Kind k) {
    nodes.push_back(Node{k, {}, {}, {}});
    size_t n = nodes.size() - 1;
    place(n);
    open_.push_back(n);
    index_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    index_.pop_back();
    return true;
  }
  void place(size_t n) {
    if (open_.empty()) {
      root = n;
      return;
    }
    Node& parent = nodes[open_.back()];
    if (parent.kind == Kind::Array) {
      parent.items.push_back(n);
      return;
    }
    auto [it, added] = index_.back().try_emplace(key_, parent.items.size());
    if (!added) {
      parent.items[it->second] = n;
      return;
    }
    parent.keys.push_back(std::move(key_));
    parent.items.push_back(n);
  }

  std::vector<size_t> open_;  // containers not yet closed, innermost last
  std::vector<std::unordered_map<std::string, size_t>> index_;  // their key positions
  std::string key_;                                             // the key of the next object member
};

bool credentialHeader(std::string name) {
  static const char* const exact[] = {
      "authorization", "proxy-authorization", "cookie",
      "set-cookie",    "x-api-key",           "api-key",
      "apikey",        "x-auth-token",        "x-access-token",
      "x-csrf-token",  "x-xsrf-token",        "x-amz-security-token"};
  static const char* const parts[] = {"token",   "secret", "password", "passwd", "credential",
                                      "api-key", "apikey", "session",  "auth"};
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* e : exact) {
    if (name == e) return true;
  }
  for (const char* p : parts) {
    if (name.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string MaskedHeaders(const std::string& headersJson) {
  if (headersJson.empty()) return {};
  FlatJson doc;
  if (!OrderedJson::sax_parse(headersJson, &doc) || doc.root == FlatJson::none ||
      doc.nodes[doc.root].kind != FlatJson::Kind::Object) {
    // Not the expected object: its contents are not shown, as they could hold
    // credentials we cannot pick out.
    return Sprintf("(%d bytes, not a header object)", headersJson.size());
  }
  const size_t mask = doc.AddScalar(printed(OrderedJson("******")));
  FlatJson::Node& top = doc.nodes[doc.root];
  for (size_t i = 0; i < top.keys.size(); ++i) {
    if (!credentialHeader(top.keys[i])) continue;
    FlatJson::Node& value = doc.nodes[top.items[i]];
    if (value.kind == FlatJson::Kind::Array) {
      for (size_t& v : value.items) v = mask;
    } else {
      top.items[i] = mask;
    }
  }
  return doc.Print();
}

}  // namespace kestrune::data_relay
