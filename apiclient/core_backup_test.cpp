// The backup transfers and HTTP calls of the facade against in-process
// servers of our own found through a real etcd registry: a core service
// speaking the backup streams (and issuing the service token), and an HTTP
// server standing in for the core and project-management HTTP interfaces.
// The real credential and HTTP token stage are used, so the token really
// travels.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/auth/client.h"
#include "apiclient/auth/credential.h"
#include "apiclient/client.h"
#include "apiclient/conn/registry.h"
#include "apiclient/core/client.h"
#include "apiclient/spm/client.h"
#include "core/core.grpc.pb.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "testing/facade_fixture.h"
#include "testing/net.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::apiclient {
namespace {

using namespace std::chrono_literals;
using Md = testing::Metadata;

std::string marshal(const auto& v) {
  auto [data, err] = json::Marshal(v);
  EXPECT_FALSE(err) << err.Text();
  return data;
}

// Stack-recording errors print their stack in the "%+v" form.
bool hasStack(const Error& e) { return e.Full() != e.Text(); }

api::Response okReply(const std::string& result = "") { return testing::Reply(true, result); }

// One call as the core service saw it.
struct SeenCall {
  std::string method;
  Md metadata;           // the caller's entries (gRPC's own left out)
  std::string request;   // query of export/import, id of a download
  std::string uploaded;  // the bytes of every upload chunk, in order
  std::vector<size_t> chunks;
  bool cancelled = false;  // the client cancelled the call
  bool done = false;       // the handler has returned
};

class CoreServer final : public core::BackupService::Service, public core::AppService::Service {
 public:
  // Scripts.
  api::Response reply = okReply();
  api::Response uploadReply = okReply();
  grpc::Status uploadFailure;  // returned after the first chunk when not OK
  std::vector<std::string> downloadChunks;
  // Chunks of 1024 bytes sent after the scripted ones until the client goes
  // away (flow control then holds the service until it does).
  bool downloadEndless = false;
  grpc::Status downloadEnd;  // the download's final status

  std::vector<SeenCall> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // The calls once every handler has returned.
  std::vector<SeenCall> Finished() {
    EXPECT_TRUE(testing::WaitFor([&] {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& c : calls_)
        if (!c.done) return false;
      return true;
    }));
    return Calls();
  }

  grpc::Status GetToken(grpc::ServerContext*, const api::TokenRequest*,
                        api::Response* res) override {
    *res = okReply(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"svc-token"})");
    return grpc::Status::OK;
  }
  grpc::Status Export(grpc::ServerContext* sc, const api::QueryRequest* req,
                      api::Response* res) override {
    finish(start("Export", sc, req->query()), sc);
    *res = reply;
    return grpc::Status::OK;
  }
  grpc::Status Import(grpc::ServerContext* sc, const api::QueryRequest* req,
                      api::Response* res) override {
    finish(start("Import", sc, req->query()), sc);
    *res = reply;
    return grpc::Status::OK;
  }
  grpc::Status Upload(grpc::ServerContext* sc, grpc::ServerReader<core::UploadFileRequest>* r,
                      api::Response* res) override {
    size_t i = start("Upload", sc, "");
    core::UploadFileRequest chunk;
    grpc::Status st = grpc::Status::OK;
    while (r->Read(&chunk)) {
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_[i].chunks.push_back(chunk.data().size());
        calls_[i].uploaded += chunk.data();
      }
      if (!uploadFailure.ok()) {
        st = uploadFailure;
        break;
      }
    }
    *res = uploadReply;
    finish(i, sc);
    return st;
  }
  grpc::Status Download(grpc::ServerContext* sc, const api::GetOrDeleteRequest* req,
                        grpc::ServerWriter<core::DownloadFileResponse>* w) override {
    size_t i = start("Download", sc, req->id());
    bool open = true;
    for (const auto& c : downloadChunks) {
      core::DownloadFileResponse m;
      m.set_data(c);
      if (!(open = w->Write(m))) break;
    }
    core::DownloadFileResponse more;
    more.set_data(std::string(1024, 'x'));
    while (open && downloadEndless) open = w->Write(more);
    finish(i, sc);
    return downloadEnd;
  }

 private:
  size_t start(const std::string& method, grpc::ServerContext* sc, std::string request) {
    SeenCall c;
    c.method = method;
    c.request = std::move(request);
    for (const auto& [k, v] : sc->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "password" || key == "id" || key == "authorization" || key.rfind("x-", 0) == 0)
        c.metadata.emplace(key, std::string(v.data(), v.size()));
    }
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(c));
    return calls_.size() - 1;
  }
  void finish(size_t i, grpc::ServerContext* sc) {
    // A stream's end can reach the handler a moment before the
    // cancellation that caused it is marked.
    bool cancelled = testing::WaitFor([sc] { return sc->IsCancelled(); }, 300ms);
    std::lock_guard<std::mutex> l(mu_);
    calls_[i].cancelled = cancelled;
    calls_[i].done = true;
  }
  std::mutex mu_;
  std::vector<SeenCall> calls_;
};

struct SeenRequest {
  std::string method, target, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// The HTTP interfaces: every path answers its scripted status and body
// (200 "{}" by default); "slow" requests wait until released.
class HttpServer {
 public:
  HttpServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> l(mu_);
      seen_.push_back({req.method, req.target, req.body, req.headers});
      auto it = replies_.find(req.path);
      int status = 200;
      std::string body = "{}";
      if (it != replies_.end()) std::tie(status, body) = it->second;
      if (slow_) released_.wait_for(l, 10s, [this] { return !slow_; });
      res.status = status;
      res.set_content(body, "application/json");
    };
    srv_.Get(".*", handle);
    srv_.Post(".*", handle);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~HttpServer() {
    SetSlow(false);
    srv_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetReply(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[path] = {status, std::move(body)};
  }
  void SetSlow(bool slow) {
    std::lock_guard<std::mutex> l(mu_);
    slow_ = slow;
    released_.notify_all();
  }
  SeenRequest Last() {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_FALSE(seen_.empty());
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.size();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  bool slow_ = false;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::pair<int, std::string>> replies_;
};

// A source delivering data at most maxRead bytes per read; with eofWithLast
// the read that delivers the last bytes also reports the end.
class ChunkedSource final : public Client::ByteSource {
 public:
  ChunkedSource(std::string data, size_t maxRead, bool eofWithLast = false)
      : data_(std::move(data)), maxRead_(maxRead), eofWithLast_(eofWithLast) {}
  Client::IOResult Read(char* buf, size_t len) override {
    size_t n = std::min({len, maxRead_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    ++reads;
    if (pos_ == data_.size() && (n == 0 || eofWithLast_)) {
      if (beforeEnd) beforeEnd(reads - 1);
      return {n, Client::EndOfInput()};
    }
    return {n, Error()};
  }
  int reads = 0;
  // Runs before the end is reported, given the number of earlier reads.
  std::function<void(int)> beforeEnd;

 private:
  std::string data_;
  size_t maxRead_;
  bool eofWithLast_;
  size_t pos_ = 0;
};

class CollectingSink final : public Client::ByteSink {
 public:
  Client::IOResult Write(const char* data, size_t len) override {
    if (fail) return {0, PlainError("disk full")};
    got.append(data, len);
    return {len, Error()};
  }
  std::string got;
  bool fail = false;
};

// A source that never ends and delivers nothing, but one byte on every
// deliverEvery-th read (0: never).
class StalledSource final : public Client::ByteSource {
 public:
  explicit StalledSource(int deliverEvery = 0) : deliverEvery_(deliverEvery) {}
  Client::IOResult Read(char* buf, size_t) override {
    ++reads;
    if (onRead) onRead(reads);
    if (deliverEvery_ > 0 && reads % deliverEvery_ == 0) {
      buf[0] = 'x';
      return {1, Error()};
    }
    return {0, Error()};
  }
  int reads = 0;
  std::function<void(int)> onRead;

 private:
  int deliverEvery_;
};

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class BackupAndHttpCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(static_cast<core::BackupService::Service*>(&core_));
    b.RegisterService(static_cast<core::AppService::Service*>(&core_));
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_ && port > 0);

    static int n = 0;
    ns_ = "/core-backup-test-" + std::to_string(++n);
    put("core", {"grpc://127.0.0.1:" + std::to_string(port), http_.Endpoint()});
    put("spm", {http_.Endpoint()});
    conn::RegistryOptions ro;
    ro.Namespace = ns_;
    ro.Retry.initial = 50ms;
    auto registry = conn::NewRegistry(testing::SharedEtcdClient(), ro);

    config::Config cfg;
    cfg.Type = config::KeyTypeProject;
    cfg.ProjectId = "p0";
    auto holder = std::make_shared<auth::Client>(cfg);
    // The holder owns the clients, whose dial option owns the credential:
    // the credential reaches the holder without owning it, as in GetAPIClient.
    std::weak_ptr<auth::Client> weakHolder = holder;
    auto cred = auth::NewCustomCredential([weakHolder] { return weakHolder.lock(); });
    auto coreMade =
        core::NewClient(cfg, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
    auto spmMade =
        spm::NewClient(cfg, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
    ASSERT_FALSE(coreMade.err);
    ASSERT_FALSE(spmMade.err);
    holder->SetClient(spmMade.client, coreMade.client);
    client_.AuthClient = holder;
    client_.CoreClient = coreMade.client;
    client_.SpmClient = spmMade.client;
    cleanups_ = {coreMade.cleanup, spmMade.cleanup};
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  // Runs call on a thread of its own and waits a bounded time for it: a
  // stream left open (not cancelled) would otherwise hang the test. Past the
  // bound the test fails and the server's shutdown ends the stream, so the
  // call returns.
  Error bounded(const std::function<Error()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end: its stream was left open";
      server_->Shutdown(std::chrono::system_clock::now() + 100ms);
    }
    return done.get();
  }
  void put(const std::string& name, std::vector<std::string> endpoints) {
    conn::ServiceInstance si{"i1", name, "v1", {}, std::move(endpoints)};
    ASSERT_TRUE(testing::SharedEtcd().Put(ns_ + "/" + name + "/i1", marshal(si)));
  }

  CoreServer core_;
  HttpServer http_;
  std::unique_ptr<grpc::Server> server_;
  std::string ns_;
  Client client_;
  std::vector<CleanupFunc> cleanups_;
};

struct Schema {
  std::string name;
};
KESTRUNE_JSON(Schema, (name, "name"))

// One row per method of the backup transfers and HTTP calls: the method
// called with good arguments (bad: a query that cannot be encoded), what
// the service must see, and what comes back (the text returned, the bytes
// written or what landed in the target; empty for an error alone).
struct Row {
  const char* name;
  std::function<Error(bool bad, std::string& result)> call;
  bool http;              // seen by the HTTP server, else by the core service
  std::string procedure;  // the handler, or the HTTP method and request target
  std::string request;    // the query, the download id, the uploaded bytes, the body
  Md sent;                // gRPC metadata, or the project and token headers
  std::string encodeMsg;  // wrapped around the encoder's error; empty: no query
  std::string result;
};

TEST_F(BackupAndHttpCalls, EachMethodReachesItsProcedureWithItsRequest) {
  core_.reply = okReply(R"({"file":"x.zip"})");
  core_.downloadChunks = {"abc", "de"};
  http_.SetReply("/core/t/schema", 200, R"({"name":"tank"})");
  http_.SetReply("/spm/project", 200, R"({"name":"proj"})");
  http_.SetReply("/core/mediaLibrary/saveFileFromUrl", 200, R"({"url":"http://media/a.png"})");

  // The caller's own metadata never travels.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  std::map<std::string, int> q{{"b", 2}, {"a", 1}};
  std::map<std::string, double> bad{{"x", std::nan("")}};
  auto query = [&](bool b) -> Payload {
    if (b) return bad;
    return q;
  };
  const std::string qJson = R"({"a":1,"b":2})", qForm = "%7B%22a%22%3A1%2C%22b%22%3A2%7D";
  const std::string svc = "svc-token", bearer = "Bearer svc-token";

  Row rows[] = {
      {"ExportBackup",
       [&](bool b, std::string& out) {
         TextResult r = client_.ExportBackup(ctx, "p1", query(b));
         out = r.text;
         return r.err;
       },
       false, "Export", qJson, Md{{"authorization", svc}, {"x-request-project", "p1"}},
       "序列化查询参数为空", R"({"file":"x.zip"})"},
      {"ImportBackup",
       [&](bool b, std::string& out) {
         TextResult r = client_.ImportBackup(ctx, "p2", query(b));
         out = r.text;
         return r.err;
       },
       false, "Import", qJson, Md{{"authorization", svc}, {"x-request-project", "p2"}},
       "序列化查询参数为空", R"({"file":"x.zip"})"},
      {"UploadBackup",
       [&](bool, std::string&) {
         ChunkedSource src(bytes(10), 4096);
         return client_.UploadBackup(ctx, "p3", "pw3", 10, src);
       },
       false, "Upload", bytes(10),
       Md{{"authorization", svc}, {"password", "pw3"}, {"x-request-project", "p3"}}, "", ""},
      {"DownloadBackup",
       [&](bool, std::string& out) {
         CollectingSink sink;
         Error e = client_.DownloadBackup(ctx, "p4", "b4", "pw4", sink);
         out = sink.got;
         return e;
       },
       false, "Download", "b4",
       Md{{"authorization", svc}, {"id", "b4"}, {"password", "pw4"}, {"x-request-project", "p4"}},
       "", "abcde"},
      // The server does not read the bodies of GET requests: their request
      // is left empty here (the {} they carry is checked on its own).
      {"RestQueryTableSchema",
       [&](bool b, std::string& out) {
         Schema got;
         Error e = client_.RestQueryTableSchema(ctx, "p5", query(b), &got);
         out = got.name;
         return e;
       },
       true, "GET /core/t/schema?query=" + qForm, "",
       Md{{"Authorization", bearer}, {"x-request-project", "p5"}}, "序列化查询参数为空", "tank"},
      {"RestQueryProject",
       [&](bool b, std::string& out) {
         Schema got;
         Error e = client_.RestQueryProject(ctx, query(b), &got);
         out = got.name;
         return e;
       },
       true, "GET /spm/project?query=" + qForm, "", Md{{"Authorization", bearer}},
       "序列化查询参数错误", "proj"},
      {"UploadFileFromUrl",
       [&](bool, std::string& out) {
         TextResult r = client_.UploadFileFromUrl(ctx, "p7", "http://src/a.png", "/img", "a.png");
         out = r.text;
         return r.err;
       },
       true, "POST /core/mediaLibrary/saveFileFromUrl",
       R"({"fileUrl":"http://src/a.png","mediaLibraryPath":"/img","saveFileName":"a.png"})",
       Md{{"Authorization", bearer}, {"x-request-project", "p7"}}, "", "http://media/a.png"},
  };
  for (const Row& r : rows) {
    size_t grpcBefore = core_.Calls().size(), httpBefore = http_.Count();
    std::string result;
    Error err = bounded([&] { return r.call(false, result); });
    ASSERT_FALSE(err) << r.name << ": " << err.Text();
    EXPECT_EQ(result, r.result) << r.name;
    if (r.http) {
      ASSERT_EQ(http_.Count(), httpBefore + 1) << r.name;
      EXPECT_EQ(core_.Calls().size(), grpcBefore) << r.name;
      SeenRequest req = http_.Last();
      EXPECT_EQ(req.method + " " + req.target, r.procedure) << r.name;
      EXPECT_EQ(req.body, r.request) << r.name;
      Md sent;
      for (const char* h : {"Authorization", "x-request-project"}) {
        if (req.headers.count(h)) sent.emplace(h, req.header(h));
      }
      EXPECT_EQ(sent, r.sent) << r.name;
    } else {
      auto calls = core_.Finished();
      ASSERT_EQ(calls.size(), grpcBefore + 1) << r.name;
      EXPECT_EQ(http_.Count(), httpBefore) << r.name;
      const SeenCall& c = calls.back();
      EXPECT_EQ(c.method, r.procedure) << r.name;
      EXPECT_EQ(r.procedure == "Upload" ? c.uploaded : c.request, r.request) << r.name;
      EXPECT_EQ(c.metadata, r.sent) << r.name;
    }
    if (!r.encodeMsg.empty()) {
      std::string unused;
      EXPECT_EQ(r.call(true, unused).Text(), r.encodeMsg + ": json: unsupported value: NaN")
          << r.name;
      EXPECT_EQ(core_.Calls().size() + http_.Count(), grpcBefore + httpBefore + 1)
          << r.name << ": sent a query it could not encode";
    }
  }
}

TEST_F(BackupAndHttpCalls, UploadSendsChunksUntilTheSizeIsReached) {
  const std::string file = bytes(2500);
  struct Case {
    const char* name;
    ChunkedSource source;
    int64_t size;
    std::vector<size_t> chunks;
    std::string err;
  } cases[] = {
      {"whole file", {file, 4096}, 2500, {1024, 1024, 452}, ""},
      {"short reads", {file, 1000}, 2500, {1000, 1000, 500}, ""},
      // The bytes that come with the end of input are sent like any others.
      {"end with the last bytes", {file, 4096, true}, 2500, {1024, 1024, 452}, ""},
      {"size beyond the file", {file, 4096}, 3000, {1024, 1024, 452}, "读取备份文件错误:EOF"},
      // The total is tested after each chunk: 10 differs from 0.
      {"size 0", {bytes(10), 4096}, 0, {10}, "读取备份文件错误:EOF"},
      // An empty file: the end reaches size 0 at once, and no chunk is sent.
      {"empty source", {"", 4096}, 0, {}, ""},
      {"one empty chunk", {bytes(10), 0}, 0, {0}, ""},
  };
  for (auto& c : cases) {
    size_t before = core_.Calls().size();
    // A failed upload is cancelled: let the service see what the earlier
    // reads sent first.
    if (!c.err.empty()) {
      c.source.beforeEnd = [&](int earlierReads) {
        EXPECT_TRUE(testing::WaitFor([&] {
          auto calls = core_.Calls();
          return calls.size() == before + 1 &&
                 calls.back().chunks.size() == static_cast<size_t>(earlierReads);
        })) << c.name;
      };
    }
    Error err =
        bounded([&] { return client_.UploadBackup(Background(), "", "", c.size, c.source); });
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
    if (err) {
      EXPECT_FALSE(hasStack(err)) << c.name;
    }
    auto calls = core_.Finished();
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    const SeenCall& got = calls.back();
    EXPECT_EQ(got.method, "Upload");
    EXPECT_EQ(got.chunks, c.chunks) << c.name;
    size_t sent = 0;
    for (size_t s : c.chunks) sent += s;
    EXPECT_EQ(got.uploaded, file.substr(0, sent)) << c.name;
    // A failed upload is cancelled, never ended as if it were whole.
    EXPECT_EQ(got.cancelled, !c.err.empty()) << c.name;
    // An empty project and an empty password still travel; the service
    // token comes from the credential.
    EXPECT_EQ(
        got.metadata,
        (Md{{"authorization", "svc-token"}, {"password", ""}, {"x-request-project", "default"}}))
        << c.name;
  }
}

TEST_F(BackupAndHttpCalls, FilesOfAnySizeGoUpAndComeBackWhole) {
  testing::TempDir dir("backup");
  for (size_t size : {0, 1, 10, 1024, 2500}) {
    const std::string file = bytes(size);
    const std::string name = std::to_string(size);
    ASSERT_TRUE(testing::WriteFile(dir.File("in-" + name), file));
    std::ifstream in(dir.File("in-" + name), std::ios::binary);
    Client::StreamSource src(in);
    Error err = bounded([&] {
      return client_.UploadBackup(Background(), "p1", "pw", static_cast<int64_t>(size), src);
    });
    EXPECT_FALSE(err) << size << ": " << err.Text();
    SeenCall up = core_.Finished().back();
    EXPECT_EQ(up.uploaded, file) << size;
    EXPECT_FALSE(up.cancelled) << size;

    // The service sends back what it received, 1024 bytes at a time.
    core_.downloadChunks.clear();
    for (size_t at = 0; at < up.uploaded.size(); at += 1024)
      core_.downloadChunks.push_back(up.uploaded.substr(at, 1024));
    {
      std::ofstream out(dir.File("out-" + name), std::ios::binary);
      Client::StreamSink sink(out);
      err = bounded([&] { return client_.DownloadBackup(Background(), "p1", "b1", "pw", sink); });
      ASSERT_FALSE(err) << size << ": " << err.Text();
    }
    EXPECT_EQ(testing::ReadFile(dir.File("out-" + name)), file) << size;
  }
}

TEST_F(BackupAndHttpCalls, UploadGivesUpOnASourceWithoutProgress) {
  // Nothing and no end, read after read: given up after 100 reads in a row.
  StalledSource stalled;
  size_t finished = core_.Finished().size();
  Error err = bounded([&] { return client_.UploadBackup(Background(), "p1", "pw", 10, stalled); });
  EXPECT_EQ(err.Text(), "读取备份文件错误:multiple Read calls return no data or error");
  EXPECT_FALSE(hasStack(err));
  EXPECT_EQ(stalled.reads, 100);
  // The service records a cancelled call on its own time.
  ASSERT_TRUE(testing::WaitFor([&] { return core_.Finished().size() > finished; }));
  SeenCall up = core_.Finished().back();
  EXPECT_EQ(up.uploaded, "");
  EXPECT_TRUE(up.cancelled);

  // Reads that deliver now and then keep it going: 99 empty ones in a row
  // at most.
  StalledSource slow(100);
  finished = core_.Finished().size();
  err = bounded([&] { return client_.UploadBackup(Background(), "p1", "pw", 3, slow); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(slow.reads, 300);
  ASSERT_TRUE(testing::WaitFor([&] { return core_.Finished().size() > finished; }));
  EXPECT_EQ(core_.Finished().back().uploaded, "xxx");

  // The caller gives up: its context ends the upload at once.
  auto [ctx, cancel] = WithCancel(Background());
  StalledSource stopped;
  stopped.onRead = [&cancel = cancel](int n) {
    if (n == 3) cancel();
  };
  size_t before = core_.Calls().size();
  err = bounded([&] { return client_.UploadBackup(ctx, "p1", "pw", 10, stopped); });
  EXPECT_EQ(err.Text(), "grpc发送备份文件错误:rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(stopped.reads, 3);
  // Cancelled early, the call may not even have reached the service.
  auto calls = core_.Finished();
  for (size_t i = before; i < calls.size(); ++i) EXPECT_TRUE(calls[i].cancelled);
}

TEST_F(BackupAndHttpCalls, UploadFailures) {
  ChunkedSource src(bytes(10), 4096);
  // The password travels as given; the caller's own metadata does not.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  ASSERT_FALSE(client_.UploadBackup(ctx, "p1", "s3cret", 10, src));
  EXPECT_EQ(
      core_.Finished().back().metadata,
      (Md{{"authorization", "svc-token"}, {"password", "s3cret"}, {"x-request-project", "p1"}}));

  // The service's refusal after the chunks, as a status or as its reply.
  core_.uploadFailure = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong password");
  ChunkedSource src2(bytes(10), 4096);
  Error err = client_.UploadBackup(ctx, "p1", "bad", 10, src2);
  EXPECT_EQ(err.Text(), "CloseSend错误:rpc error: code = PermissionDenied desc = wrong password");
  EXPECT_FALSE(hasStack(err));

  core_.uploadFailure = grpc::Status::OK;
  core_.uploadReply.set_status(false);
  core_.uploadReply.set_info("备份文件错误");
  ChunkedSource src3(bytes(10), 4096);
  err = client_.UploadBackup(ctx, "p1", "pw", 10, src3);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<errors::ResponseError>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<errors::ResponseError>()->Message, "备份文件错误");

  // An expired call is the time-out error, before anything is read.
  ChunkedSource src4(bytes(10), 4096);
  auto [expired, cancel] = WithTimeout(Background(), 0ms);
  err = client_.UploadBackup(expired, "p1", "pw", 10, src4);
  EXPECT_EQ(err.Text(), "执行超时");
  EXPECT_EQ(src4.reads, 0);
  cancel();
}

TEST_F(BackupAndHttpCalls, DownloadWritesEachChunkAndLogsItsLength) {
  core_.downloadChunks = {bytes(1024), bytes(7)};
  CollectingSink sink;
  ::testing::internal::CaptureStderr();
  Error err = client_.DownloadBackup(Background(), "p1", "b1", "pw", sink);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sink.got, bytes(1024) + bytes(7));
  auto call = core_.Finished().back();
  EXPECT_EQ(call.method, "Download");
  EXPECT_EQ(call.request, "b1");
  EXPECT_EQ(call.metadata, (Md{{"authorization", "svc-token"},
                               {"id", "b1"},
                               {"password", "pw"},
                               {"x-request-project", "p1"}}));
  // One pair of lines per chunk, in order; the password is never logged.
  size_t a = log.find("数据长度:1024"), b = log.find("写入数据长度:1024"),
         c = log.find("数据长度:7"), d = log.find("写入数据长度:7");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos &&
              d != std::string::npos && a < b && b < c && c < d)
      << log;
  EXPECT_EQ(log.find("pw"), std::string::npos) << log;

  // No chunk at all: nothing written, no error; an empty id is sent.
  core_.downloadChunks.clear();
  CollectingSink empty;
  ASSERT_FALSE(client_.DownloadBackup(Background(), "", "", "", empty));
  EXPECT_EQ(empty.got, "");
  EXPECT_EQ(core_.Finished().back().metadata, (Md{{"authorization", "svc-token"},
                                                  {"id", ""},
                                                  {"password", ""},
                                                  {"x-request-project", "default"}}));
}

TEST_F(BackupAndHttpCalls, DownloadFailures) {
  // A sink that fails: the download is cancelled, or the service would go
  // on sending.
  core_.downloadChunks = {bytes(5)};
  core_.downloadEndless = true;
  CollectingSink full;
  full.fail = true;
  Error err = bounded([&] { return client_.DownloadBackup(Background(), "p1", "b1", "pw", full); });
  EXPECT_EQ(err.Text(), " w.Write错误: disk full");
  EXPECT_TRUE(hasStack(err));
  EXPECT_TRUE(core_.Finished().back().cancelled);
  core_.downloadEndless = false;

  // The service ends the stream with a failure after a chunk: what came
  // stays written.
  core_.downloadEnd = grpc::Status(grpc::StatusCode::INTERNAL, "broken");
  CollectingSink sink;
  err = client_.DownloadBackup(Background(), "p1", "b1", "pw", sink);
  EXPECT_EQ(err.Text(), "stream.Recv错误: rpc error: code = Internal desc = broken");
  EXPECT_TRUE(hasStack(err));
  EXPECT_EQ(sink.got, bytes(5));

  auto [expired, cancel] = WithTimeout(Background(), 0ms);
  EXPECT_EQ(client_.DownloadBackup(expired, "p1", "b1", "pw", sink).Text(), "执行超时");
  cancel();
}

TEST_F(BackupAndHttpCalls, StreamsToAnUnreachableServiceCannotBeOpened) {
  // The only instance of the core service listens nowhere.
  put("core", {"grpc://127.0.0.1:" + std::to_string(testing::FreePort())});
  // Neither stream gets to move a byte: both are reported as not opened.
  ChunkedSource src(bytes(10), 4096);
  Error up = client_.UploadBackup(Background(), "p1", "pw", 10, src);
  EXPECT_EQ(up.Text().rfind("请求错误: rpc error: code = ", 0), 0u) << up.Text();
  EXPECT_TRUE(hasStack(up));
  CollectingSink sink;
  Error down = client_.DownloadBackup(Background(), "p1", "b1", "pw", sink);
  EXPECT_EQ(down.Text().rfind("请求错误: rpc error: code = ", 0), 0u) << down.Text();
}

TEST_F(BackupAndHttpCalls, ExportAndImportReturnTheResultText) {
  std::map<std::string, int> q{{"b", 2}, {"a", 1}};
  core_.reply = okReply(R"({"file":"x.zip"})");
  TextResult r = client_.ExportBackup(Background(), "p1", q);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, R"({"file":"x.zip"})");
  auto call = core_.Finished().back();
  EXPECT_EQ(call.method, "Export");
  EXPECT_EQ(call.request, R"({"a":1,"b":2})");
  EXPECT_EQ(call.metadata, (Md{{"authorization", "svc-token"}, {"x-request-project", "p1"}}));

  core_.reply = okReply();
  r = client_.ImportBackup(Background(), "", nullptr);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(core_.Finished().back().method, "Import");
  EXPECT_EQ(core_.Finished().back().request, "null");

  core_.reply.set_status(false);
  core_.reply.set_info("no backup");
  core_.reply.set_result("ignored");
  r = client_.ExportBackup(Background(), "", nullptr);
  EXPECT_EQ(r.text, "");
  ASSERT_NE(r.err.As<errors::ResponseError>(), nullptr);

  size_t calls = core_.Calls().size();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  r = client_.ImportBackup(Background(), "", bad);
  EXPECT_EQ(r.err.Text(), "序列化查询参数为空: json: unsupported value: NaN");
  EXPECT_EQ(core_.Calls().size(), calls);
}

TEST_F(BackupAndHttpCalls, HttpQueriesSendTheQueryAsFormText) {
  http_.SetReply("/core/t/schema", 200, R"({"name":"tank"})");
  Schema got;
  ASSERT_FALSE(client_.RestQueryTableSchema(Background(), "", nullptr, &got));
  EXPECT_EQ(got.name, "tank");
  SeenRequest req = http_.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/core/t/schema");
  // The body {} (our test server does not read bodies of GET requests).
  EXPECT_EQ(req.header("Content-Length"), "2");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("x-request-project"), "default");
  EXPECT_EQ(req.header("Request-Type"), "service");
  EXPECT_EQ(req.header("Authorization"), "Bearer svc-token");

  struct Case {
    Payload query;
    std::string target;
  };
  std::map<std::string, std::string> blank{{"name", "a b"}};
  const Schema* none = nullptr;
  std::string odd = "ü/&=*+~._-";
  Case cases[] = {
      {blank, "/core/t/schema?query=%7B%22name%22%3A%22a+b%22%7D"},
      {none, "/core/t/schema?query=null"},
      {odd, "/core/t/schema?query=%22%C3%BC%2F%5Cu0026%3D%2A%2B~._-%22"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(client_.RestQueryTableSchema(Background(), "p1", c.query, nullptr));
    EXPECT_EQ(http_.Last().target, c.target);
    EXPECT_EQ(http_.Last().header("x-request-project"), "p1");
  }

  // The project query: its own path, no project header.
  http_.SetReply("/spm/project", 200, R"({"name":"proj"})");
  ASSERT_FALSE(client_.RestQueryProject(Background(), blank, &got));
  EXPECT_EQ(got.name, "proj");
  req = http_.Last();
  EXPECT_EQ(req.target, "/spm/project?query=%7B%22name%22%3A%22a+b%22%7D");
  EXPECT_EQ(req.header("x-request-project"), "<none>");
  EXPECT_EQ(req.header("Authorization"), "Bearer svc-token");

  // Encoding failures send nothing, each with its own message.
  size_t sent = http_.Count();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  EXPECT_EQ(client_.RestQueryTableSchema(Background(), "", bad, nullptr).Text(),
            "序列化查询参数为空: json: unsupported value: NaN");
  EXPECT_EQ(client_.RestQueryProject(Background(), bad, nullptr).Text(),
            "序列化查询参数错误: json: unsupported value: NaN");
  EXPECT_EQ(http_.Count(), sent);
}

TEST_F(BackupAndHttpCalls, HttpQueryFailures) {
  // A failed reply is the HTTP client's error, unchanged.
  http_.SetReply("/core/t/schema", 404, R"({"code":100030002,"message":"表不存在"})");
  Error err = client_.RestQueryTableSchema(Background(), "", nullptr, nullptr);
  ASSERT_NE(err.As<errors::ResponseError>(), nullptr) << err.Text();
  EXPECT_EQ(err.As<errors::ResponseError>()->Code, 100030002);
  EXPECT_EQ(err.As<errors::ResponseError>()->StatusCode, 404);

  // An expired request: the time-out error for the schema query only.
  http_.SetSlow(true);
  {
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    EXPECT_EQ(client_.RestQueryTableSchema(ctx, "", nullptr, nullptr).Text(), "执行超时");
    cancel();
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    Error e = client_.RestQueryProject(ctx, nullptr, nullptr);
    EXPECT_TRUE(e);
    EXPECT_NE(e.Text(), "执行超时");
    cancel();
  }
  http_.SetSlow(false);
}

TEST_F(BackupAndHttpCalls, UploadFileFromUrlReturnsTheStoredAddress) {
  const std::string path = "/core/mediaLibrary/saveFileFromUrl";
  struct Case {
    int status;
    std::string reply;
    std::string url, err;
  } cases[] = {
      {200, R"({"url":"http://media/a.png","size":3})", "http://media/a.png", ""},
      {200, R"({"url":5})", "", "上传媒体库成功, 但返回文件的 url 不是字符串, 5"},
      {200, R"({"url":null})", "", "上传媒体库成功, 但返回文件的 url 不是字符串, <nil>"},
      {200, R"({"url":{"b":[1,2.5],"a":true}})", "",
       "上传媒体库成功, 但返回文件的 url 不是字符串, map[a:true b:[1 2.5]]"},
      {200, R"({"path":"x"})", "", "上传媒体库成功, 但未返回文件的 url"},
      {200, "null", "", "上传媒体库成功, 但未返回文件的 url"},
      {500, R"({"code":1,"message":"fetch failed"})", "", "请求错误: fetch failed"},
  };
  for (const auto& c : cases) {
    http_.SetReply(path, c.status, c.reply);
    TextResult r = client_.UploadFileFromUrl(Background(), "", "http://src/a b.png", "/img", "");
    EXPECT_EQ(r.text, c.url) << c.reply;
    EXPECT_EQ(r.err ? r.err.Text() : "", c.err) << c.reply;
  }
  SeenRequest req = http_.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, path);
  EXPECT_EQ(req.body,
            R"({"fileUrl":"http://src/a b.png","mediaLibraryPath":"/img","saveFileName":""})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("x-request-project"), "default");
}

}  // namespace
}  // namespace kestrune::apiclient
