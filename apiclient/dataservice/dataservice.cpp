/*
 * Implements DatasetServiceClient, a dataset-service stub that sends most RPCs through the
 * generated ::dataService::DatasetService stub it owns and sends the replace through its own
 * RpcMethod bound to the ReplaceWhole path. The constructor builds both the generated stub and
 * that RpcMethod on one channel, which the class also keeps because the replace calls go straight
 * to gRPC's internal call helpers with channel_ and replaceWhole_. Replace, its completion-queue
 * forms and both callback forms of Async::Replace all use replaceWhole_. The remaining Raw hooks
 * release the unique_ptr readers of the generated stub, and Async reaches stub_, channel_ and
 * replaceWhole_ through its back-pointer to the client.
 */
#include "apiclient/dataservice/dataservice.h"

#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/client_callback.h>

namespace kestrune::dataservice {

using grpc::protobuf::MessageLite;

// Members initialize in declaration order (channel_, stub_, replaceWhole_, async_), which this
// list follows, so channel_ is set before anything else uses it. NORMAL_RPC marks the replace as a
// unary call, the same kind as every other RPC of the service.
DatasetServiceClient::DatasetServiceClient(const std::shared_ptr<grpc::ChannelInterface>& channel)
    : channel_(channel),
      stub_(::dataService::DatasetService::NewStub(channel)),
      // The constant is a literal, so data() is terminated and lives forever.
      replaceWhole_(DatasetService_ReplaceWhole_FullMethodName.data(),
                    grpc::internal::RpcMethod::NORMAL_RPC, channel) {}

// Returns the concrete type rather than the StubInterface, so the caller can also reach
// ReplaceWhole, which the interface does not declare.
std::unique_ptr<DatasetServiceClient> NewDatasetServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return std::make_unique<DatasetServiceClient>(channel);
}

// ---- the replace, on its own path ----

grpc::Status DatasetServiceClient::ReplaceWhole(grpc::ClientContext* context,
                                                const api::UpdateRequest& request,
                                                api::Response* response) {
  // A blocking unary call on the kept channel under replaceWhole_; MessageLite as the base types
  // lets gRPC serialize the protobuf request and parse the reply into response. It returns only
  // when the reply or a failure status arrives.
  return grpc::internal::BlockingUnaryCall<api::UpdateRequest, api::Response, MessageLite,
                                           MessageLite>(channel_.get(), replaceWhole_, context,
                                                        request, response);
}

// The StubInterface override: code that only holds the interface and calls Replace still ends up
// on the ReplaceWhole path.
grpc::Status DatasetServiceClient::Replace(grpc::ClientContext* context,
                                           const api::UpdateRequest& request,
                                           api::Response* response) {
  // Forwarding keeps a single place that issues the blocking replace, so both names behave
  // identically.
  return ReplaceWhole(context, request, response);
}

// Builds the completion-queue reader for the replace without starting it; the caller must call
// StartCall and then Finish with a tag before the reply can be read.
DatasetServiceClient::Reader* DatasetServiceClient::PrepareAsyncReplaceRaw(
    grpc::ClientContext* context, const api::UpdateRequest& request, grpc::CompletionQueue* cq) {
  // Built on replaceWhole_ rather than the generated stub's method, so the queued form also uses
  // the served path.
  return grpc::internal::ClientAsyncResponseReaderHelper::Create<api::Response, api::UpdateRequest,
                                                                 MessageLite, MessageLite>(
      channel_.get(), cq, replaceWhole_, context, request);
}

// The started form: the same reader as the prepared one, with the call already begun.
DatasetServiceClient::Reader* DatasetServiceClient::AsyncReplaceRaw(
    grpc::ClientContext* context, const api::UpdateRequest& request, grpc::CompletionQueue* cq) {
  Reader* reader = PrepareAsyncReplaceRaw(context, request, cq);
  // Starting here matches the generated Async methods, which return readers that are already
  // running.
  reader->StartCall();
  return reader;
}

// Callback form: done receives the final status when the call ends; request and response are
// passed by pointer and must stay valid until then.
void DatasetServiceClient::Async::Replace(grpc::ClientContext* context,
                                          const api::UpdateRequest* request,
                                          api::Response* response, Done done) {
  // Goes through c_ because Async is a separate object; it uses the client's channel and
  // replaceWhole_, not the generated stub.
  grpc::internal::CallbackUnaryCall<api::UpdateRequest, api::Response, MessageLite, MessageLite>(
      c_->channel_.get(), c_->replaceWhole_, context, request, response, std::move(done));
}

// Reactor form: the call is bound to the reactor, and the reactor's own StartCall starts it.
void DatasetServiceClient::Async::Replace(grpc::ClientContext* context,
                                          const api::UpdateRequest* request,
                                          api::Response* response,
                                          grpc::ClientUnaryReactor* reactor) {
  grpc::internal::ClientCallbackUnaryFactory::Create<MessageLite, MessageLite>(
      c_->channel_.get(), c_->replaceWhole_, context, request, response, reactor);
}

// ---- every other RPC: the generated stub ----

grpc::Status DatasetServiceClient::Query(grpc::ClientContext* context,
                                         const api::QueryRequest& request,
                                         api::Response* response) {
  // Sent by the generated stub on the schema's Query path; the same holds for the other plain
  // forwards below.
  return stub_->Query(context, request, response);
}
grpc::Status DatasetServiceClient::QueryWhole(grpc::ClientContext* context,
                                              const api::QueryRequest& request,
                                              api::Response* response) {
  return stub_->QueryWhole(context, request, response);
}
grpc::Status DatasetServiceClient::CreateWhole(grpc::ClientContext* context,
                                               const api::CreateRequest& request,
                                               api::Response* response) {
  return stub_->CreateWhole(context, request, response);
}
grpc::Status DatasetServiceClient::Preview(grpc::ClientContext* context,
                                           const ViewPreviewReq& request, api::Response* response) {
  return stub_->Preview(context, request, response);
}
grpc::Status DatasetServiceClient::DeleteAll(grpc::ClientContext* context,
                                             const api::QueryRequest& request,
                                             api::Response* response) {
  return stub_->DeleteAll(context, request, response);
}

// The generated stub returns an already started reader as unique_ptr; release hands that ownership
// to the public wrapper of the StubInterface, which takes the raw pointer.
DatasetServiceClient::Reader* DatasetServiceClient::AsyncQueryRaw(grpc::ClientContext* context,
                                                                  const api::QueryRequest& request,
                                                                  grpc::CompletionQueue* cq) {
  return stub_->AsyncQuery(context, request, cq).release();
}
// Same as above, but the reader is not started: the caller must call StartCall before Finish.
DatasetServiceClient::Reader* DatasetServiceClient::PrepareAsyncQueryRaw(
    grpc::ClientContext* context, const api::QueryRequest& request, grpc::CompletionQueue* cq) {
  return stub_->PrepareAsyncQuery(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::AsyncQueryWholeRaw(
    grpc::ClientContext* context, const api::QueryRequest& request, grpc::CompletionQueue* cq) {
  return stub_->AsyncQueryWhole(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::PrepareAsyncQueryWholeRaw(
    grpc::ClientContext* context, const api::QueryRequest& request, grpc::CompletionQueue* cq) {
  return stub_->PrepareAsyncQueryWhole(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::AsyncCreateWholeRaw(
    grpc::ClientContext* context, const api::CreateRequest& request, grpc::CompletionQueue* cq) {
  return stub_->AsyncCreateWhole(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::PrepareAsyncCreateWholeRaw(
    grpc::ClientContext* context, const api::CreateRequest& request, grpc::CompletionQueue* cq) {
  return stub_->PrepareAsyncCreateWhole(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::AsyncPreviewRaw(grpc::ClientContext* context,
                                                                    const ViewPreviewReq& request,
                                                                    grpc::CompletionQueue* cq) {
  return stub_->AsyncPreview(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::PrepareAsyncPreviewRaw(
    grpc::ClientContext* context, const ViewPreviewReq& request, grpc::CompletionQueue* cq) {
  return stub_->PrepareAsyncPreview(context, request, cq).release();
}
// DeleteAll takes a QueryRequest, the same request type as Query and QueryWhole.
DatasetServiceClient::Reader* DatasetServiceClient::AsyncDeleteAllRaw(
    grpc::ClientContext* context, const api::QueryRequest& request, grpc::CompletionQueue* cq) {
  return stub_->AsyncDeleteAll(context, request, cq).release();
}
DatasetServiceClient::Reader* DatasetServiceClient::PrepareAsyncDeleteAllRaw(
    grpc::ClientContext* context, const api::QueryRequest& request, grpc::CompletionQueue* cq) {
  return stub_->PrepareAsyncDeleteAll(context, request, cq).release();
}

// Every callback form except Replace forwards to the generated stub's async interface, so these
// calls use the schema's paths.
void DatasetServiceClient::Async::Query(grpc::ClientContext* context,
                                        const api::QueryRequest* request, api::Response* response,
                                        Done done) {
  c_->stub_->async()->Query(context, request, response, std::move(done));
}
void DatasetServiceClient::Async::Query(grpc::ClientContext* context,
                                        const api::QueryRequest* request, api::Response* response,
                                        grpc::ClientUnaryReactor* reactor) {
  c_->stub_->async()->Query(context, request, response, reactor);
}
void DatasetServiceClient::Async::QueryWhole(grpc::ClientContext* context,
                                             const api::QueryRequest* request,
                                             api::Response* response, Done done) {
  c_->stub_->async()->QueryWhole(context, request, response, std::move(done));
}
void DatasetServiceClient::Async::QueryWhole(grpc::ClientContext* context,
                                             const api::QueryRequest* request,
                                             api::Response* response,
                                             grpc::ClientUnaryReactor* reactor) {
  c_->stub_->async()->QueryWhole(context, request, response, reactor);
}
void DatasetServiceClient::Async::CreateWhole(grpc::ClientContext* context,
                                              const api::CreateRequest* request,
                                              api::Response* response, Done done) {
  c_->stub_->async()->CreateWhole(context, request, response, std::move(done));
}
void DatasetServiceClient::Async::CreateWhole(grpc::ClientContext* context,
                                              const api::CreateRequest* request,
                                              api::Response* response,
                                              grpc::ClientUnaryReactor* reactor) {
  c_->stub_->async()->CreateWhole(context, request, response, reactor);
}
void DatasetServiceClient::Async::Preview(grpc::ClientContext* context,
                                          const ViewPreviewReq* request, api::Response* response,
                                          Done done) {
  c_->stub_->async()->Preview(context, request, response, std::move(done));
}
void DatasetServiceClient::Async::Preview(grpc::ClientContext* context,
                                          const ViewPreviewReq* request, api::Response* response,
                                          grpc::ClientUnaryReactor* reactor) {
  c_->stub_->async()->Preview(context, request, response, reactor);
}
void DatasetServiceClient::Async::DeleteAll(grpc::ClientContext* context,
                                            const api::QueryRequest* request,
                                            api::Response* response, Done done) {
  c_->stub_->async()->DeleteAll(context, request, response, std::move(done));
}
void DatasetServiceClient::Async::DeleteAll(grpc::ClientContext* context,
                                            const api::QueryRequest* request,
                                            api::Response* response,
                                            grpc::ClientUnaryReactor* reactor) {
  c_->stub_->async()->DeleteAll(context, request, response, reactor);
}

}  // namespace kestrune::dataservice
