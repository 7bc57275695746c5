// The data-service protocol: the generated messages and stubs of
// "dataService/ds.proto" (C++ namespace ::dataService, named again here in
// kestrune::dataservice), the method path of every RPC, and the one stub that
// protoc cannot make: the dataset service serves its replace under
// "/dataService.DatasetService/ReplaceWhole", a name the schema does not give
// it, so DatasetServiceClient sends Replace there.
//
//   auto ds = dataservice::DatasetService::NewStub(channel);  // a DatasetServiceClient
//   ds->ReplaceWhole(&cc, req, &res);   // "/dataService.DatasetService/ReplaceWhole"
//   auto groups = dataservice::DataGroupService::NewStub(channel);
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string_view>

#include "apiclient/api/messages.h"
#include "dataService/ds.grpc.pb.h"

namespace kestrune::dataservice {

using ::dataService::DataGroupService;
using ::dataService::DataInterfaceService;
using ::dataService::DataService;
using ::dataService::DatasetViewService;
using ::dataService::ProxyResponse;
using ::dataService::Request;
using ::dataService::ViewPreviewReq;

// Method paths: "/" package "." service "/" RPC, except the dataset replace.
inline constexpr std::string_view DataGroupService_Query_FullMethodName =
    "/dataService.DataGroupService/Query";
inline constexpr std::string_view DataGroupService_Get_FullMethodName =
    "/dataService.DataGroupService/Get";
inline constexpr std::string_view DataGroupService_Delete_FullMethodName =
    "/dataService.DataGroupService/Delete";
inline constexpr std::string_view DataGroupService_Update_FullMethodName =
    "/dataService.DataGroupService/Update";
inline constexpr std::string_view DataGroupService_Replace_FullMethodName =
    "/dataService.DataGroupService/Replace";
inline constexpr std::string_view DataGroupService_Create_FullMethodName =
    "/dataService.DataGroupService/Create";
inline constexpr std::string_view DataGroupService_CreateMany_FullMethodName =
    "/dataService.DataGroupService/CreateMany";
inline constexpr std::string_view DataGroupService_DeleteMany_FullMethodName =
    "/dataService.DataGroupService/DeleteMany";
inline constexpr std::string_view DataInterfaceService_Query_FullMethodName =
    "/dataService.DataInterfaceService/Query";
inline constexpr std::string_view DataInterfaceService_Get_FullMethodName =
    "/dataService.DataInterfaceService/Get";
inline constexpr std::string_view DataInterfaceService_Delete_FullMethodName =
    "/dataService.DataInterfaceService/Delete";
inline constexpr std::string_view DataInterfaceService_Update_FullMethodName =
    "/dataService.DataInterfaceService/Update";
inline constexpr std::string_view DataInterfaceService_Replace_FullMethodName =
    "/dataService.DataInterfaceService/Replace";
inline constexpr std::string_view DataInterfaceService_Create_FullMethodName =
    "/dataService.DataInterfaceService/Create";
inline constexpr std::string_view DataInterfaceService_CreateMany_FullMethodName =
    "/dataService.DataInterfaceService/CreateMany";
inline constexpr std::string_view DataInterfaceService_DeleteMany_FullMethodName =
    "/dataService.DataInterfaceService/DeleteMany";
// DataService has a single RPC, Proxy.
inline constexpr std::string_view DataService_Proxy_FullMethodName =
    "/dataService.DataService/Proxy";
inline constexpr std::string_view DatasetService_Query_FullMethodName =
    "/dataService.DatasetService/Query";
inline constexpr std::string_view DatasetService_QueryWhole_FullMethodName =
    "/dataService.DatasetService/QueryWhole";
inline constexpr std::string_view DatasetService_CreateWhole_FullMethodName =
    "/dataService.DatasetService/CreateWhole";
// The only dataset path that the generated stub does not send to; DatasetServiceClient binds
// replaceWhole_ to this string. None of these constants names a ".../DatasetService/Replace" path.
inline constexpr std::string_view DatasetService_ReplaceWhole_FullMethodName =
    "/dataService.DatasetService/ReplaceWhole";
inline constexpr std::string_view DatasetService_Preview_FullMethodName =
    "/dataService.DatasetService/Preview";
inline constexpr std::string_view DatasetService_DeleteAll_FullMethodName =
    "/dataService.DatasetService/DeleteAll";
// The view service keeps its Replace on the schema's path
// (DatasetViewService_Replace_FullMethodName), unlike the dataset service.
inline constexpr std::string_view DatasetViewService_Query_FullMethodName =
    "/dataService.DatasetViewService/Query";
inline constexpr std::string_view DatasetViewService_Create_FullMethodName =
    "/dataService.DatasetViewService/Create";
inline constexpr std::string_view DatasetViewService_Replace_FullMethodName =
    "/dataService.DatasetViewService/Replace";
inline constexpr std::string_view DatasetViewService_Preview_FullMethodName =
    "/dataService.DatasetViewService/Preview";
inline constexpr std::string_view DatasetViewService_DeleteAll_FullMethodName =
    "/dataService.DatasetViewService/DeleteAll";

// The dataset service's client: every RPC as the generated stub sends it,
// except the replace, which travels under
// DatasetService_ReplaceWhole_FullMethodName in every form (blocking,
// completion queue, callback), so code holding a DatasetService::StubInterface
// cannot reach the schema's unserved ".../Replace". Safe for concurrent use.
class DatasetServiceClient final : public ::dataService::DatasetService::StubInterface {
 public:
  // Keeps a shared reference to the channel, so the channel stays alive for the calls that
  // replaceWhole_ makes without going through the generated stub.
  explicit DatasetServiceClient(const std::shared_ptr<grpc::ChannelInterface>& channel);

  // Not an override: only callers that hold the concrete type can name it, while Replace below
  // forwards to it for callers that hold the interface.
  grpc::Status ReplaceWhole(grpc::ClientContext* context, const api::UpdateRequest& request,
                            api::Response* response);

  // Plain forwards to the generated stub, sent on the schema's paths.
  grpc::Status Query(grpc::ClientContext* context, const api::QueryRequest& request,
                     api::Response* response) override;
  grpc::Status QueryWhole(grpc::ClientContext* context, const api::QueryRequest& request,
                          api::Response* response) override;
  grpc::Status CreateWhole(grpc::ClientContext* context, const api::CreateRequest& request,
                           api::Response* response) override;
  // Overrides the interface's Replace so that it goes to ReplaceWhole rather than to the generated
  // stub's Replace.
  grpc::Status Replace(grpc::ClientContext* context, const api::UpdateRequest& request,
                       api::Response* response) override;
  grpc::Status Preview(grpc::ClientContext* context, const ViewPreviewReq& request,
                       api::Response* response) override;
  grpc::Status DeleteAll(grpc::ClientContext* context, const api::QueryRequest& request,
                         api::Response* response) override;
  // Returns the member async_, so the pointer stays valid for as long as this client lives and
  // must not be used after it is destroyed.
  async_interface* async() override { return &async_; }

 private:
  using Reader = grpc::ClientAsyncResponseReaderInterface<api::Response>;
  using Done = std::function<void(grpc::Status)>;

  // The callback interface: each method forwards through c_, either to the generated stub's
  // async() or, for Replace, to replaceWhole_ on the client's channel.
  class Async final : public async_interface {
   public:
    // Takes the enclosing client; async_ is built with this at its declaration.
    explicit Async(DatasetServiceClient* c) : c_(c) {}
    void Query(grpc::ClientContext*, const api::QueryRequest*, api::Response*, Done) override;
    void Query(grpc::ClientContext*, const api::QueryRequest*, api::Response*,
               grpc::ClientUnaryReactor*) override;
    void QueryWhole(grpc::ClientContext*, const api::QueryRequest*, api::Response*, Done) override;
    void QueryWhole(grpc::ClientContext*, const api::QueryRequest*, api::Response*,
                    grpc::ClientUnaryReactor*) override;
    void CreateWhole(grpc::ClientContext*, const api::CreateRequest*, api::Response*,
                     Done) override;
    void CreateWhole(grpc::ClientContext*, const api::CreateRequest*, api::Response*,
                     grpc::ClientUnaryReactor*) override;
    void Replace(grpc::ClientContext*, const api::UpdateRequest*, api::Response*, Done) override;
    void Replace(grpc::ClientContext*, const api::UpdateRequest*, api::Response*,
                 grpc::ClientUnaryReactor*) override;
    void Preview(grpc::ClientContext*, const ViewPreviewReq*, api::Response*, Done) override;
    void Preview(grpc::ClientContext*, const ViewPreviewReq*, api::Response*,
                 grpc::ClientUnaryReactor*) override;
    void DeleteAll(grpc::ClientContext*, const api::QueryRequest*, api::Response*, Done) override;
    void DeleteAll(grpc::ClientContext*, const api::QueryRequest*, api::Response*,
                   grpc::ClientUnaryReactor*) override;

   private:
    // A non-owning back-pointer to the client that holds this object as async_.
    DatasetServiceClient* c_;
  };

  // Private like the generated stub's Raw hooks: the public Async and PrepareAsync wrappers of
  // StubInterface call these and wrap the returned raw reader in a unique_ptr.
  Reader* AsyncQueryRaw(grpc::ClientContext*, const api::QueryRequest&,
                        grpc::CompletionQueue*) override;
  Reader* PrepareAsyncQueryRaw(grpc::ClientContext*, const api::QueryRequest&,
                               grpc::CompletionQueue*) override;
  Reader* AsyncQueryWholeRaw(grpc::ClientContext*, const api::QueryRequest&,
                             grpc::CompletionQueue*) override;
  Reader* PrepareAsyncQueryWholeRaw(grpc::ClientContext*, const api::QueryRequest&,
                                    grpc::CompletionQueue*) override;
  Reader* AsyncCreateWholeRaw(grpc::ClientContext*, const api::CreateRequest&,
                              grpc::CompletionQueue*) override;
  Reader* PrepareAsyncCreateWholeRaw(grpc::ClientContext*, const api::CreateRequest&,
                                     grpc::CompletionQueue*) override;
  // Both queued replace hooks use replaceWhole_, so the completion-queue form of Replace also uses
  // the served path.
  Reader* AsyncReplaceRaw(grpc::ClientContext*, const api::UpdateRequest&,
                          grpc::CompletionQueue*) override;
  Reader* PrepareAsyncReplaceRaw(grpc::ClientContext*, const api::UpdateRequest&,
                                 grpc::CompletionQueue*) override;
  Reader* AsyncPreviewRaw(grpc::ClientContext*, const ViewPreviewReq&,
                          grpc::CompletionQueue*) override;
  Reader* PrepareAsyncPreviewRaw(grpc::ClientContext*, const ViewPreviewReq&,
                                 grpc::CompletionQueue*) override;
  Reader* AsyncDeleteAllRaw(grpc::ClientContext*, const api::QueryRequest&,
                            grpc::CompletionQueue*) override;
  Reader* PrepareAsyncDeleteAllRaw(grpc::ClientContext*, const api::QueryRequest&,
                                   grpc::CompletionQueue*) override;

  // Declared first so that it is initialized before the stub and the RpcMethod built from the same
  // channel; gRPC's internal calls take channel_.get().
  std::shared_ptr<grpc::ChannelInterface> channel_;
  // Owned exclusively by this client; its own Replace is never called from here.
  std::unique_ptr<::dataService::DatasetService::Stub> stub_;  // every other RPC
  // Holds the ReplaceWhole method name and call type, and is reused by every replace call in the
  // blocking, queued and callback forms.
  grpc::internal::RpcMethod replaceWhole_;
  // Declared last and initialized with this, so async() can hand out its address without a
  // separate allocation.
  Async async_{this};
};

// Defined in the .cpp; the one place that constructs DatasetServiceClient for NewStub.
std::unique_ptr<DatasetServiceClient> NewDatasetServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel);

// DatasetService as seen from this namespace: the generated class's names,
// except that NewStub makes the DatasetServiceClient above, so that code
// written like the other services' (DatasetService::NewStub(channel)) gets
// the replace on its served path.
struct DatasetService {
  using StubInterface = ::dataService::DatasetService::StubInterface;
  using Stub = DatasetServiceClient;
  using Service = ::dataService::DatasetService::Service;
  // Forwards to the generated class, so the service name matches what the generated code reports.
  static constexpr const char* service_full_name() {
    return ::dataService::DatasetService::service_full_name();
  }
  // Returns the concrete client; it converts implicitly to unique_ptr<StubInterface>, which is how
  // code written for the generated NewStub receives it.
  static std::unique_ptr<DatasetServiceClient> NewStub(
      const std::shared_ptr<grpc::ChannelInterface>& channel) {
    return NewDatasetServiceClient(channel);
  }
};

}  // namespace kestrune::dataservice
