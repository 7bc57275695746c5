// How every method of the platform client's facade makes its call: the
// payload and result-target views that the methods take, their result forms,
// the project metadata, and one template per family of alike methods (query,
// count query, get, delete, update, replace, create, create-many,
// delete-many, delete-all) that runs the family's steps in the family's
// order. A facade method is then one line naming what differs:
//
//   using Relay = datarelay::DataRelayService::StubInterface;
//   Error Client::UpdateDataRelayService(const Context& ctx, const std::string& projectId,
//                                        const std::string& id, Payload updateData,
//                                        Target result) {
//     return facade::Update(ctx, projectId, id, updateData, result, "序列化更新数据错误",
//                           [this] { return DataRelayClient->GetDataRelayServiceClient(); },
//                           &Relay::Update);
//   }
//
// The accessor is any callable returning a pair-like {stub, Error} (a
// std::pair or a two-member struct, stub first): a pointer or smart pointer
// to the generated stub interface. The RPC is a pointer to the stub
// interface's unary method, e.g. &core::UserService::StubInterface::Query.
//
// Adding methods to Client (apiclient/client.h): a facade file's methods
// are declared in its fragment apiclient/facade/<name>.inc, which the Client
// class body includes in its public section, and defined in
// apiclient/<name>.cpp (#include "apiclient/client.h"), which the
// kestrune_apiclient library picks up by itself (facade/sources.cmake), as it
// does apiclient/<name>_*.cpp helpers and the tests apiclient/<name>_test.cpp,
// which all go into the one binary apiclient_facade_methods_test.
//
// Special calls build on the same pieces: GetStub (the service client step),
// ProjectMetadata/ProjectContext/TokenContext, Invoke (one unary call with
// the context's deadline, metadata and cancellation) and ReadReply /
// ReadReplyNoTimeout.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apiclient/api/messages.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/conn/grpc_conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "json/json.h"

namespace kestrune::apiclient {

// The payload of a facade call: a view of any value the JSON encoder
// accepts, or absent. It refers to the caller's value without copying, so it
// lives only as a call argument (like std::string_view).
//
//   c.CreateUser(ctx, "", user, &created);          // a record, map, json::Value...
//   c.CreateUser(ctx, "", nullptr, nullptr);        // absent: "插入数据为空"
//   const User* none = nullptr;
//   c.CreateUser(ctx, "", none, nullptr);           // present null reference: sends null
//
// The nullptr literal is the absent payload (Go's nil interface); a typed
// pointer is a present value, encoded as null when it is null, as the
// pointed-to value otherwise. An empty std::shared_ptr/std::optional or a
// null json::Value is a present null too.
class Payload {
 public:
  Payload() = default;
  Payload(std::nullptr_t) {}  // NOLINT: absent, as Go's nil
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Payload> &&
           !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>)
      Payload(const T& v)  // NOLINT: any encodable value converts implicitly
      : value_(&v), encode_(&encodeValue<T>) {}

  bool Absent() const { return encode_ == nullptr; }
  // The JSON text of the value; an absent payload encodes as null.
  json::MarshalResult Encode() const {
    if (encode_ == nullptr) return {"null", Error()};
    return encode_(value_);
  }

 private:
  template <class T>
  static json::MarshalResult encodeValue(const void* p) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return {"null", Error()};
      // A C string is text, not a pointer to one character.
      if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>)
        return json::Marshal(std::string(v));
      else
        return json::Marshal(*v);
    } else {
      return json::Marshal(v);
    }
  }

  const void* value_ = nullptr;
  json::MarshalResult (*encode_)(const void*) = nullptr;
};

// The result target of a facade call: a reference to a caller's value (a
// record, map, list, json::Value...) into which the reply's result is
// decoded, or none (nullptr), in which case nothing is decoded.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}  // NOLINT
  template <class T>
  requires(!std::is_const_v<T>)
      Target(T* dest)  // NOLINT: any decodable value's address converts implicitly
      : dest_(dest),
        decode_(dest ? &decodeInto<T> : nullptr),
        decodeFirst_(dest ? &decodeFirstInto<T> : nullptr) {}

  explicit operator bool() const { return decode_ != nullptr; }
  // Decodes data into the target (the decoder's own error on failure).
  Error Decode(std::string_view data) const { return decode_(dest_, data); }
  // Decodes only the first JSON value of data into the target, as a
  // streaming decoder keeping numbers exact does (json::Decoder with
  // UseNumber: a number landing in a json::Value stays its decimal text);
  // what follows that value is not read. "EOF" for empty data.
  Error DecodeFirstExact(std::string_view data) const { return decodeFirst_(dest_, data); }

 private:
  template <class T>
  static Error decodeInto(void* p, std::string_view data) {
    return json::Unmarshal(data, *static_cast<T*>(p));
  }
  template <class T>
  static Error decodeFirstInto(void* p, std::string_view data) {
    std::istringstream in{std::string(data)};
    json::Decoder dec(in);
    dec.UseNumber();
    return dec.Decode(*static_cast<T*>(p));
  }

  void* dest_ = nullptr;
  Error (*decode_)(void*, std::string_view) = nullptr;
  Error (*decodeFirst_)(void*, std::string_view) = nullptr;
};

// Result forms besides a lone Error.
// The reply's result bytes as received (empty when it carried none or on
// error) and the error.
struct [[nodiscard]] BytesResult {
  std::string result;
  Error err;
};
// The reply's count (0 whenever err is set) and the error. "Native" counts
// are returned the same way: the platform's native integer is 64 bits wide.
struct [[nodiscard]] CountResult {
  int64_t count = 0;
  Error err;
};
// A text and the error.
struct [[nodiscard]] TextResult {
  std::string text;
  Error err;
};

}  // namespace kestrune::apiclient

namespace kestrune::apiclient::facade {

// Family variations some methods' tables ask for.
enum class Reading {
  // parseRes: an expired call gives "执行超时", any other call error
  // "请求错误: <cause>".
  Standard,
  // Every call error is wrapped with "请求错误", an expired one included.
  NoTimeoutMapping,
};
struct Options {
  Reading reading = Reading::Standard;
  // The key check's "id为空" as a plain error without recorded stack.
  bool plainKeyError = false;
  // No key check: an empty id is sent as it is.
  bool noKeyCheck = false;
  // No project metadata step: the call goes out with ctx unchanged, so the
  // caller's outgoing metadata travels as it is and no "x-request-project"
  // entry is added (the project-management calls).
  bool noProject = false;
};
// As the encoding message: return the encoder's error unchanged.
inline constexpr std::string_view kEncoderErrorUnchanged{};

// "x-request-project" -> projectId, or "default" when projectId is empty.
std::map<std::string, std::string> ProjectMetadata(const std::string& projectId);
// ctx with the project metadata as its only outgoing metadata (deadline,
// cancellation and values kept).
Context ProjectContext(const Context& ctx, const std::string& projectId);
// The same plus "authorization" -> token as given, for token-carrying calls.
Context TokenContext(const Context& ctx, const std::string& projectId, const std::string& token);

// The reply reading of a call: parseRes with the target (none: nothing is
// decoded). callErr is the call's error as Invoke gives it.
BytesResult ReadReply(const Error& callErr, const api::Response& res, Target result);
// The reply reading without the time-out mapping: a call error is wrapped
// with "请求错误" whatever the cause; a missing reply or a false status
// gives ParseResponse's error; then the result is decoded into the target
// (when given and the reply carries one) as ReadReply does.
BytesResult ReadReplyNoTimeout(const Error& callErr, const api::Response& res, Target result);
// Only the failure part of ReadReplyNoTimeout, for methods that go on
// reading the reply themselves.
Error ReplyErrorNoTimeout(const Error& callErr, const api::Response* res);

namespace detail {
// The error of a call that could not be started or ended with st, taking
// the context's own ending into account (so a cancelled context reads as
// Go's "rpc error: code = Canceled desc = context canceled").
Error callError(const Context& ctx, const Error& prepareErr, const grpc::Status* st);
Error encodeError(const Error& err, std::string_view message);
Error keyError(const Options& opt);
Error emptyStub();

// The JSON of a payload, or the encoding message wrapped around the
// encoder's error.
inline json::MarshalResult encode(const Payload& p, std::string_view message) {
  json::MarshalResult r = p.Encode();
  if (r.err) return {std::string(), encodeError(r.err, message)};
  return r;
}

inline BytesResult read(const Error& callErr, const api::Response& res, Target result,
                        const Options& opt) {
  return opt.reading == Reading::Standard ? ReadReply(callErr, res, result)
                                          : ReadReplyNoTimeout(callErr, res, result);
}
}  // namespace detail

// One unary call of rpc on stub with a fresh grpc::ClientContext prepared
// from callCtx by the client tracing stage (deadline, outgoing metadata,
// cancellation, trace context), no call options.
// Returns the call's error (none on success); *res holds the reply.
//
//   auto [stub, err] = facade::GetStub(accessor);
//   if (err) return err;
//   Error callErr = facade::Invoke(facade::TokenContext(ctx, projectId, token), *stub,
//                                  &core::RoleService::StubInterface::AdminRoleCheck, req, &res);
//   return facade::ReadReply(callErr, res, result).err;
template <class S, class Req, class Res>
Error Invoke(const Context& callCtx, std::type_identity_t<S>& stub,
             grpc::Status (S::*rpc)(grpc::ClientContext*, const Req&, Res*), const Req& req,
             Res* res) {
  grpc::ClientContext cc;
  PreparedCall prepared = conn::PrepareCall(callCtx, cc);
  if (!prepared.ok()) return detail::callError(callCtx, prepared.error, nullptr);
  grpc::Status st = (stub.*rpc)(&cc, req, res);
  if (st.ok()) return Error();
  return detail::callError(callCtx, Error(), &st);
}

// The service client step: asks the accessor for {stub, error}; a stub that
// is null without an error reads as "客户端是空". The stub is copied out
// (a pointer or a shared pointer).
template <class Accessor>
auto GetStub(Accessor&& access) {
  auto [stub, err] = std::forward<Accessor>(access)();
  if (!err && !stub) err = detail::emptyStub();
  return std::pair<decltype(stub), Error>(stub, err);
}

namespace detail {
template <class S, class StubPtr, class Req>
Error call(const Context& ctx, const std::string& projectId, const StubPtr& stub,
           grpc::Status (S::*rpc)(grpc::ClientContext*, const Req&, api::Response*), const Req& req,
           api::Response* res, const Options& opt) {
  return Invoke(opt.noProject ? ctx : ProjectContext(ctx, projectId), static_cast<S&>(*stub), rpc,
                req, res);
}
}  // namespace detail

// Query call: encoding, service client, project metadata, call, reply
// reading. An absent query is sent as null.
template <class Accessor, class S>
Error Query(const Context& ctx, const std::string& projectId, Payload query, Target result,
            std::string_view encodeMsg, Accessor&& access,
            grpc::Status (S::*rpc)(grpc::ClientContext*, const api::QueryRequest&, api::Response*),
            Options opt = {}) {
  json::MarshalResult data = detail::encode(query, encodeMsg);
  if (data.err) return data.err;
  auto [stub, accessErr] = GetStub(access);
  if (accessErr) return accessErr;
  api::QueryRequest req;
  req.set_query(std::move(data.data));
  api::Response res;
  Error err = detail::call(ctx, projectId, stub, rpc, req, &res, opt);
  return detail::read(err, res, result, opt).err;
}

// Count query call: the query call returning the reply's count.
template <class Accessor, class S>
CountResult CountQuery(const Context& ctx, const std::string& projectId, Payload query,
                       Target result, std::string_view encodeMsg, Accessor&& access,
                       grpc::Status (S::*rpc)(grpc::ClientContext*, const api::QueryRequest&,
                                              api::Response*),
                       Options opt = {}) {
  json::MarshalResult data = detail::encode(query, encodeMsg);
  if (data.err) return {0, data.err};
  auto [stub, accessErr] = GetStub(access);
  if (accessErr) return {0, accessErr};
  api::QueryRequest req;
  req.set_query(std::move(data.data));
  api::Response res;
  Error err = detail::call(ctx, projectId, stub, rpc, req, &res, opt);
  if (Error e = detail::read(err, res, result, opt).err) return {0, e};
  return {res.count(), Error()};
}

// Get call: key check ("id为空"), service client, project metadata, call,
// reply reading; the reply's result bytes, also without a target.
template <class Accessor, class S>
BytesResult Get(const Context& ctx, const std::string& projectId, const std::string& id,
                Target result, Accessor&& access,
                grpc::Status (S::*rpc)(grpc::ClientContext*, const api::GetOrDeleteRequest&,
                                       api::Response*),
                Options opt = {}) {
  if (!opt.noKeyCheck && id.empty()) return {std::string(), detail::keyError(opt)};
  auto [stub, accessErr] = GetStub(access);
  if (accessErr) return {std::string(), accessErr};
  api::GetOrDeleteRequest req;
  req.set_id(id);
  api::Response res;
  Error err = detail::call(ctx, projectId, stub, rpc, req, &res, opt);
  return detail::read(err, res, result, opt);
}

// Delete call: the get call's steps, returning only the error. Methods
// without a result parameter pass nullptr.
template <class Accessor, class S>
Error Delete(const Context& ctx, const std::string& projectId, const std::string& id, Target result,
             Accessor&& access,
             grpc::Status (S::*rpc)(grpc::ClientContext*, const api::GetOrDeleteRequest&,
                                    api::Response*),
             Options opt = {}) {
  return Get(ctx, projectId, id, result, std::forward<Accessor>(access), rpc, opt).err;
}

// Update call: key check ("id为空"), payload check ("更新数据为空"), service
// client, encoding, project metadata, call, reply reading.
template <class Accessor, class S>
Error Update(const Context& ctx, const std::string& projectId, const std::string& id,
             Payload updateData, Target result, std::string_view encodeMsg, Accessor&& access,
             grpc::Status (S::*rpc)(grpc::ClientContext*, const api::UpdateRequest&,
                                    api::Response*),
             Options opt = {}) {
  if (!opt.noKeyCheck && id.empty()) return detail::keyError(opt);
  if (updateData.Absent()) return errors::New("更新数据为空");
  auto [stub, accessErr] = GetStub(access);
  if (accessErr) return accessErr;
  json::MarshalResult data = detail::encode(updateData, encodeMsg);
  if (data.err) return data.err;
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(std::move(data.data));
  api::Response res;
  Error err = detail::call(ctx, projectId, stub, rpc, req, &res, opt);
  return detail::read(err, res, result, opt).err;
}

// Replace call: the update call's steps (its RPC is Replace).
template <class Accessor, class S>
Error Replace(const Context& ctx, const std::string& projectId, const std::string& id,
              Payload updateData, Target result, std::string_view encodeMsg, Accessor&& access,
              grpc::Status (S::*rpc)(grpc::ClientContext*, const api::UpdateRequest&,
                                     api::Response*),
              Options opt = {}) {
  return Update(ctx, projectId, id, updateData, result, encodeMsg, std::forward<Accessor>(access),
                rpc, opt);
}

// Create call: payload check ("插入数据为空"), service client, encoding,
// project metadata, call, reply reading.
template <class Accessor, class S>
Error Create(const Context& ctx, const std::string& projectId, Payload createData, Target result,
             std::string_view encodeMsg, Accessor&& access,
             grpc::Status (S::*rpc)(grpc::ClientContext*, const api::CreateRequest&,
                                    api::Response*),
             Options opt = {}) {
  if (createData.Absent()) return errors::New("插入数据为空");
  auto [stub, accessErr] = GetStub(access);
  if (accessErr) return accessErr;
  json::MarshalResult data = detail::encode(createData, encodeMsg);
  if (data.err) return data.err;
  api::CreateRequest req;
  req.set_data(std::move(data.data));
  api::Response res;
  Error err = detail::call(ctx, projectId, stub, rpc, req, &res, opt);
  return detail::read(err, res, result, opt).err;
}

// Create-many call: the create call's steps (its RPC is CreateMany).
template <class Accessor, class S>
Error CreateMany(const Context& ctx, const std::string& projectId, Payload createData,
                 Target result, std::string_view encodeMsg, Accessor&& access,
                 grpc::Status (S::*rpc)(grpc::ClientContext*, const api::CreateRequest&,
                                        api::Response*),
                 Options opt = {}) {
  return Create(ctx, projectId, createData, result, encodeMsg, std::forward<Accessor>(access), rpc,
                opt);
}

// Delete-many call: encoding of the filter, service client, project
// metadata, call, reply reading; the reply's count. The core service's form
// passes its result target and returns only .err; the others pass nullptr.
template <class Accessor, class S>
CountResult DeleteMany(const Context& ctx, const std::string& projectId, Payload filter,
                       Target result, std::string_view encodeMsg, Accessor&& access,
                       grpc::Status (S::*rpc)(grpc::ClientContext*, const api::QueryRequest&,
                                              api::Response*),
                       Options opt = {}) {
  return CountQuery(ctx, projectId, filter, result, encodeMsg, std::forward<Accessor>(access), rpc,
                    opt);
}

// Delete-all call: service client; the call metadata is entry (the
// delete-all header -> password taken from the caller's context) with the
// project entry added (replacing a header of that name); an empty
// QueryRequest; the reply reading without the time-out mapping; the
// reply's count.
template <class Accessor, class S>
CountResult DeleteAll(const Context& ctx, const std::string& projectId,
                      std::map<std::string, std::string> entry, Accessor&& access,
                      grpc::Status (S::*rpc)(grpc::ClientContext*, const api::QueryRequest&,
                                             api::Response*)) {
  auto [stub, accessErr] = GetStub(access);
  if (accessErr) return {0, accessErr};
  for (auto& [k, v] : ProjectMetadata(projectId)) entry[k] = v;
  api::QueryRequest req;
  api::Response res;
  Error err =
      Invoke(apicontext::GetGrpcContext(ctx, entry), static_cast<S&>(*stub), rpc, req, &res);
  if (Error e = ReplyErrorNoTimeout(err, &res)) return {0, e};
  return {res.count(), Error()};
}

}  // namespace kestrune::apiclient::facade
