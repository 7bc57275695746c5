#include "sdk/data_relay/proxy_headers.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "json/internal/node.h"

namespace kestrune::data_relay {

namespace {

using json::detail::Node;
using OrderedJson = nlohmann::ordered_json;

// A value as the JSON library prints it, compact and with invalid UTF-8
// replaced.
std::string printed(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A scalar of the parsed tree as the JSON library prints it (a number is
// printed as the library reads its literal: 1.0, 1e+300, -0.0).
std::string printedScalar(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::False:
      return "false";
    case Node::Kind::True:
      return "true";
    case Node::Kind::Number:
      return printed(OrderedJson::parse(n.text));
    default:
      return printed(OrderedJson(n.text));
  }
}

// The tree printed without recursion, however deep it nests. An object
// prints a repeated key at its first place with its last value, as the
// library's own ordered objects do.
std::string print(const Node& root) {
  std::string out;
  struct Frame {
    const Node* node;
    std::vector<size_t> order;  // object: the key and value index of each member printed
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto begin = [&](const Node& n) {
    if (n.kind != Node::Kind::Array && n.kind != Node::Kind::Object) {
      out += printedScalar(n);
      return;
    }
    Frame f{&n, {}, 0};
    if (n.kind == Node::Kind::Object) {
      std::unordered_map<std::string_view, size_t> last;
      for (size_t i = 0; i < n.keys.size(); ++i) last[n.keys[i]] = i;
      std::unordered_set<std::string_view> placed;
      for (size_t i = 0; i < n.keys.size(); ++i) {
        if (placed.insert(n.keys[i]).second) f.order.push_back(last[n.keys[i]]);
      }
    }
    out += n.kind == Node::Kind::Array ? '[' : '{';
    stack.push_back(std::move(f));
  };
  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& x = *f.node;
    const bool object = x.kind == Node::Kind::Object;
    const size_t count = object ? f.order.size() : x.children.size();
    if (f.next == count) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    size_t i = f.next++;
    if (object) {
      i = f.order[i];
      out += printed(OrderedJson(x.keys[i]));
      out += ':';
    }
    begin(x.children[i]);  // may grow the stack: f is not used after
  }
  return out;
}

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

Node maskText() {
  Node n;
  n.kind = Node::Kind::String;
  n.text = "******";
  return n;
}

}  // namespace

std::string MaskedHeaders(const std::string& headersJson) {
  if (headersJson.empty()) return {};
  // Not the expected object: its contents are not shown, as they could hold
  // credentials we cannot pick out.
  auto notHeaders = [&] { return Sprintf("(%d bytes, not a header object)", headersJson.size()); };
  Node doc;
  // Read as the relay reads the headers themselves, but at any depth: the
  // record shows whatever the request carried.
  if (json::detail::parseAll(headersJson, doc, std::numeric_limits<size_t>::max()) ||
      doc.kind != Node::Kind::Object) {
    return notHeaders();
  }
  for (size_t i = 0; i < doc.keys.size(); ++i) {
    if (!credentialHeader(doc.keys[i])) continue;
    Node& value = doc.children[i];
    if (value.kind == Node::Kind::Array) {
      for (Node& v : value.children) v = maskText();
    } else {
      value = maskText();
    }
  }
  try {
    return print(doc);
  } catch (const nlohmann::json::exception&) {
    return notHeaders();  // a number the JSON library cannot hold (1e400)
  }
}

}  // namespace kestrune::data_relay
