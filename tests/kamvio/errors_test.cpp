// Error texts, body excerpts, the tus header rule and record JSON: no network.
#include <string>

#include <gtest/gtest.h>

#include "kamvio/client.h"

using namespace kms;
using namespace kms::kamvio;

TEST(KamvioAPIError, TextRules) {
  struct Case {
    APIError e;
    const char* want;
  };
  const Case cases[] = {
      {{507, "storage_full", "disk je plný", "ignored"}, "Kamvio HTTP 507 storage_full: disk je plný"},
      {{400, "", "chybí název", ""}, "Kamvio HTTP 400 : chybí název"},
      {{404, "not_found", "", "ignored"}, "Kamvio HTTP 404 not_found"},
      {{502, "", "", "Bad Gateway"}, "Kamvio HTTP 502, odpověď mimo API: Bad Gateway (detail v Deníku HTTP)"},
      {{500, "", "", ""}, "Kamvio HTTP 500 bez těla odpovědi (detail v Deníku HTTP)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.e.Text(), tc.want);

  Error err = MakeAPIError(cases[0].e);
  EXPECT_EQ(err.Text(), cases[0].want);
  ASSERT_NE(err.As<APIError>(), nullptr);
  EXPECT_EQ(err.As<APIError>()->Status, 507);
}

TEST(KamvioAPIError, Transient) {
  for (int s : {429, 500, 502, 503, 507, 599}) EXPECT_TRUE(APIError{.Status = s}.Transient()) << s;
  for (int s : {400, 401, 404, 409, 413, 428, 499}) EXPECT_FALSE(APIError{.Status = s}.Transient()) << s;
}

TEST(KamvioSnippet, VisibleTextOfBodies) {
  std::string long200(200, 'a');
  std::string cz160;
  for (int i = 0; i < 170; i++) cz160 += "č";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"html page",
       "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\n"
       "<hr><center>nginx</center>\n</body>\n</html>\n",
       "502 Bad Gateway 502 Bad Gateway nginx"},
      {"tag across lines", "a<div\nclass=\"x\"\n>b", "a b"},
      {"tags glue words apart", "one<br>two", "one two"},
      {"unclosed tag stays", "x < y and more", "x < y and more"},
      {"unicode spaces", "a\u00a0\u00a0b\u3000c\u2003d", "a b c d"},
      {"only markup", "<p></p>  <br/>", ""},
      {"empty", "", ""},
      {"invalid utf-8", "Bad \xff\xfe Gateway", ""},
      {"cut at 160", long200, std::string(160, 'a') + "…"},
      {"exactly 160", std::string(160, 'b'), std::string(160, 'b')},
      {"cut counts code points", cz160, cz160.substr(0, 320) + "…"},
  };
  for (const auto& tc : cases) EXPECT_EQ(snippet(tc.body), tc.want) << tc.name;
}

TEST(KamvioSnippet, ApiErrorFromBody) {
  APIError e = apiError(409, R"({"error":"conflict","message":"jiný soubor"})");
  EXPECT_EQ(e.Code, "conflict");
  EXPECT_EQ(e.Message, "jiný soubor");
  EXPECT_EQ(e.Body, "");

  // Keys of another type count as absent; the body's excerpt is kept instead.
  e = apiError(500, R"({"error":5,"message":null})");
  EXPECT_EQ(e.Code, "");
  EXPECT_EQ(e.Body, R"({"error":5,"message":null})");

  e = apiError(503, R"(["error","x"])");
  EXPECT_EQ(e.Code, "");
  EXPECT_EQ(e.Body, R"(["error","x"])");

  e = apiError(502, "\xff\xff");
  EXPECT_EQ(e.Text(), "Kamvio HTTP 502 bez těla odpovědi (detail v Deníku HTTP)");
}

namespace {
Client mustClient(const char* url, const char* token = "tok-123") {
  auto c = Client::New(url, token, "ua");
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}
}  // namespace

TEST(KamvioTusHeader, TokenGoesOnlyToTheServersOwnSchemeAndHost) {
  Client c = mustClient("https://Media.Example:8443/");
  struct Case {
    const char* target;
    const char* url;
    const char* want;  // "auth": the bearer header; "none": no header; else the error text
  };
  const Case cases[] = {
      {"tus", "https://media.example:8443/files/abc", "auth"},
      {"tus", "HTTPS://MEDIA.EXAMPLE:8443/files/abc", "auth"},
      {"tus", "https://media.example/files/abc",
       "tus_url je na jiném hostu (media.example) než server Kamvio — token tam neposílám"},
      {"tus", "https://evil.example:8443/files",
       "tus_url je na jiném hostu (evil.example:8443) než server Kamvio — token tam neposílám"},
      {"tus", "http://media.example:8443/files",
       "tus_url je na jiném hostu (media.example:8443) než server Kamvio — token tam neposílám"},
      {"tus", "https://media.example:8443@evil.example/files",
       "tus_url je na jiném hostu (evil.example) než server Kamvio — token tam neposílám"},
      {"tus", "/files/relative", "tus_url je na jiném hostu () než server Kamvio — token tam neposílám"},
      {"tus", "https://[::1", "neplatná tus_url"},
      {"stream", "https://storage.elsewhere/put?sig=x", "none"},
      {"Tus", "https://media.example:8443/files", "neznámý cíl \"Tus\""},
      {"", "https://media.example:8443/files", "neznámý cíl \"\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.target) + " " + tc.url);
    auto h = c.TusHeader(Upload{.ID = "u1", .Target = tc.target, .TusURL = tc.url});
    if (std::string(tc.want) == "auth") {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(h->Get("Authorization"), "Bearer tok-123");
    } else if (std::string(tc.want) == "none") {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_TRUE(h->empty());
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), tc.want);
    }
  }
}

TEST(KamvioNew, NormalisesAndChecksTheAddress) {
  auto c = Client::New("  https://a.example/api-root//  ", "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseText(), "https://a.example/api-root");
  EXPECT_EQ(c->retries(), 3);
  for (int n : {1, 2, 3}) EXPECT_EQ(c->backoff()(n), std::chrono::seconds(n));
  EXPECT_EQ(c->http().timeout, std::chrono::seconds(60));

  auto bad = Client::New("http://192.168.1.1", "t", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "server musí používat https (http jen pro localhost)");
}

TEST(KamvioRecords, RequestKeysAndOmission) {
  CreateRequest cr{.Name = "a.jpg", .Size = 10, .SHA256 = "ab", .MediaType = "photo", .ContentType = "image/jpeg"};
  EXPECT_EQ(DumpCompact(ToJson(cr)),
            R"({"name":"a.jpg","size":10,"sha256":"ab","media_type":"photo","content_type":"image/jpeg"})");
  cr.ProjectID = "p";
  cr.CollectionID = "c";
  cr.AnnouncedUploadID = "u";
  EXPECT_EQ(DumpCompact(ToJson(cr)),
            R"({"name":"a.jpg","size":10,"sha256":"ab","media_type":"photo","content_type":"image/jpeg",)"
            R"("project_id":"p","collection_id":"c","announced_upload_id":"u"})");

  AnnounceFile af{.Ref = "r1",
                  .Name = "v.mp4",
                  .Size = 5,
                  .ModifiedAt = Time::Unix(1714557600, 500000000, 7200),
                  .MediaType = "video",
                  .ContentType = "video/mp4"};
  EXPECT_EQ(DumpCompact(ToJson(af)),
            R"({"ref":"r1","name":"v.mp4","size":5,"modified_at":"2024-05-01T12:00:00.5+02:00",)"
            R"("media_type":"video","content_type":"video/mp4"})");
  af.Metadata = Json{{"v", 1}, {"reader", "mp4"}};
  af.SHA256 = "ff";
  EXPECT_NE(DumpCompact(ToJson(af)).find(R"("sha256":"ff","metadata":{"v":1,"reader":"mp4"})"), std::string::npos);

  EXPECT_EQ(DumpCompact(ToJson(AnnounceUpdate{.UploadID = "u"})), R"({"upload_id":"u"})");
}

TEST(KamvioRecords, AnswersTolerateMissingKeysAndRejectWrongTypes) {
  Upload up;
  ASSERT_TRUE(FromJson(*ParseJson(R"({"upload_id":"u","target":"tus","tus_url":"https://x/f","extra":[1],
      "expires_at":"2024-05-01T10:00:00.123456789Z","chunk_size":52428800})"),
                       up));
  EXPECT_EQ(up.ID, "u");
  EXPECT_EQ(up.ExpiresAt.UnixNanoPart(), 123456789);
  EXPECT_EQ(up.ChunkSize, 52428800);

  Upload empty;
  ASSERT_TRUE(FromJson(*ParseJson(R"({})"), empty));
  EXPECT_EQ(empty.ID, "");
  EXPECT_TRUE(empty.ExpiresAt.IsZero());

  EXPECT_FALSE(FromJson(*ParseJson(R"({"chunk_size":"big"})"), up));
  EXPECT_FALSE(FromJson(*ParseJson(R"({"expires_at":"včera"})"), up));
  EXPECT_FALSE(FromJson(*ParseJson(R"([])"), up));
}

TEST(KamvioRecords, RejectText) {
  EXPECT_EQ(RejectText({.Status = "rejected", .Error = "bad_type", .Message = "nepodporovaný typ"}),
            "nepodporovaný typ");
  EXPECT_EQ(RejectText({.Status = "rejected", .Error = "bad_type"}), "bad_type");
  EXPECT_EQ(RejectText({.Status = "rejected"}), "rejected");
}
