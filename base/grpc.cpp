/*
 * Converts between gRPC statuses and the service's Error values, and prepares a
 * grpc::ClientContext from a Context. PrepareClientContext checks every outgoing metadata pair
 * before it touches cc, then copies the metadata and the deadline and registers a cancel hook.
 * After the call, CallStatusError maps the status back to an Error. When gRPC reports a cancel or
 * a deadline, it prefers the context's own ending. StatusCodeOf reads the code back out of an
 * error chain.
 */
#include "base/grpc.h"

#include "base/format.h"

namespace kestrune {

// CANCELLED is spelled "Canceled" here, as Go spells it; a code not listed, such as 42, prints as
// "Code(42)".
std::string GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return Sprintf("Code(%d)", static_cast<int>(code));
  }
}

std::string GrpcStatusError::Text() const {
  // For example, UNAVAILABLE with message "no route" gives "rpc error: code = Unavailable desc =
  // no route".
  return Sprintf("rpc error: code = %s desc = %s", GrpcCodeName(code_), message_);
}

Error StatusError(const grpc::Status& st) {
  // An OK status becomes the empty Error, so callers test the result like any other error.
  if (st.ok()) return Error();
  return Error(std::make_shared<GrpcStatusError>(st.error_code(), st.error_message()));
}

Error CallStatusError(const grpc::Status& st, const Context& ctx) {
  if (st.ok()) return Error();
  const grpc::StatusCode code = st.error_code();
  // If gRPC reports a deadline but ctx has a deadline and has not ended yet, that deadline is
  // taken as ctx's end.
  Error end = ctx.Err();
  // gRPC's deadline is the context's, and its timer may fire before the
  // context's own.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline() && !end) end = DeadlineExceeded();
  // Only cancel and deadline codes are rewritten, and their message becomes the context's end
  // text; any other code keeps gRPC's own message even when ctx has ended.
  if (end && (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED)) {
    const bool deadline = end == DeadlineExceeded();
    return Error(std::make_shared<GrpcStatusError>(
        deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED, end.Text()));
  }
  return StatusError(st);
}

grpc::StatusCode StatusCodeOf(const Error& err) {
  // An error in which As finds no GrpcStatusError reads as OK.
  if (auto* s = err.As<GrpcStatusError>()) return s->code();
  return grpc::StatusCode::OK;
}

bool ValidMetadataKey(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    // Upper-case letters are rejected, not folded to lower case.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ValidMetadataValue(const std::string& k, const std::string& v) {
  // The key must be longer than the suffix, so "-bin" alone is checked as text while "x-bin" takes
  // any bytes.
  if (k.size() > 4 && k.compare(k.size() - 4, 4, "-bin") == 0) return true;
  for (unsigned char c : v) {
    // Only 0x20 to 0x7E pass, so a tab, a newline or any non-ASCII byte fails.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

PreparedCall PrepareClientContext(const Context& ctx, grpc::ClientContext& cc) {
  PreparedCall pc;
  // All pairs are checked before any is added, so a bad pair leaves cc without partial metadata.
  for (const auto& [k, v] : ctx.OutgoingMetadata()) {
    if (!ValidMetadataKey(k)) {
      pc.error = PlainError(Sprintf("invalid metadata key %q", k));
      return pc;
    }
    if (!ValidMetadataValue(k, v)) {
      pc.error = PlainError(Sprintf("invalid metadata value for key %q", k));
      return pc;
    }
  }
  // Metadata errors are reported before a context that is already done, and a done context leaves
  // cc untouched.
  if (ctx.Done()) {
    pc.error = ctx.Err();
    return pc;
  }
  for (const auto& [k, v] : ctx.OutgoingMetadata()) cc.AddMetadata(k, v);
  if (auto d = ctx.Deadline()) {
    // The deadline is kept on Clock; the remaining time is moved onto system_clock for
    // set_deadline, and a deadline already passed gives a time in the past.
    auto sys = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now());
    cc.set_deadline(sys);
  }
  // The hook calls TryCancel through a raw pointer, so cc must stay alive as long as the
  // registration in the result is held.
  grpc::ClientContext* p = &cc;
  pc.cancelHook = ctx.OnDone([p] { p->TryCancel(); });
  return pc;
}

}  // namespace kestrune
