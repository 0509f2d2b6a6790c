// Fetching a project's files to disk: where each file goes (Plan, SafeName),
// and fetching one file (Fetch) with resumption from its ".part" file,
// verification of size and SHA-256, and no second download of a file that
// is already there.
//
// Layout: root › SafeName(project title) › SafeName(collection title) ›
// SafeName(file name). When another file holds a planned name, the file goes
// to "name (2).jpg", "name (3).jpg" and so on (placeFor); the project tree
// looks under the same names to tell what is on disk.
//
// No shared state: Fetch works on the files of one item and may run for
// several items at once as long as their places differ. Every wait and read
// ends promptly when the context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/outcome.h"
#include "kamvio/assets.h"

namespace kms::kamvio {
class Client;
}

namespace kms::download {

// One planned file: what to fetch and the full path where it belongs.
struct Item {
  kamvio::RemoteFile File;
  std::string Dest;
};

// What Fetch needs of the service client: kamvio::Client::Open.
using Opener = std::function<Result<kamvio::Content>(const Context& ctx, std::string_view assetID, int64_t offset,
                                                     std::string_view etag)>;
// An Opener over a copy of `c`.
Opener OpenerOf(const kamvio::Client& c);

// The path of each file: root, SafeName of the project title, SafeName of
// the file's collection title (or of `fallbackTitle` when it has none) and
// SafeName of the file's name.
std::vector<Item> Plan(const std::string& root, std::string_view projectTitle, std::string_view fallbackTitle,
                       const std::vector<kamvio::RemoteFile>& files);

// A name safe as one Windows path component: characters below U+0020,
// U+007F, '"' and / \ : * ? < > | become "_", spaces and dots at both ends
// go, and an empty result is "_".
std::string SafeName(std::string_view name);

// The n-th name tried for a planned path: the path itself for n = 1, else
// "base (n)ext", where the extension runs from the last "." after the last
// "/" or "\" ("a/IMG.jpg" -> "a/IMG (2).jpg").
std::string candidateName(const std::string& planned, int n);
// Names tried before a file has no free place: planned, (2) ... (999).
inline constexpr int kMaxCandidates = 999;

inline constexpr const char* kFetched = "fetched";
inline constexpr const char* kSkipped = "skipped";

// What one Fetch did: "fetched" or "skipped" (an identical file was there),
// the path where the file is, and the body bytes it transferred (also when it
// failed).
struct Fetched {
  std::string Outcome;
  std::string Path;
  int64_t Bytes = 0;
};

// Called after every write with the bytes of the file present so far and
// its expected size.
using Progress = std::function<void(int64_t done, int64_t total)>;
// The wait before retry number n (1, 2, ...).
using Backoff = std::function<Duration(int retry)>;

// Fetches one file:
//  - not downloadable: ErrNoOriginal at once; no size or SHA-256 from the
//    server: "server neposlal velikost nebo SHA-256 souboru NAME";
//  - an identical file (size and SHA-256) at its place: "skipped";
//  - else transfers it into place + ".part" (continuing what is there with
//    a ranged request whose If-Range is the SHA-256), verifies size and
//    SHA-256 (a mismatch deletes the ".part" file and is final), renames it
//    into place without replacing anything that appeared there meanwhile,
//    and sets its times to the photo's creation time: "fetched".
// A failed attempt is tried again after backoff(n) up to `retries` times (0
// means 5; no backoff means n seconds), except after cancellation,
// ErrUnauthorized, ErrNoOriginal or a SHA-256 mismatch. The ".part" file
// stays after any other failure.
Outcome<Fetched> Fetch(const Context& ctx, const Opener& open, int retries, const Backoff& backoff,
                       const Progress& progress, const Item& item);

// "stažený soubor má jiný SHA-256 než na serveru".
extern const Error ErrSHAMismatch;
// The body ended before the expected size.
extern const Error ErrUnexpectedEOF;

// ---- the steps of Fetch, for tests ----

struct Place {
  std::string Path;
  bool Present = false;  // an identical file is there already
};
// The first candidate name that does not exist, or that holds a regular file
// of `size` bytes whose SHA-256 is `sha` (Present). Others (another file, a
// folder, a read failure while hashing) are passed over; a candidate that
// cannot be examined is an error; all 999 taken: "pro PATH není volné jméno".
// Hashing a candidate stops when `ctx` ends (its error is returned).
Result<Place> placeFor(const Context& ctx, const std::string& planned, int64_t size, const std::string& sha);
// Lower-case hexadecimal SHA-256 of the whole file; stops when `ctx` ends.
Result<std::string> fileSHA(const Context& ctx, const std::string& path);
// The ".part" file must hold `size` bytes ("stažený soubor má %d B, server
// hlásí %d B") whose SHA-256 is `sha` (ErrSHAMismatch). `known` is its
// SHA-256 when already computed while it was written.
Status verify(const Context& ctx, const std::string& part, int64_t size, const std::string& sha,
              const std::string& known = "");

}  // namespace kms::download
