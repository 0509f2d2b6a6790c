// The shell's plumbing without a window: method dispatch and its argument
// conversion, the worker pool, the page's file lookup and the URL helpers.
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/assets.h"
#include "desktop/shell/bindings.h"
#include "desktop/shell/pool.h"
#include "desktop/shell/window_util.h"

namespace kms::shell {
namespace {

// Echo hands its arguments straight back, so whatever Invoke does to them before the call shows in
// the result. The other two cover both ways a method can fail, an error returned and an exception
// thrown; each must come back as a failed Result instead of escaping Invoke.
TEST(Bindings, InvokeDispatchesAndReportsFailures) {
  Bindings b;
  b.Bind("Echo", [](const Json& a) -> Result<Json> { return a; });
  b.Bind("Fails", [](const Json&) -> Result<Json> { return Fail(Error("soubor nelze číst")); });
  b.Bind("Throws", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); });

  auto r = b.Invoke("Echo", Json::array({1, "a"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array({1, "a"}));
  // No arguments at all count as an empty list.
  EXPECT_EQ(*b.Invoke("Echo", Json()), Json::array());

  auto f = b.Invoke("Fails", Json::array());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "soubor nelze číst");

  auto t = b.Invoke("Throws", Json::array());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find("boom"), std::string::npos);

  // Echo accepts whatever it is given, so the refusal of an object here comes from Invoke, before
  // the method is called.
  EXPECT_FALSE(b.Invoke("Missing", Json::array()));
  EXPECT_FALSE(b.Invoke("Echo", Json::object()));
}

TEST(Bindings, ArgumentConversion) {
  // The checks below pick from this list by position, counted from 0. A value of the wrong kind is
  // an error and is not converted: 7 is not read as text or as true, and 2.5 is not cut to 2.
  const Json args = Json::parse(R"(["text", 7, 2.0, 2.5, true, ["a","b"], [1], null])");
  EXPECT_EQ(*ArgString(args, 0), "text");
  EXPECT_FALSE(ArgString(args, 1));
  EXPECT_EQ(*ArgInt(args, 1), 7);
  EXPECT_EQ(*ArgInt(args, 2), 2);  // a whole number written as float
  EXPECT_FALSE(ArgInt(args, 3));
  EXPECT_FALSE(ArgInt(args, 0));
  EXPECT_TRUE(*ArgBool(args, 4));
  EXPECT_FALSE(ArgBool(args, 1));
  EXPECT_EQ(*ArgStrings(args, 5), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ArgStrings(args, 6));  // not all texts
  EXPECT_FALSE(ArgStrings(args, 0));
  // Null and missing arguments read as empty values.
  EXPECT_EQ(*ArgString(args, 7), "");
  // The list has eight values, so index 99 lies past its end. Such an argument gives 0, an empty
  // list or null, not an error.
  EXPECT_EQ(*ArgInt(args, 99), 0);
  EXPECT_TRUE(ArgStrings(args, 99)->empty());
  EXPECT_TRUE(ArgJson(args, 99).is_null());
}

TEST(Bindings, IntegersOutsideTheSignedRangeAreRefused) {
  struct Case {
    const char* json;
    bool ok;
    // Compared only in rows that are ok; the 0 in a refused row is filler.
    int64_t want;
  } cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9223372036854775808.0", true, INT64_MIN},  // -2^63 is exact as a double
      {"4611686018427387904.0", true, int64_t{1} << 62},
      {"9223372036854775808", false, 0},  // 2^63: only unsigned holds it
      {"18446744073709551615", false, 0},
      {"9223372036854775808.0", false, 0},
      {"-9223372036854777856.0", false, 0},  // the next double below -2^63
      {"1e300", false, 0},
      {"-1e300", false, 0},
      {"0.5", false, 0},
  };
  for (const auto& c : cases) {
    // Parsing from text lets the JSON parser choose the signed, unsigned or floating form, which a
    // C++ literal here would fix beforehand.
    const Json args = Json::array({Json::parse(c.json)});
    auto r = ArgInt(args, 0);
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.json;
    } else {
      // Messages count arguments from 1, the helpers from 0, so index 0 is reported as argument 1.
      EXPECT_EQ(r.error().Text(), "argument 1: očekávám celé číslo") << c.json;
    }
  }
}

TEST(WorkerPool, RunsTasksConcurrentlyAndDrainsOnStop) {
  // Lives outside the block so that it can be read again once the pool is destroyed. The second
  // check of 24 shows that neither the destructor nor the refused task added a run.
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4);
    // Four tasks that each wait for all four: they only finish if they run at once.
    std::latch all(4);
    for (int i = 0; i < 4; i++)
      ASSERT_TRUE(pool.Submit([&] {
        // Nobody passes until the count falls from 4 to 0, so a pool that ran fewer tasks at once
        // would hang here instead of failing a check.
        all.arrive_and_wait();
        ran++;
      }));
    for (int i = 0; i < 20; i++) pool.Submit([&] { ran++; });
    // Stop has to finish what is queued, not drop it: 4 tasks from the latch and 20 plain ones
    // make 24.
    pool.Stop();
    EXPECT_EQ(ran.load(), 24);
    EXPECT_FALSE(pool.Submit([&] { ran++; }));
  }
  EXPECT_EQ(ran.load(), 24);
}

TEST(Assets, PathsThatLeaveTheFolderAreRefused) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"index.html", true}, {"sub/app.js", true},    {"", false},     {"/etc/passwd", false}, {"../x", false},
      {"a/../../x", false}, {"./index.html", false}, {"a//b", false}, {"a\\b", false},
  };
  // The rule is stricter than staying inside the folder: "./index.html" and "a//b" would not leave
  // it, yet they are refused, as is a backslash.
  for (const auto& c : cases) EXPECT_EQ(SafeAssetPath(c.path), c.ok) << c.path;

  // The contents are made up, so the types checked below have to come from the file names.
  auto src = MapAssets({{"index.html", "<html>"}, {"app.js", "x"}});
  auto a = src("index.html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, "<html>");
  EXPECT_EQ(a->mime, "text/html; charset=utf-8");
  EXPECT_EQ(src("app.js")->mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(src("missing.css"));
  // A path that breaks the rules gives the same empty result as a file that does not exist.
  EXPECT_FALSE(src("../index.html"));
  EXPECT_EQ(MimeFor("ICON.PNG"), "image/png");
  EXPECT_EQ(MimeFor("noext"), "application/octet-stream");
}

TEST(WindowUtil, AppURLs) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"kms://app/index.html", "index.html"}, {"kms://app/app.js?v=1#x", "app.js"},
      {"kms://app/a%20b.css", "a b.css"},     {"kms://app/", ""},
      {"kms://app/..%2Fsecret", ""},          {"kms://app/%2e%2e/x", ""},
      {"kms://other/index.html", ""},         {"https://example.com/index.html", ""},
  };
  // An empty path stands for a refusal as well as for the bare root. Percent escapes are decoded
  // before the path is judged: "..%2Fsecret" becomes "../secret" and is refused, while a check on
  // the raw text would see no parent step. The query and fragment are cut off.
  for (const auto& c : cases) EXPECT_EQ(AppPathOf(c.url), c.path) << c.url;
  EXPECT_TRUE(IsAppURL("kms://app/index.html"));
  EXPECT_FALSE(IsAppURL("kms://application/index.html"));
}

TEST(WindowUtil, OnlyWebAddressesGoToTheBrowser) {
  EXPECT_TRUE(BrowserURL("https://app.kamvio.cz/x"));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(BrowserURL("HTTP://localhost:8080"));
  EXPECT_FALSE(BrowserURL("file:///etc/passwd"));
  EXPECT_FALSE(BrowserURL("javascript:alert(1)"));
  EXPECT_FALSE(BrowserURL("kms://app/index.html"));
  EXPECT_FALSE(BrowserURL(""));
}

TEST(WindowUtil, DroppedURIsBecomePaths) {
  // Five entries give three paths, in their order: the comment and the web address are dropped
  // without an error, and the blanks and carriage return around the last entry are trimmed.
  // Escapes are decoded byte by byte, so %C5%BE gives the two UTF-8 bytes of "ž".
  auto paths = PathsOfURIs({"file:///home/u/Fotky/a%20b.jpg", "# comment", "https://example.com/x.jpg",
                            "file:///home/u/%C5%BElu%C5%A5ou%C4%8Dk%C3%BD", "  file:///tmp/x.mov\r"});
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/Fotky/a b.jpg", "/home/u/žluťoučký", "/tmp/x.mov"}));
}

TEST(WindowUtil, PatternsMatchEitherCase) {
  // Letters become a set of both cases, while the star, dot and digits are copied as they are.
  EXPECT_EQ(CaseFreePattern("*.jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(CaseFreePattern("*.3fr"), "*.3[fF][rR]");
}

TEST(WindowUtil, PageMessages) {
  auto call = ParsePageMessage(R"({"op":"call","method":"View","args":[1,"a"]})");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ(call->op, "call");
  EXPECT_EQ(call->method, "View");
  EXPECT_EQ(call->args, Json::parse(R"([1,"a"])"));
  EXPECT_EQ(ParsePageMessage(R"({"op":"call","method":"View"})")->args, Json::array()) << "no arguments";
  EXPECT_EQ(ParsePageMessage(R"({"op":"open","url":"https://x.cz"})")->url, "https://x.cz");
  EXPECT_EQ(ParsePageMessage(R"({"op":"clipboard","text":"kód"})")->text, "kód");
  EXPECT_EQ(ParsePageMessage(R"({"method":null})")->op, "") << "null reads as empty";
  // Arguments pass as sent; the bindings refuse what is not a list.
  EXPECT_TRUE(ParsePageMessage(R"({"op":"call","method":"X","args":{"a":1}})")->args.is_object());

  // Input that is not a JSON object gets the general message; a field of the wrong type is named
  // in it. Numbers and booleans are not turned into text.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "neplatná zpráva stránky"},
      {"[1]", "neplatná zpráva stránky"},
      {"\"call\"", "neplatná zpráva stránky"},
      {R"({"op":1})", "neplatná zpráva stránky: \"op\" musí být text"},
      {R"({"op":["call"]})", "neplatná zpráva stránky: \"op\" musí být text"},
      {R"({"op":"call","method":{"x":1}})", "neplatná zpráva stránky: \"method\" musí být text"},
      {R"({"op":"call","method":7})", "neplatná zpráva stránky: \"method\" musí být text"},
      {R"({"op":"open","url":true})", "neplatná zpráva stránky: \"url\" musí být text"},
      {R"({"op":"clipboard","text":5})", "neplatná zpráva stránky: \"text\" musí být text"},
  };
  for (const auto& b : bad) {
    auto r = ParsePageMessage(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.error) << b.text;
  }
}

TEST(WindowUtil, FolderURLs) {
  EXPECT_EQ(FileURL("/home/u/Fotky"), "file:///home/u/Fotky");
  // Slashes stay, but a raw "#" would start the fragment and cut the path short, so it becomes
  // %23.
  EXPECT_EQ(FileURL("/home/u/Moje fotky/#1"), "file:///home/u/Moje%20fotky/%231");
  EXPECT_EQ(FileURL("/home/u/žluť"), "file:///home/u/%C5%BElu%C5%A5");
}

}  // namespace
}  // namespace kms::shell
