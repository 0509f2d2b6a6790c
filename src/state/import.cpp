// Import of the queue files kept by earlier versions ("state.json",
// "state-<instance>.json") into the database, once per file.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "state/store.h"

namespace kms::state {

namespace {

// The legacy file: {"version": n, "items": [item or null, ...]}.
Result<std::vector<std::optional<Item>>> parseLegacy(std::string_view text) {
  Json j = TRY(ParseJson(text));
  if (!j.is_object()) return Fail(Error("soubor musí být objekt"));
  int64_t version = 0;
  TRY(GetInt(j, "version", version));
  std::vector<std::optional<Item>> items;
  auto it = j.find("items");
  if (it == j.end() || it->is_null()) return items;
  if (!it->is_array()) return Fail(Error("pole \"items\" musí být seznam"));
  items.reserve(it->size());
  for (const Json& e : *it) {
    if (e.is_null()) {
      items.emplace_back(std::nullopt);
      continue;
    }
    items.emplace_back(TRY(ItemFromJson(e)));
  }
  return items;
}

// The id of a legacy item that has none. It is derived from the instance,
// the file's name, the item's place in the file and its path, so that every
// attempt at importing the same file gives the item the same id: an import
// repeated after a failed rename (or a crash between the commit and the
// rename) finds the item queued instead of adding it again. Only the base
// name of the file counts ("state.json", "state-<instance>.json"): the same
// file reached through a relative path, a symlink or a data directory written
// with a trailing slash must give the same ids. The item's path is part of it
// so that a file rewritten meanwhile never passes a different item over.
std::string legacyID(std::string_view instance, std::string_view file, size_t index, std::string_view itemPath) {
  const std::string key = fmt::format("kamvio-legacy-item\n{}:{}\n{}:{}\n{}\n{}:{}", instance.size(), instance,
                                      file.size(), file, index, itemPath.size(), itemPath);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) return NewID();
  return HexEncode(std::span<const uint8_t>(digest, 8));
}

}  // namespace

Outcome<int> DB::ImportJSON(std::string_view instance, const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return 0;
    return Fail(text.error());
  }
  auto items = parseLegacy(*text);
  if (!items) return Fail(Errorf("stav fronty {} je poškozený: {}", path, items.error()));

  const std::string fileName = std::filesystem::path(path).filename().string();
  auto st = TRY(Queue(std::string(instance)));
  int count = 0;
  {
    std::lock_guard lock(st->mu_);
    std::vector<std::string> imported;
    for (size_t i = 0; i < items->size(); ++i) {
      auto& entry = (*items)[i];
      if (!entry) continue;
      Item& item = *entry;
      if (item.id.empty()) item.id = legacyID(instance, fileName, i, item.path);
      // The id index covers the queued items and those appended here.
      if (st->findLocked(item.id)) continue;  // already queued, or twice in the file
      imported.push_back(item.id);
      st->appendLocked(std::move(item));
    }
    TRY(st->writeLocked(imported));
    count = static_cast<int>(imported.size());
  }

  const std::string done = path + ".imported";
  // The items are in the database already: the count comes with the error.
  if (std::rename(path.c_str(), done.c_str()) != 0) return {count, PathError("rename", path, errno)};
  return count;
}

}  // namespace kms::state
