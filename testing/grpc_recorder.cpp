/*
 * Runs a generic callback gRPC server on a loopback port that accepts any method. It records each
 * call's method, request bytes and client metadata, and replies with the bytes or status scripted
 * for that method. Each incoming call gets a Call reactor that reads one message and passes the
 * record to GrpcRecorder::record. The reactor then writes the answer and finishes, or finishes
 * with the failure status. SetReply, SetFailure, Calls and record share one mutex over the
 * scripted answers and the call list. The free functions check hand-written method path constants
 * against a compiled protobuf schema.
 */
#include "testing/grpc_recorder.h"

#include <gtest/gtest.h>

#include "testing/net.h"

namespace kestrune::testing {

namespace {

// Dump splits the buffer into slices, and their bytes are concatenated in order. A failed dump
// yields an empty string.
std::string bytesOf(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

class GrpcRecorder::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(GrpcRecorder* owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Call(owner_, ctx);
  }

 private:
  // One unary call: read the request, record it, answer, finish.
  class Call : public grpc::ServerGenericBidiReactor {
   public:
    Call(GrpcRecorder* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
      // The read starts in the constructor, so OnReadDone runs once per call and only one request
      // message is read.
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      RecordedCall call;
      call.method = ctx_->method();
      // When the read fails the request stays empty, but the call is still recorded.
      if (ok) call.request = bytesOf(in_);
      for (const auto& [k, v] : ctx_->client_metadata())
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      Answer a = owner_->record(std::move(call));
      // A scripted failure finishes with its status and sends no message.
      if (!a.status.ok()) {
        Finish(a.status);
        return;
      }
      grpc::Slice slice(a.reply);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }

    // Each reactor is allocated in CreateReactor and frees itself here when gRPC reports the call
    // done.
    void OnDone() override { delete this; }

   private:
    GrpcRecorder* owner_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer in_, out_;
  };

  GrpcRecorder* owner_;
};

GrpcRecorder::GrpcRecorder() : service_(std::make_unique<Service>(this)) {}

GrpcRecorder::~GrpcRecorder() {
  if (server_) server_->Shutdown();
}

bool GrpcRecorder::Start() {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; port_ is filled in by BuildAndStart.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterCallbackGenericService(service_.get());
  server_ = b.BuildAndStart();
  return server_ != nullptr && port_ > 0;
}

std::string GrpcRecorder::Address() const { return LoopbackAddress(port_); }

std::shared_ptr<grpc::Channel> GrpcRecorder::Channel() const {
  return grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
}

void GrpcRecorder::SetReply(const std::string& method, std::string reply) {
  std::lock_guard lock(mu_);
  // A later SetReply or SetFailure for the same method replaces the earlier answer.
  answers_[method] = Answer{std::move(reply), grpc::Status::OK};
}

void GrpcRecorder::SetFailure(const std::string& method, grpc::Status status) {
  std::lock_guard lock(mu_);
  answers_[method] = Answer{"", std::move(status)};
}

std::vector<RecordedCall> GrpcRecorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The call is appended under the lock before the answer is returned. A method with nothing
// scripted gets a default-constructed Answer.
GrpcRecorder::Answer GrpcRecorder::record(RecordedCall call) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(call.method);
  calls_.push_back(std::move(call));
  return it == answers_.end() ? Answer{} : it->second;
}

std::vector<std::string> SchemaMethodPaths(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> paths;
  // Paths follow the schema's declaration order, service by service, in the form
  // "/package.Service/Method".
  for (int s = 0; s < file->service_count(); ++s)
    for (int m = 0; m < file->service(s)->method_count(); ++m)
      paths.push_back("/" + file->service(s)->full_name() + "/" +
                      file->service(s)->method(m)->name());
  return paths;
}

void ExpectMethodPaths(const std::string& file, const std::vector<MethodPath>& paths) {
  SCOPED_TRACE(file);
  const auto* schema = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file);
  ASSERT_NE(schema, nullptr);
  std::vector<std::string> fromSchema = SchemaMethodPaths(schema);
  // The lists are compared position by position, so the table must list every method in schema
  // order. Each constant must also equal its written path.
  ASSERT_EQ(fromSchema.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].constant, std::string_view(paths[i].path));
    EXPECT_EQ(fromSchema[i], paths[i].path);
  }
}

}  // namespace kestrune::testing
