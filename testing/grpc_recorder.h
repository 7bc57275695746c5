// A stand-in for any platform service reached by unary calls: a gRPC server
// on 127.0.0.1 that accepts every method path, records what arrives (the
// path exactly as the client sent it, the request bytes, the metadata) and
// answers with the reply scripted for that path (by default an empty message
// and status OK). Tests use it to see what a stub really puts on the wire.
//
//   GrpcRecorder srv;
//   ASSERT_TRUE(srv.Start());
//   srv.SetReply("/spm.UserService/GetToken", res.SerializeAsString());
//   ... call through grpc::CreateChannel(srv.Address(), ...) ...
//   EXPECT_EQ(srv.Calls().at(0).method, "/spm.UserService/GetToken");
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

struct RecordedCall {
  std::string method;   // the path as received
  std::string request;  // the request message's bytes
  std::multimap<std::string, std::string> metadata;
};

class GrpcRecorder {
 public:
  GrpcRecorder();
  ~GrpcRecorder();
  GrpcRecorder(const GrpcRecorder&) = delete;
  GrpcRecorder& operator=(const GrpcRecorder&) = delete;

  // Serves on a port the system picks on 127.0.0.1; false when it cannot start.
  bool Start();
  std::string Address() const;  // "127.0.0.1:port"
  std::shared_ptr<grpc::Channel> Channel() const;

  // The answer to calls on method: the reply's bytes with OK, or a status.
  void SetReply(const std::string& method, std::string reply);
  void SetFailure(const std::string& method, grpc::Status status);

  std::vector<RecordedCall> Calls() const;

 private:
  class Service;
  struct Answer {
    std::string reply;
    grpc::Status status;
  };
  Answer record(RecordedCall call);

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<RecordedCall> calls_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The path under which a generated stub calls each RPC of a schema file:
// "/" + service full name + "/" + RPC name, services and RPCs in schema order.
std::vector<std::string> SchemaMethodPaths(const google::protobuf::FileDescriptor* file);

// One row of a schema's table of method paths: the constant a client calls
// under and the path the platform serves.
struct MethodPath {
  std::string_view constant;
  const char* path;
};
// Checks the table of a schema file (its name in the generated pool, such as
// "spm/spm.proto"): every constant is its path, and the file's RPCs are
// the table's paths, in the table's order.
void ExpectMethodPaths(const std::string& file, const std::vector<MethodPath>& paths);

}  // namespace kestrune::testing
