/*
 * Builds the per-service client of the driver service. The constructor hands the name "driver" and
 * the connection settings to ServiceClient. The makeStubs override then fills one stub field per
 * service over the connection it is given. The instruct-cron stub is stored behind the event-cron
 * interface through a private adapter. That adapter forwards every synchronous, callback, reactor
 * and completion-queue call to an owned DriverInstructCronService stub, so the calls still go to
 * that service's paths. NewClient makes the client shared and returns it through withCleanup.
 */
#include "apiclient/driver/client.h"

namespace kestrune::driver {

namespace {

// The instruct-cron service through the event-cron interface: the two
// services have the same procedures with the same messages, so each call is
// forwarded to the instruct-cron stub, which sends it to
// "/driver.DriverInstructCronService/<procedure>".
class instructCronStub final : public DriverEventCronService::StubInterface {
 public:
  using Target = DriverInstructCronService::StubInterface;
  // target_ is declared before async_, so it is built first and async_ can take the async
  // interface that the owned stub hands out. That pointer stays valid only while target_ lives,
  // which is the adapter's own lifetime.
  explicit instructCronStub(std::unique_ptr<Target> target)
      : target_(std::move(target)), async_(target_->async()) {}

// Each synchronous call passes the context, request and response straight to the instruct-cron
// stub and returns its status unchanged. The caller therefore sees exactly the errors and replies
// of DriverInstructCronService.
#define KESTRUNE_FORWARD(Proc, Req)                                                          \
  grpc::Status Proc(grpc::ClientContext* ctx, const Req& req, api::Response* res) override { \
    return target_->Proc(ctx, req, res);                                                     \
  }
  KESTRUNE_FORWARD(Query, api::QueryRequest)
  KESTRUNE_FORWARD(Get, api::GetOrDeleteRequest)
  KESTRUNE_FORWARD(Delete, api::GetOrDeleteRequest)
  KESTRUNE_FORWARD(Update, api::UpdateRequest)
  KESTRUNE_FORWARD(Replace, api::UpdateRequest)
  KESTRUNE_FORWARD(Create, api::CreateRequest)
  KESTRUNE_FORWARD(CreateMany, api::CreateRequest)
  KESTRUNE_FORWARD(DeleteMany, api::QueryRequest)
#undef KESTRUNE_FORWARD

  class asyncForward final : public DriverEventCronService::StubInterface::async_interface {
   public:
    // Holds the instruct-cron stub's async interface without owning it.
    explicit asyncForward(Target::async_interface* target) : target_(target) {}
// Both async forms are forwarded: the callback form moves the done callback along, and the reactor
// form passes the caller's reactor through untouched.
#define KESTRUNE_FORWARD(Proc, Req)                                       \
  void Proc(grpc::ClientContext* ctx, const Req* req, api::Response* res, \
            std::function<void(grpc::Status)> done) override {            \
    target_->Proc(ctx, req, res, std::move(done));                        \
  }                                                                       \
  void Proc(grpc::ClientContext* ctx, const Req* req, api::Response* res, \
            grpc::ClientUnaryReactor* reactor) override {                 \
    target_->Proc(ctx, req, res, reactor);                                \
  }
    KESTRUNE_FORWARD(Query, api::QueryRequest)
    KESTRUNE_FORWARD(Get, api::GetOrDeleteRequest)
    KESTRUNE_FORWARD(Delete, api::GetOrDeleteRequest)
    KESTRUNE_FORWARD(Update, api::UpdateRequest)
    KESTRUNE_FORWARD(Replace, api::UpdateRequest)
    KESTRUNE_FORWARD(Create, api::CreateRequest)
    KESTRUNE_FORWARD(CreateMany, api::CreateRequest)
    KESTRUNE_FORWARD(DeleteMany, api::QueryRequest)
#undef KESTRUNE_FORWARD
   private:
    Target::async_interface* target_;
  };
  // Returns the member adapter, so the pointer lives exactly as long as this stub.
  async_interface* async() override { return &async_; }

 private:
  using Reader = grpc::ClientAsyncResponseReaderInterface<api::Response>;
// The completion-queue forms call the target's public Async and PrepareAsync methods and release
// the unique_ptr they return. A Raw method hands back a plain pointer, and ownership of the reader
// passes to its caller.
#define KESTRUNE_FORWARD(Proc, Req)                                                             \
  Reader* Async##Proc##Raw(grpc::ClientContext* ctx, const Req& req, grpc::CompletionQueue* cq) \
      override {                                                                                \
    return target_->Async##Proc(ctx, req, cq).release();                                        \
  }                                                                                             \
  Reader* PrepareAsync##Proc##Raw(grpc::ClientContext* ctx, const Req& req,                     \
                                  grpc::CompletionQueue* cq) override {                         \
    return target_->PrepareAsync##Proc(ctx, req, cq).release();                                 \
  }
  KESTRUNE_FORWARD(Query, api::QueryRequest)
  KESTRUNE_FORWARD(Get, api::GetOrDeleteRequest)
  KESTRUNE_FORWARD(Delete, api::GetOrDeleteRequest)
  KESTRUNE_FORWARD(Update, api::UpdateRequest)
  KESTRUNE_FORWARD(Replace, api::UpdateRequest)
  KESTRUNE_FORWARD(Create, api::CreateRequest)
  KESTRUNE_FORWARD(CreateMany, api::CreateRequest)
  KESTRUNE_FORWARD(DeleteMany, api::QueryRequest)
#undef KESTRUNE_FORWARD

  std::unique_ptr<Target> target_;
  asyncForward async_;
};

// Returns shared ownership because Client keeps every stub in a shared_ptr; the
// DriverInstructCronService stub is moved in and owned by the adapter.
std::shared_ptr<DriverEventCronService::StubInterface> instructCronAsEventCron(
    std::unique_ptr<DriverInstructCronService::Stub> target) {
  return std::make_shared<instructCronStub>(std::move(target));
}

}  // namespace

// Passes "driver" as the service name to ServiceClient, together with the config, registry,
// credential and token stage.
Client::Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
               kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage)
    : ServiceClient("driver", std::move(config), std::move(registry), std::move(credential),
                    std::move(tokenStage)) {}

// Builds all five stubs over the same connection cc. The instruct-cron stub is wrapped so that it
// fits a field typed as the event-cron interface.
void Client::makeStubs(const kestrune::conn::ClientConnPtr& cc) {
  driverClient = DriverService::NewStub(cc);
  driverInstanceServiceClient = DriverInstanceService::NewStub(cc);
  driverEventCronServiceClient = DriverEventCronService::NewStub(cc);
  driverInstructCronServiceClient = instructCronAsEventCron(DriverInstructCronService::NewStub(cc));
  driverInstructServiceClient = DriverInstructService::NewStub(cc);
}

// Makes the client with make_shared and returns whatever withCleanup gives for it.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage) {
  auto c = std::make_shared<Client>(std::move(config), std::move(registry), std::move(credential),
                                    std::move(tokenStage));
  return apiclient::internal::withCleanup(std::move(c));
}

}  // namespace kestrune::driver
