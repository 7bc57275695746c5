// Bridges between Context/Error and gRPC's C++ API.
//
//   grpc::ClientContext cc;
//   auto call = PrepareClientContext(ctx, cc);     // deadline, metadata, cancel
//   if (!call.ok()) return call.error;
//   grpc::Status st = stub->HealthCheck(&cc, req, &res);
//   if (!st.ok()) return StatusError(st);
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kestrune {

// An error carrying a gRPC status; its text is Go's
// "rpc error: code = Unavailable desc = ...".
class GrpcStatusError : public ErrorNode {
 public:
  GrpcStatusError(grpc::StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// Go's name of a status code ("DeadlineExceeded", "Unavailable", ...).
std::string GrpcCodeName(grpc::StatusCode code);

Error StatusError(const grpc::Status& st);
// The status of a call prepared from ctx, as Go's gRPC reports it: a call
// that ended because ctx did (its deadline, or a cancel) reads as the
// context's end, whichever of gRPC's deadline and ctx's cancelling came
// first: DeadlineExceeded "context deadline exceeded" or Canceled "context
// canceled".
Error CallStatusError(const grpc::Status& st, const Context& ctx);
// The status code carried by an error chain, OK when none.
grpc::StatusCode StatusCodeOf(const Error& err);

// Whether gRPC accepts the outgoing metadata key (lower case letters,
// digits, "-", "_", "."; not empty) and the value under it (printable ASCII,
// anything for a "-bin" key). gRPC aborts the process on anything else.
bool ValidMetadataKey(const std::string& key);
bool ValidMetadataValue(const std::string& key, const std::string& value);

// The result of PrepareClientContext: keeps the cancellation hook alive for
// the duration of the call.
struct PreparedCall {
  Error error;
  Context::Registration cancelHook;
  bool ok() const { return !error; }
};

// Copies the context's deadline and outgoing metadata onto cc and arranges
// for cc.TryCancel() when the context is cancelled. A metadata key or value
// gRPC would reject (it aborts the process on them) becomes an ordinary error.
PreparedCall PrepareClientContext(const Context& ctx, grpc::ClientContext& cc);

}  // namespace kestrune
