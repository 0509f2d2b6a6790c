// The direct JSON text codec of items against the Json forms it stands in
// for: the same bytes written, the same items and the same errors read.
#include <gtest/gtest.h>

#include <climits>

#include "base/json.h"
#include "state/item.h"

namespace kms::state {
namespace {

Item plain() {
  Item it;
  it.id = "0123456789abcdef";
  it.path = "/photos/2024/IMG_0001.jpg";
  it.name = "IMG_0001.jpg";
  it.size = 42;
  it.mod_time = Time::Unix(1600000000, 500000000, 2 * 3600);
  it.kind = "photo";
  it.content_type = "image/jpeg";
  it.dest = Dest{"project", "collection", "Bench", false};
  it.added_at = Time::Unix(1700000000, 123456789, 2 * 3600);
  it.updated_at = it.added_at;
  it.Log(it.added_at, "added");
  return it;
}

Item full() {
  Item it = plain();
  it.sha256 = std::string(64, 'a');
  it.status = Status::Uploading;
  it.hash_part = std::make_shared<const Json>(Json::parse(R"({"done":64,"state":"c2hh","z":null,"a":[1,-0,1.0]})"));
  it.held = true;
  it.dest = Dest{"p1", "c1", "Zakázka \"A\"", true};
  it.meta = std::make_shared<const Json>(
      Json::parse(R"({"camera":"Ñikon","zero":0,"big":18446744073709551615,"neg":-9223372036854775808,)"
                  R"("f":1.5e300,"nested":{"b":1,"a":2},"emoji":"😀","text":"\u0001\t"})"));
  it.announce = Announce{"u1", Time::Unix(1700000100), true, "chyba\nřádek"};
  it.transfer_id = 7;
  it.upload_id = "up";
  it.target = "t";
  it.tus_url = "https://x/tus/1?a=b&c=\\d";
  it.expires_at = Time::Unix(1800000000, 0, -5 * 3600);
  it.chunk_size = 52428800;
  it.offset = INT64_MAX;
  it.creates = INT64_MIN;
  it.note = "poznámka";
  it.error = "e\x7f";
  it.Log(Time::Unix(1700000002), "hash_start", -5, "pokračuje");
  it.Log(Time::Unix(1700000003, 1), "note", 0, std::string("nul\0byte", 8));
  return it;
}

// Items the writer must write exactly as ItemToJson + DumpCompact do.
std::vector<std::pair<const char*, Item>> items() {
  std::vector<std::pair<const char*, Item>> out;
  out.emplace_back("plain", plain());
  out.emplace_back("full", full());
  Item empty;
  empty.status = Status();
  out.emplace_back("empty", empty);
  Item other = plain();
  other.status = Status::Parse("archived");
  other.announce.at = Time::Unix(1700000000);  // only the time set
  other.events.clear();
  out.emplace_back("unknown status, announce time only, no events", other);
  Item bytes = plain();
  bytes.path = "/fotky/\xff\xfe broken \xc3";  // not UTF-8: replaced on writing
  bytes.name = "\xe2\x82";
  bytes.dest.label = "\x1f control";
  out.emplace_back("invalid UTF-8 and control characters", bytes);
  Item nulls = plain();
  nulls.hash_part = std::make_shared<const Json>(nullptr);  // a null record is left out
  nulls.meta = std::make_shared<const Json>(Json::object());
  out.emplace_back("null and empty records", nulls);
  return out;
}

TEST(ItemCodecTest, WriterGivesTheBytesOfTheJsonForm) {
  for (const auto& [name, it] : items()) EXPECT_EQ(ItemJsonText(it), DumpCompact(ItemToJson(it))) << name;
}

// Reads `text` both ways; both must fail with the same text or give the same item.
void expectSameRead(ItemReader& reader, const std::string& text) {
  auto fast = reader.Read(text);
  auto parsed = ParseJson(text);
  Result<Item> slow = parsed ? ItemFromJson(*parsed) : Result<Item>(Fail(parsed.error()));
  ASSERT_EQ(fast.has_value(), slow.has_value())
      << text << "\n"
      << (fast ? "" : fast.error().Text()) << (slow ? "" : slow.error().Text());
  if (!slow) {
    EXPECT_EQ(fast.error().Text(), slow.error().Text()) << text;
    return;
  }
  EXPECT_EQ(ItemJsonText(*fast), DumpCompact(ItemToJson(*slow))) << text;
  EXPECT_EQ(fast->status, slow->status) << text;
}

TEST(ItemCodecTest, ReaderGivesTheItemsAndErrorsOfTheJsonForm) {
  ItemReader reader;
  // Rows as the program writes them: read back and written again, the same bytes.
  for (const auto& [name, it] : items()) {
    const std::string row = DumpCompact(ItemToJson(it));
    auto back = reader.Read(row);
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Text();
    EXPECT_EQ(ItemJsonText(*back), row) << name;
    expectSameRead(reader, row);
  }
  EXPECT_EQ(reader.Read(DumpCompact(ItemToJson(full())))->offset, INT64_MAX);

  const std::string texts[] = {
      // unknown keys: ignored at the top, kept inside the opaque records
      R"({"id":"x","later_field":[1,{"a":null}],"status":"done"})",
      R"({"id":"x","meta":{"zz":1,"aa":{"ü":"é"},"n":null,"f":1.0,"neg0":-0,"big":123456789012345678901234}})",
      R"({"id":"x","hash_part":{"b":1,"a":2,"b":3}})",
      // nulls leave fields as they are
      R"({"id":null,"sha256":null,"size":null,"held":null,"dest":null,"announce":null,"events":null,)"
      R"("hash_part":null,"meta":null,"mod_time":null,"status":null})",
      R"({"id":"x","dest":{"project_id":null,"supplier":null},"events":[{"at":null,"kind":null,"bytes":null}]})",
      // unicode, raw and escaped
      R"({"id":"x","path":"/Fotky/Čeština/日本 😀.jpg","name":"\u00e9\ud83d\ude00","note":"tab\tquote\"back\\slash\/"})",
      R"({"id":"x","name":"\ud800"})",
      R"({"id":"x","name":"\udc00x"})",
      // numbers at and past the edges
      R"({"id":"x","size":9223372036854775807,"offset":-9223372036854775808})",
      R"({"id":"x","size":9223372036854775808})",
      R"({"id":"x","size":1e3,"offset":-0,"creates":2.0})",
      R"({"id":"x","size":1.5})",
      R"({"id":"x","size":1e400})",
      R"({"id":"x","size":01})",
      // duplicate keys: the last one counts
      R"({"id":"a","id":"b","dest":{"label":"1"},"dest":{"project_id":"2"}})",
      R"({"id":"x","events":[{"kind":"a","kind":"b"}]})",
      // wrong types and broken texts
      R"({"id":5})",
      R"({"status":7})",
      R"({"held":"yes"})",
      R"({"dest":"p1"})",
      R"({"dest":{"label":3}})",
      R"({"announce":{"sha_sent":1}})",
      R"({"mod_time":"yesterday"})",
      R"({"events":[{"at":3}]})",
      R"({"events":[1]})",
      R"({"events":{}})",
      R"({"meta":[1]})",
      R"({"hash_part":"x"})",
      R"({"meta":{"a":tru}})",
      R"({"later":tru})",
      R"({"id":"x"} x)",
      R"({"id":"x"}{})",
      " {\"id\":\"x\"} ",
      "\xef\xbb\xbf{\"id\":\"x\"}",
      "{\"id\":\"a\tb\"}",
      "{\"id\":\"a\xff\"}",
      R"({"id":"x")",
      R"([1])",
      R"("x")",
      "",
  };
  for (const auto& text : texts) expectSameRead(reader, text);
}

TEST(ItemCodecTest, ReaderLeavesNothingOfOneRowInTheNext) {
  ItemReader reader;
  ASSERT_TRUE(reader.Read(DumpCompact(ItemToJson(full()))).has_value());
  auto next = reader.Read(R"({"id":"y"})");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ItemJsonText(*next), DumpCompact(ItemToJson(*ItemFromJson(Json::parse(R"({"id":"y"})")))));
  EXPECT_TRUE(next->status.Empty());
  EXPECT_TRUE(next->events.empty());
  EXPECT_FALSE(next->meta);
}

// Rows that repeat a kind, content type or destination text share one copy
// of it (the memory of a large queue); a different text is its own, and
// nothing of a shared text leaks into a row that does not have it.
TEST(ItemCodecTest, ReaderSharesTheTextsRowsRepeat) {
  ItemReader reader;
  Item a = plain(), b = plain(), c = plain();
  b.id = "b";
  b.path = "/photos/other.jpg";
  c.kind = "video";
  c.dest.label = "Jiná";
  auto ra = reader.Read(ItemJsonText(a)), rb = reader.Read(ItemJsonText(b)), rc = reader.Read(ItemJsonText(c));
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_TRUE(rb->kind.SharesWith(ra->kind));
  EXPECT_TRUE(rb->content_type.SharesWith(ra->content_type));
  EXPECT_TRUE(rb->dest.project_id.SharesWith(ra->dest.project_id));
  EXPECT_TRUE(rb->dest.label.SharesWith(ra->dest.label));
  EXPECT_FALSE(rb->path.SharesWith(ra->path));
  EXPECT_EQ(rc->kind, "video");
  EXPECT_EQ(rc->dest.label, "Jiná");
  EXPECT_TRUE(rc->content_type.SharesWith(ra->content_type));
  EXPECT_EQ(ra->kind, "photo");  // an earlier row keeps its own text
  EXPECT_EQ(ra->dest.label, "Bench");
  auto bare = reader.Read(R"({"id":"z","dest":{}})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->kind.empty());
  EXPECT_TRUE(bare->dest.label.empty());
}

// One row with every field set, at the ends of the ranges of its values
// (times of year 1 and 9999, before 1970, offsets of nearly a day either
// way, nanoseconds, NULs, texts that are not UTF-8, a status of another
// version), in the exact bytes the queue table holds: a row written before
// must read back and be written again byte for byte.
TEST(ItemCodecTest, StoredRowKeepsItsBytes) {
  const std::string row =
      R"({"id":"0123456789abcdef","path":"/Fotky/Čeština/日本 😀.jpg","name":"a\u0000b.jpg","size":42)"
      R"(,"mod_time":"1970-01-01T23:58:59.000000001+23:59","kind":"photo","content_type":"image/jpeg")"
      R"(,"sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")"
      R"(,"status":"archived","dest":{"project_id":"p","collection_id":"c","label":"Zakázka \"A\"")"
      R"(,"supplier":true},"announce":{"upload_id":"u","at":"1969-12-31T00:01:00-23:59","sha_sent":true)"
      R"(,"error":"chyba\nřádek"},"transfer_id":3,"upload_id":"up","target":"tg")"
      R"(,"tus_url":"https://h/t?a=1&b=\\c","expires_at":"9999-12-31T23:59:59.999999999Z","chunk_size":5)"
      R"(,"offset":-1,"creates":2,"note":"\u0000","error":"�")"
      R"(,"added_at":"0001-01-01T00:00:00.999999999Z","updated_at":"1889-12-31T11:30:00.000000005-12:30")"
      R"(,"events":[{"at":"0001-01-01T00:00:00.999999999Z","kind":"added"})"
      R"(,{"at":"1889-12-31T11:30:00.000000005-12:30","kind":"note","bytes":7,"note":"x\u0000y"}]})";
  Item it;
  it.id = "0123456789abcdef";
  it.path = "/Fotky/Čeština/日本 😀.jpg";
  it.name = std::string("a\0b.jpg", 7);
  it.size = 42;
  it.mod_time = Time::Unix(-1, 1, 23 * 3600 + 59 * 60);
  it.kind = "photo";
  it.content_type = "image/jpeg";
  it.sha256 = std::string(64, 'f');
  it.status = Status::Parse("archived");
  it.dest = Dest{"p", "c", "Zakázka \"A\"", true};
  it.announce = Announce{"u", Time::Unix(0, 0, -(23 * 3600 + 59 * 60)), true, "chyba\nřádek"};
  it.transfer_id = 3;
  it.upload_id = "up";
  it.target = "tg";
  it.tus_url = "https://h/t?a=1&b=\\c";
  it.expires_at = Time::Unix(253402300799, 999999999, 0);
  it.chunk_size = 5;
  it.offset = -1;
  it.creates = 2;
  it.note = std::string("\0", 1);
  it.error = "\xff";
  it.added_at = Time::Unix(-62135596800, 999999999, 0);
  it.updated_at = Time::Unix(-2524521600, 5, -(12 * 3600 + 30 * 60));
  it.Log(it.added_at, "added");
  it.Log(it.updated_at, "note", 7, std::string("x\0y", 3));

  EXPECT_EQ(ItemJsonText(it), row);
  EXPECT_EQ(DumpCompact(ItemToJson(it)), row);
  ItemReader reader;
  auto fast = reader.Read(row);
  ASSERT_TRUE(fast.has_value()) << fast.error().Text();
  EXPECT_EQ(ItemJsonText(*fast), row);
  EXPECT_TRUE(fast->updated_at.Equal(it.updated_at));
  EXPECT_EQ(fast->updated_at.Offset(), it.updated_at.Offset());
  EXPECT_EQ(fast->mod_time.UnixNanoPart(), 1);
  auto slow = ItemFromJson(Json::parse(row));
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(DumpCompact(ItemToJson(*slow)), row);
}

}  // namespace
}  // namespace kms::state
