// The common request and reply messages of the platform's services, and what
// every generated schema package adds to protoc's C++ code: absent-safe
// access, enumeration name maps and the text form of enumeration values.
//
// The generated messages live in the schema's namespace (::api); they are
// named here again so that code inside namespace kestrune can write
// api::Response (inside kestrune, "api::" finds kestrune::api first).
//
//   const api::Response* res = ...;               // may be null
//   if (!api::GetStatus(res)) ...
//   std::string t = api::EnumText(desc, 7);        // "7" when 7 has no name
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <map>
#include <string>

#include "api/api.pb.h"

namespace kestrune::api {

using ::api::CreateRequest;
using ::api::EmptyRequest;
using ::api::GetOrDeleteRequest;
using ::api::GetRequestName;
using ::api::QueryRequest;
using ::api::Response;
using ::api::TokenRequest;
using ::api::TokenResponse;
using ::api::UpdateFilter;
using ::api::UpdateRequest;

// The message, or (for an absent one) its type's default instance, whose
// fields all read as their zero values. Any generated message works:
//   OrDefault(res).result()
template <class M>
const M& OrDefault(const M* m) {
  return m ? *m : M::default_instance();
}

// Getters of the reply envelope that accept an absent reply.
inline bool GetStatus(const Response* r) { return OrDefault(r).status(); }
inline int32_t GetCode(const Response* r) { return OrDefault(r).code(); }
inline const std::string& GetInfo(const Response* r) { return OrDefault(r).info(); }
inline const std::string& GetDetail(const Response* r) { return OrDefault(r).detail(); }
inline const std::string& GetResult(const Response* r) { return OrDefault(r).result(); }
inline int64_t GetCount(const Response* r) { return OrDefault(r).count(); }

using EnumNameMap = std::map<int32_t, std::string>;
using EnumValueMap = std::map<std::string, int32_t>;

// Number -> name and name -> number of an enumeration, from its descriptor.
inline EnumNameMap EnumNames(const google::protobuf::EnumDescriptor* d) {
  EnumNameMap m;
  for (int i = 0; i < d->value_count(); ++i) m.emplace(d->value(i)->number(), d->value(i)->name());
  return m;
}
inline EnumValueMap EnumValues(const google::protobuf::EnumDescriptor* d) {
  EnumValueMap m;
  for (int i = 0; i < d->value_count(); ++i) m.emplace(d->value(i)->name(), d->value(i)->number());
  return m;
}

// The text form of an enumeration value: its name when the enumeration has
// one for the number, otherwise the number in decimal (a peer with a newer
// schema may send values this build does not know).
inline std::string EnumText(const google::protobuf::EnumDescriptor* d, int number) {
  const google::protobuf::EnumValueDescriptor* v = d->FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

}  // namespace kestrune::api
