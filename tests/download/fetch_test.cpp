// Opening assets and fetching files against the stand-in server on
// 127.0.0.1 (real sockets, real files): ranges and entity tags, redirects to
// the storage listener without the token, error answers, and Fetch with what
// it finds on disk and what a misbehaving server sends.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/download.h"
#include "kamvio/client.h"
#include "net/curl_transport.h"
#include "support.h"

namespace kms {
namespace {

using kms::testing::AssetServer;
using kms::testing::fault;
using kms::testing::fileSize;
using kms::testing::kDLToken;
using kms::testing::pattern;
using kms::testing::sameBytes;
using kms::testing::slurp;
using kms::testing::spit;
using kms::testing::TempDir;
using ::testing::HasSubstr;

// A client of `srv` on its own transport: its connections close when the
// test's transport goes (before the server, which then stops at once).
kamvio::Client clientFor(const devserver::Server& srv, std::shared_ptr<net::Transport> t,
                         const std::string& token = kDLToken) {
  net::Client http;
  http.transport = std::move(t);
  auto c = kamvio::Client::New(srv.BaseURL(), token, "kamvio-uploader/test", http);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// Takes the content by non-const reference because reading uses the body up. A read error fails
// the test at once and returns an empty string, so the caller's byte comparison fails as well.
std::string readBody(kamvio::Content& c) {
  auto r = net::ReadAll(*c.Body);
  EXPECT_TRUE(r) << r.error().Text();
  c.Body->Close();
  return r ? *r : "";
}

// ---- Open ----

class OpenTest : public ::testing::Test {
 protected:
  AssetServer s;
  // Declared after `s` so that it is destroyed before it: members go in reverse order, and the
  // client connections have to close before the server stops.
  std::shared_ptr<net::Transport> transport = net::NewCurlTransport();
  const std::string content = pattern(300000, 1);
  // Initialised from both `s` and `content`, so it has to stay below them. The asset belongs to no
  // collection, which the project listing test relies on.
  kamvio::RemoteFile f = s.add({.name = "a.jpg", .content = content});
  // Hides the namespace-level function of the same name, hence the qualified call inside. It fills
  // in the fixture's transport, so clients made here share its connections and its lifetime.
  kamvio::Client clientFor(const devserver::Server& srv, const std::string& token = kDLToken) {
    return kms::clientFor(srv, transport, token);
  }
};

TEST_F(OpenTest, RangesAndEntityTags) {
  struct Case {
    const char* what;
    int64_t offset;
    std::string etag;
    // Makes the server answer a range request with the complete file, as a server that knows no
    // ranges would.
    bool ignoreRange;
    // what the server saw and what Open gives
    std::string wantRange, wantIfRange;
    // Where the returned body starts, which may differ from the offset asked for. A 0 after asking
    // for 1000 tells the caller that the file starts over and the bytes it already holds must not
    // be kept in front.
    int64_t wantOffset;
  } cases[] = {
      {"whole file; a tag alone sends nothing", 0, *f.SHA256, false, "", "", 0},
      {"resumed while the tag matches", 1000, *f.SHA256, false, "bytes=1000-", "\"" + *f.SHA256 + "\"", 1000},
      {"resumed without a tag", 2000, "", false, "bytes=2000-", "", 2000},
      {"the tag changed: the whole file", 1000, "other", false, "bytes=1000-", "\"other\"", 0},
      {"a server without ranges: the whole file", 1000, *f.SHA256, true, "bytes=1000-", "\"" + *f.SHA256 + "\"", 0},
  };
  auto client = clientFor(*s.srv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew in every case, so that the `ignoreRange` of one case does not carry over to the
    // next.
    s.srv->SetAssets({.ignore_range = c.ignoreRange});
    // The cases share one asset and its request log grows from case to case, so the check below is
    // for one request more than before, not for one in total.
    const size_t before = s.requests(f.ID).size();
    auto got = client.Open(Context::Background(), f.ID, c.offset, c.etag);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Offset, c.wantOffset);
    // The size of the whole file also for a partial answer: resuming at 1000 brings 299000 bytes,
    // yet Total stays 300000.
    EXPECT_EQ(got->Total, static_cast<int64_t>(content.size()));
    // The tag comes back without the quotes that the If-Range header carries, in the same form in
    // which Open takes it.
    EXPECT_EQ(got->ETag, *f.SHA256);
    // Compared from the offset Open reported, not from the one asked for. With the changed tag
    // that means all 300000 bytes although the request said 1000.
    EXPECT_TRUE(sameBytes(readBody(*got), content.substr(static_cast<size_t>(c.wantOffset))));
    auto reqs = s.requests(f.ID);
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().range, c.wantRange);
    EXPECT_EQ(reqs.back().if_range, c.wantIfRange);
    EXPECT_TRUE(reqs.back().authorization);
  }
}

TEST_F(OpenTest, ErrorAnswers) {
  auto stream = s.add({.name = "v.mp4", .content = "", .stream = true});
  // Listed as downloadable, but the server has no bytes: the 409 of a stream.
  auto gone = s.add({.name = "g.mp4", .content = "", .stream = true, .downloadable = true});
  // Uses the accepted token. The first, third and fourth errors go through this client, so they
  // cannot come from authorization.
  auto ok = clientFor(*s.srv);
  auto o = ok.Open(Context::Background(), gone.ID, 0, "");
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(kamvio::ErrNoOriginal));
  EXPECT_EQ(o.error().Text(), "server nemá originál tohoto souboru (video ve Streamu)");

  // The asset exists and has its bytes, so the token is the one thing that can make this request
  // fail.
  auto bad = clientFor(*s.srv, "revoked");
  o = bad.Open(Context::Background(), f.ID, 0, "");
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(kamvio::ErrUnauthorized)) << o.error().Text();

  o = ok.Open(Context::Background(), "nope", 0, "");
  ASSERT_FALSE(o);
  // `As` gives a pointer to the typed error, or null when the error is of another kind, so it is
  // asserted before the fields are read.
  const auto* api = o.error().As<kamvio::APIError>();
  ASSERT_NE(api, nullptr) << o.error().Text();
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "asset_not_found");

  // The fault hits a single request. Open therefore has to pass the 503 on without a second try,
  // which would succeed and fail this test; trying again is left to Fetch.
  s.srv->AddFault(fault("/api/v1/assets/", devserver::FaultKind::Status, 1));
  o = ok.Open(Context::Background(), f.ID, 0, "");
  ASSERT_FALSE(o);
  ASSERT_NE(o.error().As<kamvio::APIError>(), nullptr);
  EXPECT_EQ(o.error().As<kamvio::APIError>()->Status, 503);
  (void)stream;
}

TEST_F(OpenTest, StorageRedirectsCarryNoToken) {
  auto client = clientFor(*s.srv);
  struct Case {
    // Further redirects within the storage listener, on top of the first one that leads there from
    // the API.
    int hops;
    bool ok;
  } cases[] = {{0, true}, {3, true}, {4, false}, {1000, false}};
  // The limit is five requests. Three hops need exactly five (API, storage, three more) and pass;
  // four hops would need a sixth and are refused. The case of 1000 shows that the chain is cut at
  // the limit and not followed to its end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hops);
    s.srv->SetAssets({.storage = true, .storage_hops = c.hops});
    const size_t before = s.srv->AssetRequests().size();
    // Asks from byte 5 with the matching tag, so the test also shows that the range survives the
    // redirects.
    auto got = client.Open(Context::Background(), f.ID, 5, *f.SHA256);
    auto reqs = s.srv->AssetRequests();
    // The server's log runs on across the cases. Dropping the older entries leaves this case's
    // chain, with the API request in front.
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Offset, 5);
      EXPECT_TRUE(sameBytes(readBody(*got), content.substr(5)));
      // One request to the API, one to storage and one for each hop: 2 with no hops, 5 with three.
      ASSERT_EQ(reqs.size(), static_cast<size_t>(c.hops) + 2);
      // A 206 from the last storage request, not a 200: the listener at the end of the chain saw
      // the range and honoured it.
      EXPECT_EQ(reqs.back().status, 206);
      EXPECT_EQ(reqs.back().range, "bytes=5-");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr("příliš mnoho přesměrování"));
      // The fifth request is never made.
      EXPECT_EQ(reqs.size(), 5u);
      // The storage URL's signature does not show in the error.
      EXPECT_THAT(got.error().Text(), HasSubstr("signature=%3Cskryto%3E"));
    }
    // Checked before the loop, which would pass without testing anything if no redirect had been
    // followed.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.front().listener, "api");
    EXPECT_TRUE(reqs.front().authorization);
    // Starts at 1 because the first request is the one that must carry the token. Sending it on to
    // storage would hand the account's credentials to another host.
    for (size_t i = 1; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].listener, "storage");
      EXPECT_FALSE(reqs[i].authorization) << "request " << i;
    }
  }
}

// The whole project's files: its collections in order, each with its title,
// then the photos in no collection, which are asked for only when the server
// counts some.
TEST_F(OpenTest, ProjectFilesListsCollectionsThenThePhotosInNone) {
  // The positions decide the order of the listing, so "Obřad" comes before "Hostina" in the
  // results below.
  for (const auto& [id, title, position] :
       std::vector<std::tuple<std::string, std::string, int>>{{"c1", "Obřad", 0}, {"c2", "Hostina", 1}}) {
    devserver::Collection c;
    c.id = id;
    c.project_id = kms::testing::kProjectID;
    c.title = title;
    c.position = position;
    s.srv->AddCollection(c);
  }
  // The photo of the second collection is added first on purpose: if the listing followed the
  // order of adding, x.jpg would come out before y.cr3.
  s.add({.name = "x.jpg", .content = "xx", .collection = "c2"});
  s.add({.name = "y.cr3",
         .content = "yy",
         .collection = "c1",
         .extra = {s.derivative("thumb_standard", "image/png", "\x89PNG\r\n\x1a\n")}});
  auto client = clientFor(*s.srv);
  // Joins title and name, so that one comparison covers the order, the collection title set on
  // each file and the file name.
  auto names = [](const std::vector<kamvio::RemoteFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.CollectionTitle + "/" + f.Name);
    return out;
  };

  // With an empty kind the originals are listed. The last entry is the fixture's a.jpg, which is
  // in no collection and comes under the title "Mimo kolekce".
  auto all = client.ProjectFiles(Context::Background(), kms::testing::kProjectID, "");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(names(*all), ::testing::ElementsAre("Obřad/y.cr3", "Hostina/x.jpg", "Mimo kolekce/a.jpg"));
  // With a kind given, files that lack this derivative drop out, here x.jpg and a.jpg. The name is
  // made of the original's stem, the kind and an extension for the image type: y.cr3 becomes
  // y.thumb_standard.png, not y.cr3.
  auto thumbs = client.ProjectFiles(Context::Background(), kms::testing::kProjectID, "thumb_standard");
  ASSERT_TRUE(thumbs) << thumbs.error().Text();
  EXPECT_THAT(names(*thumbs), ::testing::ElementsAre("Obřad/y.thumb_standard.png"));

  // Without photos in no collection the unassigned listing is not asked for.
  AssetServer other;
  devserver::Collection c;
  c.id = "c1";
  c.project_id = kms::testing::kProjectID;
  c.title = "Obřad";
  other.srv->AddCollection(c);
  other.add({.name = "z.jpg", .content = "zz", .collection = "c1"});
  auto otherTransport = net::NewCurlTransport();  // goes before `other`, so its connection does not hold it
  auto only =
      kms::clientFor(*other.srv, otherTransport).ProjectFiles(Context::Background(), kms::testing::kProjectID, "");
  ASSERT_TRUE(only) << only.error().Text();
  EXPECT_THAT(names(*only), ::testing::ElementsAre("Obřad/z.jpg"));
  // The result alone would not show a needless request, since an empty answer adds no file. The
  // server's own count does.
  EXPECT_EQ(other.srv->Requests("GET", "/api/v1/projects/pr1/photos"), 0);

  // The first failing request ends it with its error.
  s.srv->AddFault(fault("/api/v1/collections/c2/photos", devserver::FaultKind::Status, 1, 0, {}, 404));
  // The listing of c1 still succeeds before c2 answers 404. The call must nevertheless return the
  // error and not the files found so far, which would look like a complete project.
  auto failed = client.ProjectFiles(Context::Background(), kms::testing::kProjectID, "");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<kamvio::APIError>(), nullptr) << failed.error().Text();
  EXPECT_EQ(failed.error().As<kamvio::APIError>()->Status, 404);
}

// A transport that answers 206 with a range that starts elsewhere.
class wrongRange : public net::Transport {
 public:
  // A body that is empty from the start and records that it was closed. The flag lives in the
  // transport because the body goes away with the response, before the test looks at it.
  class body : public net::Body {
   public:
    explicit body(std::atomic<bool>* closed) : closed_(closed) {}
    // Zero bytes mean the end of the body, so code that did read on would finish instead of
    // hanging.
    Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    void Close() override { closed_->store(true); }

   private:
    std::atomic<bool>* closed_;
  };
  // Gives the same answer whatever was asked, so any offset other than 0 gets a range that does
  // not fit.
  Result<net::Response> RoundTrip(const net::Request& req) override {
    net::Response r;
    r.status = 206;
    r.header.Set("Content-Range", "bytes 0-99/100");
    r.body = std::make_unique<body>(&closed);
    r.request = req;
    return r;
  }
  // Atomic and outside the body, so it can be read after the response and its body are gone.
  std::atomic<bool> closed{false};
};

TEST(Open, OtherRangeIsRefusedAndClosed) {
  auto t = std::make_shared<wrongRange>();
  net::Client http;
  http.transport = t;
  // No connection to this address is made: the transport above answers in place of the network.
  auto c = kamvio::Client::New("http://127.0.0.1:9", "tok", "", http);
  ASSERT_TRUE(c);
  // Asked from 50, answered from 0. If Open accepted this, a caller appending to its first 50
  // bytes would end up with a damaged file, so it has to be an error and not a changed Offset.
  auto got = c->Open(Context::Background(), "a1", 50, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "server poslal jiný rozsah (\"bytes 0-99/100\"), čekal jsem od 50");
  // A refused answer never reaches the caller, so nobody else could close its body; Open has to do
  // it on this path.
  EXPECT_TRUE(t->closed.load());
}

// ---- Fetch ----

class FetchTest : public ::testing::Test {
 protected:
  AssetServer s;
  // Declared after the server so that it is destroyed first and its connections do not hold the
  // server up.
  std::shared_ptr<net::Transport> transport = net::NewCurlTransport();
  TempDir dir;
  kamvio::Client clientFor(const devserver::Server& srv, const std::string& token = kDLToken) {
    return kms::clientFor(srv, transport, token);
  }
  // The (done, total) pairs of the latest `fetch` call, in the order they were reported.
  std::vector<std::pair<int64_t, int64_t>> progress;

  // Runs the real planning for a single file, so Dest follows the same naming rules as in a
  // download. A file without an original is planned too, which is why `front` is valid for the
  // stream case as well; Fetch is what refuses it.
  download::Item item(const kamvio::RemoteFile& f) {
    auto items = download::Plan(dir.path(), "Svatba", "", {f});
    return items.front();
  }
  // With the default of two retries a fetch makes at most three requests that fail for a passing
  // reason.
  Outcome<download::Fetched> fetch(const download::Item& it, int retries = 2, const std::string& token = kDLToken,
                                   const Context& ctx = Context::Background()) {
    progress.clear();
    // The wait between tries is cut to one millisecond, so the cases that use up their retries
    // stay quick.
    return download::Fetch(
        ctx, download::OpenerOf(clientFor(*s.srv, token)), retries, [](int) { return std::chrono::milliseconds(1); },
        [this](int64_t done, int64_t total) { progress.emplace_back(done, total); }, it);
  }
};

TEST_F(FetchTest, FreshFileIsVerifiedPlacedAndDated) {
  const std::string content = pattern(3 << 20, 2);
  auto f = s.add({.name = "IMG_0001.jpg", .content = content});
  auto it = item(f);
  auto r = fetch(it);
  ASSERT_TRUE(r) << r.error->Text();
  EXPECT_EQ(r.value.Outcome, "fetched");
  EXPECT_EQ(r.value.Path, dir.path() + "/Svatba/Obřad/IMG_0001.jpg");
  EXPECT_EQ(r.value.Bytes, static_cast<int64_t>(content.size()));
  struct stat st {};
  ASSERT_EQ(::stat(r.value.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  // Both times are checked, access as well as modification: a file left with the time of its
  // download would fail here.
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_TRUE(sameBytes(slurp(r.value.Path), content));
  // The bytes are collected under the .part name and the finished file takes its own name after
  // verification, so nothing may be left behind.
  EXPECT_FALSE(std::filesystem::exists(r.value.Path + ".part"));
  // Progress after every write, growing to the size.
  ASSERT_FALSE(progress.empty());
  // Strictly growing: a report that repeats the last count or falls back would fail.
  for (size_t i = 1; i < progress.size(); i++) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back(),
            std::make_pair(static_cast<int64_t>(content.size()), static_cast<int64_t>(content.size())));
  ASSERT_EQ(s.requests(f.ID).size(), 1u);
  // With nothing on disk the request carries no range at all, not "bytes=0-".
  EXPECT_EQ(s.requests(f.ID)[0].range, "");
}

// What is on disk before the fetch decides where the file goes and what is
// asked of the server.
TEST_F(FetchTest, DiskStateTable) {
  const std::string content = pattern(200000, 3);
  // The equal size matters: a comparison by size alone would take this file for the wanted one and
  // skip the download.
  const std::string other = pattern(200000, 4);  // same size, other bytes
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name in the folder -> content
    // Absent is written as "-" because an empty string would mean a .part file of zero bytes.
    std::string part;                                        // ".part" of the planned name; "-" none
    const char* outcome;
    std::string path;  // where the file ends up
    int requests;
    std::string range;  // of the first request
  } cases[] = {
      {"identical file present: skipped, no request", {{"x.jpg", content}}, "-", "skipped", "x.jpg", 0, ""},
      {"another file holds the name", {{"x.jpg", other}}, "-", "fetched", "x (2).jpg", 1, ""},
      {"two others hold the names", {{"x.jpg", other}, {"x (2).jpg", "short"}}, "-", "fetched", "x (3).jpg", 1, ""},
      {"the copy in (2) is identical", {{"x.jpg", other}, {"x (2).jpg", content}}, "-", "skipped", "x (2).jpg", 0, ""},
      {"a folder holds the name", {{"x.jpg/inner", "y"}}, "-", "fetched", "x (2).jpg", 1, ""},
      {"half a .part: resumed", {}, content.substr(0, 70000), "fetched", "x.jpg", 1, "bytes=70000-"},
      {"a .part longer than the file: from 0", {}, content + "extra", "fetched", "x.jpg", 1, ""},
      {"a complete .part: only verified", {}, content, "fetched", "x.jpg", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left, since a finished x.jpg would turn the next case into a
    // skip.
    std::filesystem::remove_all(dir.path() + "/Svatba");
    // A new asset for every case, so the log read through its ID holds this case's requests alone
    // and needs no count from before.
    auto f = s.add({.name = "x.jpg", .content = content});
    auto it = item(f);
    const std::string folder = dir.path() + "/Svatba/Obřad/";
    for (const auto& [name, data] : c.files) spit(folder + name, data);
    // The .part belongs to the planned name. Its length decides the request: 70000 of 200000 bytes
    // resume at 70000, 200005 bytes cannot be a beginning of the file and start over, and exactly
    // 200000 need just the hash.
    if (c.part != "-") spit(it.Dest + ".part", c.part);
    auto r = fetch(it);
    ASSERT_TRUE(r) << r.error->Text();
    EXPECT_EQ(r.value.Outcome, c.outcome);
    EXPECT_EQ(r.value.Path, folder + c.path);
    EXPECT_TRUE(sameBytes(slurp(folder + c.path), content));
    // Files that were there before must come out byte for byte as they were, whether they led to a
    // skip or to a numbered name.
    for (const auto& [name, data] : c.files)
      EXPECT_TRUE(sameBytes(slurp(folder + name), data)) << name << " was changed";
    auto reqs = s.requests(f.ID);
    ASSERT_EQ(reqs.size(), static_cast<size_t>(c.requests));
    if (c.requests > 0) {
      EXPECT_EQ(reqs[0].range, c.range);
    }
    // A range has to come with If-Range. Without it, a file changed on the server would be joined
    // to the old beginning.
    if (!c.range.empty()) {
      EXPECT_EQ(reqs[0].if_range, "\"" + *f.SHA256 + "\"");
    }
  }
}

// A server that misbehaves: what is counted, what stays on disk.
TEST_F(FetchTest, BadServerTable) {
  const std::string content = pattern(1 << 20, 5);
  struct Case {
    const char* what;
    AssetServer::AssetSpec spec;
    std::string part;  // ".part" before; "-" none
    bool ignoreRange;
    // Also empty for the listed size that is too large: that case fails, but its text is not
    // compared. So `partKept` is needed as well to tell success from failure.
    std::string error;  // "" : fetched
    bool partKept;
    // Three means the first try and both retries; one means the failure was final; zero means
    // Fetch refused before asking the server.
    int requests;
  } cases[] = {
      {"a server without ranges sends it all: not doubled",
       {.name = "r.jpg", .content = content},
       content.substr(0, 1000),
       true,
       "",
       false,
       1},
      {"wrong SHA-256: deleted, not tried again",
       {.name = "s.jpg", .content = content, .sha = std::string(64, 'e')},
       "-",
       false,
       "stažený soubor má jiný SHA-256 než na serveru",
       false,
       1},
      {"a listed size below the real one: the hash fails",
       {.name = "t.jpg", .content = content, .size = 1000},
       "-",
       false,
       "stažený soubor má jiný SHA-256 než na serveru",
       false,
       1},
      {"a listed size above the real one: retried, then failed, kept",
       {.name = "u.jpg", .content = content, .size = (1 << 20) + 10},
       "-",
       false,
       "",
       true,
       3},
      {"no size",
       {.name = "n.jpg", .content = content, .noSize = true},
       "-",
       false,
       "server neposlal velikost nebo SHA-256 souboru n.jpg",
       false,
       0},
      {"no SHA-256",
       {.name = "m.jpg", .content = content, .noSHA = true},
       "-",
       false,
       "server neposlal velikost nebo SHA-256 souboru m.jpg",
       false,
       0},
      {"kept only as a stream",
       {.name = "v.mp4", .content = "", .stream = true},
       "-",
       false,
       "server nemá originál tohoto souboru (video ve Streamu)",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the first case the whole file arrives although 1000 bytes are already in the .part.
    // Appending it would make the file 1000 bytes too long and fail the hash, so the .part has to
    // be started over.
    s.srv->SetAssets({.ignore_range = c.ignoreRange});
    auto f = s.add(c.spec);
    auto it = item(f);
    if (c.part != "-") spit(it.Dest + ".part", c.part);
    auto r = fetch(it);
    // The single successful case is the one with neither an error text nor a kept .part.
    if (c.error.empty() && !c.partKept) {
      ASSERT_TRUE(r) << r.error->Text();
      EXPECT_TRUE(sameBytes(slurp(it.Dest), content));
    } else {
      ASSERT_FALSE(r);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error->Text(), c.error);
      }
      // Whatever went wrong, nothing may stand under the final name, where it would pass for a
      // good file.
      EXPECT_FALSE(std::filesystem::exists(it.Dest));
    }
    // A .part with a wrong hash is useless and goes; one that is merely too short is kept, because
    // a later run can continue from it.
    EXPECT_EQ(std::filesystem::exists(it.Dest + ".part"), c.partKept);
    EXPECT_EQ(s.requests(f.ID).size(), static_cast<size_t>(c.requests));
  }
}

TEST_F(FetchTest, DroppedConnectionResumesWithoutRefetching) {
  const std::string content = pattern(4 << 20, 6);
  auto f = s.add({.name = "big.jpg", .content = content});
  // Drops the connection once, after 3 MiB of the 4, so the second request is served normally.
  s.srv->AddFault(fault("/api/v1/assets/" + f.ID, devserver::FaultKind::DropResponse, 1, 3 << 20));
  auto it = item(f);
  auto r = fetch(it);
  ASSERT_TRUE(r) << r.error->Text();
  EXPECT_TRUE(sameBytes(slurp(it.Dest), content));
  auto reqs = s.requests(f.ID);
  // Exactly two requests. The start of the second depends on how much arrived before the drop, so
  // only the form of its range is checked below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range, "");
  // The second request continues from what the first left in the .part file:
  // no byte comes twice.
  EXPECT_THAT(reqs[1].range, ::testing::StartsWith("bytes="));
  // The size of the file, not the smaller amount that the second request brought.
  EXPECT_EQ(r.value.Bytes, static_cast<int64_t>(content.size()));
}

TEST_F(FetchTest, RetriesTransientErrorsButNotARejectedToken) {
  const std::string content = pattern(5000, 7);
  auto f = s.add({.name = "e.jpg", .content = content});
  // Two failures and then an answer: just what the default of two retries can bear, so three
  // requests in total.
  s.srv->AddFault(fault("/api/v1/assets/", devserver::FaultKind::Status, 2, 0, {}, 502));
  auto r = fetch(item(f));
  ASSERT_TRUE(r) << r.error->Text();
  EXPECT_EQ(s.srv->Requests("GET", "/api/v1/assets/" + f.ID), 3);

  auto g = s.add({.name = "g.jpg", .content = content});
  // Five retries are allowed, yet the count below must be one. The same token would be refused
  // again, so a rejected token ends the fetch at once.
  r = fetch(item(g), 5, "revoked");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error->Is(kamvio::ErrUnauthorized));
  EXPECT_EQ(s.srv->Requests("GET", "/api/v1/assets/" + g.ID), 1);
}

TEST_F(FetchTest, CancelledMidFileKeepsThePart) {
  const std::string content = pattern(2 << 20, 8);
  auto f = s.add({.name = "c.jpg", .content = content});
  s.srv->AddFault(
      fault("/api/v1/assets/" + f.ID, devserver::FaultKind::StallResponse, 1, 1 << 20, std::chrono::seconds(30)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto it = item(f);
  // Cancels from a second thread because the fetch below blocks this one. It waits until the
  // server has sent the first half, so the cancel falls in the middle of the transfer and not
  // before it.
  std::jthread canceller([&, cancel = cancel] {
    ASSERT_TRUE(s.srv->WaitAssetBytes(f.ID, 1 << 20, std::chrono::seconds(20)));
    cancel();
  });
  auto r = fetch(it, 5, kDLToken, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error->Is(ErrCanceled)) << r.error->Text();
  EXPECT_TRUE(std::filesystem::exists(it.Dest + ".part"));
  // An upper bound and not an equality: the server has sent 1 MiB, but the cancel may come before
  // the client has written all of it.
  EXPECT_LE(fileSize(it.Dest + ".part"), 1 << 20);
  EXPECT_FALSE(std::filesystem::exists(it.Dest));
  // Five retries were allowed, but a cancel must not count as a passing error that is tried again.
  EXPECT_EQ(s.requests(f.ID).size(), 1u);
  s.srv->ClearFaults();
}

TEST_F(FetchTest, AFileThatAppearsDuringTheTransferIsNotReplaced) {
  const std::string content = pattern(3 << 20, 9);
  auto f = s.add({.name = "d.jpg", .content = content});
  auto it = item(f);
  // Progress is reported many times during the transfer; the flag makes the first report alone
  // plant the file.
  bool planted = false;
  auto r = download::Fetch(
      Context::Background(), download::OpenerOf(clientFor(*s.srv)), 1, nullptr,
      [&](int64_t, int64_t) {
        if (planted) return;
        planted = true;
        // By now Fetch has chosen its target and is writing the .part, so the name was free when
        // it looked. Moving the finished file there without checking again would destroy the
        // planted one.
        spit(it.Dest, "a card copy of the user's");
      },
      it);
  ASSERT_TRUE(r) << r.error->Text();
  EXPECT_EQ(slurp(it.Dest), "a card copy of the user's");
  // The finished download moves on to the next free name, as if the other file had been there from
  // the start.
  EXPECT_EQ(r.value.Path, dir.path() + "/Svatba/Obřad/d (2).jpg");
  EXPECT_TRUE(sameBytes(slurp(r.value.Path), content));
}

TEST_F(FetchTest, HashingWhatIsOnDiskStopsWhenCancelled) {
  // Twenty files of the planned size under the planned name and its series:
  // each must be hashed to tell it from the one to download.
  const std::string want = pattern(1 << 20, 10);
  const std::string planned = dir / "h.jpg";
  // Candidate 1 is the planned name itself and the numbered names follow. The seeds 101 to 120
  // differ from the 10 of the wanted content, so no file matches.
  for (int n = 1; n <= 20; n++) spit(download::candidateName(planned, n), pattern(1 << 20, 100 + n));
  const std::string sha = kms::testing::Sha256Hex(want);

  auto free = download::placeFor(Context::Background(), planned, 1 << 20, sha);
  ASSERT_TRUE(free) << free.error().Text();
  // All twenty are taken by other content, so the first free candidate is number 21.
  EXPECT_EQ(free->Path, download::candidateName(planned, 21));
  EXPECT_FALSE(free->Present);

  // Cancelled, the search ends with the cancel instead of a place.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the result does not depend on how fast the files are hashed.
  cancel();
  auto r = download::placeFor(ctx, planned, 1 << 20, sha);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Text();
  // The search may only read: finished or cancelled, it leaves the files as they were.
  for (int n = 1; n <= 20; n++)
    EXPECT_TRUE(sameBytes(slurp(download::candidateName(planned, n)), pattern(1 << 20, 100 + n)));
}

TEST_F(FetchTest, NoFreeName) {
  auto f = s.add({.name = "z.jpg", .content = "zzz"});
  auto it = item(f);
  // Takes every name the search may try. The contents have five bytes against the three of "zzz",
  // so none can pass for the wanted file.
  for (int n = 1; n <= download::kMaxCandidates; n++) spit(download::candidateName(it.Dest, n), "other");
  auto r = fetch(it);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error->Text(), "pro " + it.Dest + " není volné jméno");
  // The place is looked for before the server is asked, so a fetch with nowhere to go costs no
  // request.
  EXPECT_TRUE(s.requests(f.ID).empty());
}

}  // namespace
}  // namespace kms
