// The download job: picking the files of a request from the metadata cache,
// starting one job at a time on a task of its own, its status, cancelling
// and waiting.
//
// Locks: the service's mu_ guards only the reference to the current job (and
// its task); the job's own mutex guards its status, which the task and the
// progress callback update and DownloadStatus copies. mu_ is taken before a
// job's mutex, never the other way; the task takes only the job's.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "appsvc/service.h"
#include "base/file.h"
#include "base/strings.h"

namespace kms::appsvc {

namespace {

constexpr const char* kNoProject = "nejdřív vyber zakázku";
constexpr const char* kNoTree = "nejdřív načti obsah zakázky";
constexpr const char* kRunning = "stahování už běží";

void append(std::vector<kamvio::RemoteFile>& out, std::vector<kamvio::RemoteFile> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// ---- records ----

Json ToJson(const DownloadRequest& r) {
  Json j = Json::object();
  j["scope"] = r.Scope;
  PutOmit(j, "collection_id", r.CollectionID);
  PutOmit(j, "unassigned", r.Unassigned);
  if (!r.PhotoIDs.empty()) j["photo_ids"] = r.PhotoIDs;
  PutOmit(j, "role", r.Role);
  return j;
}

Status FromJson(const Json& j, DownloadRequest& out) {
  if (!j.is_object()) return Fail(Error("požadavek na stažení není objekt JSON"));
  TRY(GetString(j, "scope", out.Scope));
  TRY(GetString(j, "collection_id", out.CollectionID));
  TRY(GetBool(j, "unassigned", out.Unassigned));
  TRY(GetString(j, "role", out.Role));
  if (auto it = j.find("photo_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("photo_ids: není seznam"));
    for (const auto& id : *it) {
      if (!id.is_string()) return Fail(Error("photo_ids: položka není text"));
      out.PhotoIDs.push_back(id.get<std::string>());
    }
  }
  return OK();
}

Json ToJson(const DownloadStatus& s) {
  Json j = Json::object();
  j["running"] = s.Running;
  PutOmit(j, "scope", s.Scope);
  PutOmit(j, "label", s.Label);
  j["files"] = s.Files;
  j["done"] = s.Done;
  j["fetched"] = s.Fetched;
  j["skipped"] = s.Skipped;
  j["unavailable"] = s.Unavailable;
  j["failed"] = s.Failed;
  j["bytes"] = s.Bytes;
  j["bytes_done"] = s.BytesDone;
  PutOmit(j, "current", s.Current);
  j["errors"] = Json::array();
  for (const auto& e : s.Errors) j["errors"].push_back(e);
  PutOmit(j, "canceled", s.Canceled);
  j["started"] = TimeJson(s.Started);
  j["finished"] = TimeJson(s.Finished);
  PutOmit(j, "dir", s.Dir);
  return j;
}

// ---- picking ----

Result<Picked> pickFiles(const metaCache& cache, const DownloadRequest& req) {
  const std::string role = req.Role.empty() ? "source" : req.Role;
  Picked p;
  if (req.Scope == "project") {
    for (const auto& c : cache.Cols) append(p.Files, kamvio::Files(c.Photos, role, c.Collection.Title));
    append(p.Files, kamvio::Files(cache.Unassigned, role, kamvio::kUnassignedTitle));
    p.Label = "zakázka " + cache.Project.Title;
    return p;
  }
  if (req.Scope == "collection" && req.Unassigned) {
    p.Files = kamvio::Files(cache.Unassigned, role, kamvio::kUnassignedTitle);
    p.Label = kamvio::kUnassignedTitle;
    return p;
  }
  if (req.Scope == "collection") {
    for (const auto& c : cache.Cols) {
      if (c.Collection.ID != req.CollectionID) continue;
      p.Files = kamvio::Files(c.Photos, role, c.Collection.Title);
      p.Label = "kolekce " + c.Collection.Title;
      return p;
    }
    return Fail(Errorf("kolekce {} v zakázce není", Quote(req.CollectionID)));
  }
  if (req.Scope == "photos") {
    const std::set<std::string> ids(req.PhotoIDs.begin(), req.PhotoIDs.end());
    auto chosen = [&](const std::vector<kamvio::Photo>& photos) {
      std::vector<kamvio::Photo> out;
      std::copy_if(photos.begin(), photos.end(), std::back_inserter(out),
                   [&](const kamvio::Photo& ph) { return ids.contains(ph.ID); });
      return out;
    };
    for (const auto& c : cache.Cols) append(p.Files, kamvio::Files(chosen(c.Photos), role, c.Collection.Title));
    append(p.Files, kamvio::Files(chosen(cache.Unassigned), role, kamvio::kUnassignedTitle));
    if (p.Files.empty()) return Fail(Error("žádná z vybraných fotek nemá soubor ke stažení"));
    p.Label = fmt::format("{} vybraných fotek", p.Files.size());
    return p;
  }
  return Fail(Errorf("neznámý rozsah stahování {}", Quote(req.Scope)));
}

// ---- the job ----

Status Service::DownloadStart(const DownloadRequest& req) {
  userWorkspace ws = TRY(workspace());
  const config::Instance& in = ws.instance;
  if (in.Project.empty() || !ValidID(in.Project)) return Fail(Error(kNoProject));
  metaCache cache;
  {
    auto data = ReadFile(metaPath(in.ID, in.Project));
    auto j = data ? ParseJson(*data) : Result<Json>(Fail(Error(kNoTree)));
    if (!j || !FromJson(*j, cache)) return Fail(Error(kNoTree));
  }

  auto running = [](const std::shared_ptr<downloadJob>& job) {
    if (!job) return false;
    std::lock_guard jl(job->mu);
    return job->st.Running;
  };
  std::string root;
  {
    std::lock_guard lk(mu_);
    root = cfg_.DownloadRoot();
    if (running(dl_)) return Fail(Error(kRunning));
    if (power_) {
      // Kept for the start again after a metered pause (power.cpp); over a
      // metered network the job waits for another one.
      power_->download = req;
      if (power_->metered && !meteredAllowedLocked()) {
        power_->pausedDownload = true;
        writePauseReasonLocked();
        changed();
        return OK();
      }
    }
  }
  Picked picked = TRY(pickFiles(cache, req));
  std::vector<download::Item> items = download::Plan(root, cache.Project.Title, "", picked.Files);

  auto job = std::make_shared<downloadJob>();
  job->st.Running = true;
  job->st.Scope = req.Scope;
  job->st.Label = picked.Label;
  job->st.Files = static_cast<int>(items.size());
  job->st.Started = opt_.Now->Now();
  job->st.Dir = (std::filesystem::path(root) / download::SafeName(cache.Project.Title)).lexically_normal().string();
  for (const auto& it : items)
    if (it.File.Downloadable && it.File.Size) job->st.Bytes += *it.File.Size;
  // The job's context is its own: it outlives the call that started it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  job->cancel = cancel;

  std::jthread previous;
  {
    std::lock_guard lk(mu_);
    if (running(dl_)) {
      cancel();
      return Fail(Error(kRunning));
    }
    // Close cancels the job it finds; one stored after that is cancelled
    // here, so it ends at once instead of running on unwatched. (Close sets
    // closed_ before it takes mu_ to find the job.)
    if (closed_) cancel();
    dl_ = job;
    previous = std::move(dlTask_);
    dlTask_ = std::jthread([job, open = download::OpenerOf(ws.client), items = std::move(items), ctx = ctx,
                            clock = opt_.Now, moving = transfers(), awake = awakeSession()]() mutable {
      runDownload(job, open, std::move(items), ctx, clock, std::move(moving), std::move(awake));
    });
  }
  // The previous job has ended (it was not running); its task only returns.
  return OK();
}

void Service::runDownload(std::shared_ptr<downloadJob> job, download::Opener open, std::vector<download::Item> items,
                          Context ctx, const Clock* clock, power::Keeper::Starter moving,
                          power::Keeper::Token awake) {
  int64_t before = 0;  // sizes of the items handled so far
  for (const auto& it : items) {
    if (ctx.IsDone()) break;
    const kamvio::RemoteFile& f = it.File;
    if (!f.Downloadable) {
      std::lock_guard jl(job->mu);
      job->st.Unavailable++;
      continue;
    }
    {
      std::lock_guard jl(job->mu);
      job->st.Current = f.Name;
    }
    power::Keeper::Token fetching = moving ? moving("stahování zakázky") : power::Keeper::Token{};
    auto r = download::Fetch(
        ctx, open, 0, nullptr,
        [&](int64_t done, int64_t) {
          std::lock_guard jl(job->mu);
          job->st.BytesDone = before + done;
        },
        it);
    fetching.End();
    if (f.Size) before += *f.Size;
    std::lock_guard jl(job->mu);
    job->st.BytesDone = before;
    if (r.error) {
      if (ctx.IsDone()) continue;  // neither failed nor done: the job was cancelled
      if (r.error->Is(kamvio::ErrNoOriginal)) {
        job->st.Unavailable++;
        continue;
      }
      job->st.Failed++;
      if (job->st.Errors.size() < kMaxDownloadErrors) job->st.Errors.push_back(f.Name + ": " + r.error->Text());
      continue;
    }
    if (r.value.Outcome == download::kSkipped) {
      job->st.Skipped++;
    } else {
      job->st.Fetched++;
    }
    job->st.Done++;
  }
  {
    std::lock_guard jl(job->mu);
    job->st.Running = false;
    job->st.Current.clear();
    job->st.Finished = clock->Now();
    job->st.Canceled = ctx.IsDone();
  }
  awake.End();
  job->done.Fire();
}

appsvc::DownloadStatus Service::DownloadStatus() {
  std::shared_ptr<downloadJob> job;
  {
    std::lock_guard lk(mu_);
    job = dl_;
  }
  if (!job) return {};
  std::lock_guard jl(job->mu);
  return job->st;
}

void Service::DownloadCancel() {
  std::shared_ptr<downloadJob> job;
  {
    std::lock_guard lk(mu_);
    job = dl_;
    // The user's cancel: a network that is no longer metered does not undo it.
    if (power_ && power_->pausedDownload) {
      power_->pausedDownload = false;
      writePauseReasonLocked();
      changed();
    }
  }
  if (job) job->cancel();
}

void Service::DownloadWait() {
  std::shared_ptr<downloadJob> job;
  {
    std::lock_guard lk(mu_);
    job = dl_;
  }
  if (job) (void)WaitAny({job->done, quit_});
}

bool Service::DownloadWaitFor(Duration d) {
  return waitDownloadUntil(std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Service::waitDownloadUntil(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<downloadJob> job;
  {
    std::lock_guard lk(mu_);
    job = dl_;
  }
  return !job || job->done.WaitUntil(deadline);
}

}  // namespace kms::appsvc
