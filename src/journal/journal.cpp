/*
 * Keeps HTTP exchanges in a bounded list under rising ids, appends finished ones to a file of one
 * JSON record per line, and counts traffic. New reads the file generations back; after that an
 * exchange enters through add, is altered by id through update, and finish marks it done and hands
 * a copy to persist. observe stands apart from that path and feeds the counters and last-result
 * fields that Stats copies. One non-recursive mutex guards the list, the trusted host and the file
 * writes, so a method holding it must not call one that takes it.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "journal/scrub.h"

namespace kms::journal {

namespace {

// Longest line read back from the journal file.
constexpr size_t kMaxLine = 131072;

// The address of this variable is the context key, so it cannot clash with another key; its value
// is never read.
const int quietKey = 0;

Json headerJson(const std::map<std::string, std::string>& h) {
  Json o = Json::object();
  for (const auto& [k, v] : h) o[k] = v;
  return o;
}

Status headerFromJson(const Json& j, const char* key, std::map<std::string, std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_object()) return Fail(Errorf("{}: očekáván objekt", key));
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (!m->is_string()) return Fail(Errorf("{}: očekáván text", key));
    out[m.key()] = m->get<std::string>();
  }
  return OK();
}

// Calls `line` for each line of the file (without its line feed and a
// trailing carriage return). Stops at a line longer than kMaxLine.
void readLines(const std::string& path, const std::function<void(std::string_view)>& line) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  // `cur` carries an unfinished line from one block to the next: blocks "ab\nc" and "d\n" yield
  // "ab" and "cd".
  std::string cur;
  cur.reserve(65536);
  char buf[65536];
  bool tooLong = false;
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
      if (buf[i] != '\n') continue;
      cur.append(buf + start, i - start);
      start = i + 1;
      if (cur.size() > kMaxLine) {
        tooLong = true;
        break;
      }
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      line(cur);
      cur.clear();
    }
    if (tooLong) break;
    cur.append(buf + start, n - start);
    // Checked after each block as well, so a file without line feeds stops the reading once `cur`
    // passes the limit instead of being gathered whole in memory.
    if (cur.size() > kMaxLine) {
      tooLong = true;
      break;
    }
  }
  std::fclose(f);
  if (!tooLong && !cur.empty()) {
    if (cur.back() == '\r') cur.pop_back();
    line(cur);
  }
}

}  // namespace

Json ToJson(const Entry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["time"] = e.time.Format();
  j["method"] = e.method;
  j["url"] = e.url;
  if (!e.req_header.empty()) j["req_header"] = headerJson(e.req_header);
  PutOmit(j, "req_body", e.req_body);
  j["req_size"] = e.req_size;
  j["status"] = e.status;
  if (!e.resp_header.empty()) j["resp_header"] = headerJson(e.resp_header);
  PutOmit(j, "resp_body", e.resp_body);
  j["resp_size"] = e.resp_size;
  j["duration_ms"] = e.duration_ms;
  PutOmit(j, "error", e.error);
  j["done"] = e.done;
  return j;
}

Result<Entry> EntryFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("záznam deníku není objekt"));
  Entry e;
  TRY(GetInt(j, "id", e.id));
  TRY(GetTime(j, "time", e.time));
  TRY(GetString(j, "method", e.method));
  TRY(GetString(j, "url", e.url));
  TRY(headerFromJson(j, "req_header", e.req_header));
  TRY(GetString(j, "req_body", e.req_body));
  TRY(GetInt(j, "req_size", e.req_size));
  TRY(GetInt(j, "status", e.status));
  TRY(headerFromJson(j, "resp_header", e.resp_header));
  TRY(GetString(j, "resp_body", e.resp_body));
  TRY(GetInt(j, "resp_size", e.resp_size));
  TRY(GetInt(j, "duration_ms", e.duration_ms));
  TRY(GetString(j, "error", e.error));
  TRY(GetBool(j, "done", e.done));
  return e;
}

Json ToJson(const Stats& s) {
  Json j = Json::object();
  j["sent"] = s.sent;
  j["received"] = s.received;
  j["requests"] = s.requests;
  j["failed"] = s.failed;
  j["last_ok"] = TimeJson(s.last_ok);
  j["last_fail"] = TimeJson(s.last_fail);
  PutOmit(j, "last_error", s.last_error);
  PutOmit(j, "last_status", s.last_status);
  PutOmit(j, "proto", s.proto);
  PutOmit(j, "tls", s.tls);
  return j;
}

Context Quiet(const Context& ctx) { return WithValue(ctx, &quietKey, true); }

bool isQuiet(const Context& ctx) {
  const std::any* v = ctx.Value(&quietKey);
  if (!v) return false;
  const bool* b = std::any_cast<bool>(v);
  return b && *b;
}

// Defined only here, so other files see an incomplete type and must go through New, although
// make_shared needs the constructor to be public.
struct Journal::Private {};

Journal::Journal(Private, Options opts)
    : max_(opts.max), file_(std::move(opts.file)), clock_(opts.clock ? opts.clock : &SystemClock()) {}

std::shared_ptr<Journal> Journal::New(Options opts) {
  auto j = std::make_shared<Journal>(Private{}, std::move(opts));
  j->load();
  return j;
}

void Journal::load() {
  if (file_.empty()) return;
  std::deque<Entry> all;
  auto keep = [&](std::string_view line) {
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return;
    auto e = EntryFromJson(parsed);
    if (!e || e->id <= 0) return;
    all.push_back(std::move(*e));
    if (max_ >= 0 && all.size() > static_cast<size_t>(max_)) all.pop_front();
  };
  // The older generation is read first, so that entries stay in age order and the limit drops the
  // oldest.
  readLines(file_ + ".1", keep);
  readLines(file_, keep);
  std::lock_guard lk(mu_);
  int64_t id = 0;
  // Stored ids can repeat or leave gaps after earlier runs, so they are renumbered: 7, 9, 3 become
  // 1, 2, 3 and the next add returns 4.
  for (auto& e : all) e.id = ++id;
  entries_ = std::move(all);
  nextID_ = id;
}

void Journal::SetServer(std::string_view serverURL) {
  auto u = net::URL::Parse(serverURL);
  std::lock_guard lk(mu_);
  trusted_ = u ? ToLower(u->host) : "";
}

std::string Journal::trusted() const {
  std::lock_guard lk(mu_);
  return trusted_;
}

std::vector<Entry> Journal::Since(int64_t after) const {
  std::lock_guard lk(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_)
    if (e.id > after) out.push_back(e);
  return out;
}

Status Journal::Clear() {
  // Holding the lock across the removals keeps persist from writing a line between them. nextID_
  // is left alone: were it reset, a caller asking Since(50) would miss new entries 1 to 50.
  std::lock_guard lk(mu_);
  entries_.clear();
  if (file_.empty()) return OK();
  ::unlink((file_ + ".1").c_str());
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", file_, errno));
  return OK();
}

journal::Stats Journal::Stats() const {
  std::lock_guard lk(mu_);
  journal::Stats s;
  s.sent = count_.sent.load();
  s.received = count_.received.load();
  s.requests = count_.requests.load();
  s.failed = count_.failed.load();
  s.last_ok = count_.lastOK;
  s.last_fail = count_.lastFail;
  s.last_error = count_.lastError;
  s.last_status = count_.lastStatus;
  s.proto = count_.proto;
  s.tls = count_.tls;
  return s;
}

int64_t Journal::add(Entry e) {
  std::lock_guard lk(mu_);
  e.id = ++nextID_;
  int64_t id = e.id;
  entries_.push_back(std::move(e));
  size_t limit = max_ > 0 ? static_cast<size_t>(max_) : 0;
  while (entries_.size() > limit) entries_.pop_front();
  return id;
}

std::optional<Entry> Journal::update(int64_t id, const Change& change) {
  if (id == 0) return std::nullopt;
  std::lock_guard lk(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id != id) continue;
    // Runs with mu_ held, so `change` must not call back into a method that locks it.
    change(*it);
    return *it;
  }
  return std::nullopt;
}

void Journal::finish(int64_t id, const Change& change) {
  // `done` is set after `change`, and persist runs once update has released mu_, which it takes
  // itself. An entry no longer in the list gives no copy and so no line in the file.
  auto e = update(id, [&](Entry& x) {
    change(x);
    x.done = true;
  });
  if (e) persist(*e);
}

void Journal::persist(const Entry& e) {
  if (file_.empty()) return;
  std::string line;
  try {
    // Invalid UTF-8 is replaced rather than thrown on, so a stray byte does not cost the whole
    // record.
    line = ToJson(e).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  line += '\n';
  std::lock_guard lk(mu_);
  struct stat st {};
  // At 2097000 bytes a 200-byte line would pass 2097152, so the file is renamed first, replacing
  // the previous ".1"; a line that lands exactly on the limit still fits.
  if (::stat(file_.c_str(), &st) == 0 && st.st_size + static_cast<int64_t>(line.size()) > kMaxFileSize)
    std::rename(file_.c_str(), (file_ + ".1").c_str());
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(file_.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    // The folder is made on the first line (and again should it vanish), not checked before every line.
    std::string dir = std::filesystem::path(file_).parent_path().string();
    if (!dir.empty() && MkdirAll(dir, 0700)) fd = ::open(file_.c_str(), kFlags, 0600);
  }
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void Journal::observe(const net::Request& req, const net::Response* resp, const kms::Error* err) {
  // Counted before the lock is taken, so Stats can show a request whose outcome is not yet in.
  count_.requests.fetch_add(1);
  Time t = now();
  std::lock_guard lk(mu_);
  // A 404 sets lastOK, since the server did answer; only an error or a status of 500 and up is a
  // failure. trusted_ is read directly below because trusted() would lock mu_ again.
  if (err) {
    count_.failed.fetch_add(1);
    count_.lastFail = t;
    count_.lastError = err->Text();
  } else if (resp && resp->status >= 500) {
    count_.failed.fetch_add(1);
    count_.lastFail = t;
    count_.lastError = fmt::format("HTTP {} {} {}", resp->status, req.method, cleanURL(req.url, trusted_));
  } else {
    count_.lastOK = t;
  }
  if (!trusted_.empty() && resp && EqualFold(req.url.host, trusted_)) {
    count_.lastStatus = resp->status;
    count_.proto = resp->proto;
    count_.tls = resp->tls_version != 0 ? tlsName(resp->tls_version) : "";
  }
}

}  // namespace kms::journal
