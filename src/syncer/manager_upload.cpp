// The upload stage: one ready item to the server (a server upload created or
// resumed, the bytes sent with tus, the upload completed), with every request
// recorded in the item's transfer statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "state/store.h"
#include "syncer/manager.h"

namespace kms::syncer {

namespace {

// The file being uploaded, read at offsets with pread.
class fileReader : public tus::ReaderAt {
 public:
  static Result<std::unique_ptr<fileReader>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    return std::unique_ptr<fileReader>(new fileReader(fd, path));
  }
  ~fileReader() override { ::close(fd_); }
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  Result<size_t> ReadAt(int64_t offset, std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
  }

 private:
  fileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace

Status Manager::uploadOne(const Context& ctx, const std::string& id, slot* s) {
  auto released = waitAnnounced(ctx, id);
  if (!released) return OK();  // left "ready" for a later run
  struct releaseGuard {
    std::function<void()> f;
    ~releaseGuard() {
      if (f) f();
    }
  };
  // Shared so that a completion left to the caller keeps the mark.
  auto uploadingMark = std::make_shared<releaseGuard>(std::move(*released));

  auto got = store_.Get(id);
  if (!got) return OK();
  // Settled while the worker waited (an announce or check answer found it on
  // the server, or it was held): nothing to upload.
  if (got->status != state::Status::Ready || got->held) return OK();

  struct stat st {};
  if (::stat(got->path.c_str(), &st) != 0) {
    fail(id, "soubor nejde otevřít: " + PathError("stat", got->path, errno).Text());
    return OK();
  }
  Time modTime = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  if (static_cast<int64_t>(st.st_size) != got->size || !modTime.Equal(got->mod_time)) {
    // The file changed after it was hashed: hash it again before anything is sent.
    Time at = now();
    auto r = store_.Touch(id, [&](state::Item& it) {
      it.sha256.clear();
      it.hash_part.reset();
      it.ClearUpload();
      it.status = state::Status::Queued;
      it.Log(at, "changed", 0, "soubor se po spočítání SHA změnil");
    });
    if (!r) return Fail(r.error());
    if (auto h = hashOne(ctx, id); !h) return h;
    if (ctx.IsDone()) return OK();
    got = store_.Get(id);
    if (!got || got->status != state::Status::Ready) return OK();
  }

  auto file = fileReader::Open(got->path);
  if (!file) {
    fail(id, "soubor nejde otevřít: " + file.error().Text());
    return OK();
  }
  struct liveGuard {
    Manager* m;
    std::string id;
    ~liveGuard() { m->clearLive(id); }
  };
  auto clearLiveAtEnd = std::make_shared<liveGuard>(this, id);

  API* api = apiFor(*got);
  if (!api) {
    fail(id, got->dest.supplier ? kErrNoSupplierKeyText : kErrNoKeyText);
    return OK();
  }

  if (!tus_) {
    fail(id, "nahrávání není k dispozici: chybí klient tus");
    return OK();
  }

  int creates = 0;     // server uploads created in this attempt
  bool waited = !s;    // whether the turn to send has come
  for (;;) {
    got = store_.Get(id);
    if (!got) return OK();

    bool fresh = got->tus_url.empty() || expired(*got);
    if (fresh) {
      if (creates >= opt_.MaxCreates) {
        fail(id, "upload opakovaně vypršel — zkus to znovu později");
        return OK();
      }
      kamvio::CreateRequest req;
      req.Name = got->name;
      req.Size = got->size;
      req.SHA256 = got->sha256;
      req.MediaType = got->kind;
      req.ContentType = got->content_type;
      req.ProjectID = got->dest.project_id;
      req.CollectionID = got->dest.collection_id;
      req.AnnouncedUploadID = got->announce.upload_id;
      auto up = api->CreateUpload(ctx, req);
      // Whatever the call gave, a cancelled attempt pauses; a server upload
      // it may have made is not kept (it expires on the server).
      if (ctx.IsDone()) {
        pause(id);
        return OK();
      }
      if (!up) {
        const Error& err = up.error();
        if (Is(err, kamvio::ErrAlreadyExists)) {
          Time at = now();
          auto r = store_.Touch(id, [&](state::Item& it) {
            it.status = state::Status::Skipped;
            it.note = "na serveru už je";
            it.ClearUpload();
            it.Log(at, "skipped", 0, "server soubor už má");
          });
          finishTransfer(id, "skipped", "");
          notify();
          if (!r) return Fail(r.error());
          return OK();
        }
        if (Is(err, kamvio::ErrUnauthorized)) {
          pause(id);
          return Fail(err);
        }
        fail(id, err.Text());
        return OK();
      }
      auto r = store_.Touch(id, [&](state::Item& it) {
        it.ClearUpload();
        it.upload_id = up->ID;
        it.target = up->Target;
        it.tus_url = up->TusURL;
        it.expires_at = up->ExpiresAt;
        it.chunk_size = up->ChunkSize;
        it.creates++;
        it.note.clear();
      });
      if (!r) return Fail(r.error());
      got = std::move(*r);
      creates++;
    }

    // The transfer record opens before the turn to send comes, so that its
    // write is not among what the worker waits for between two files.
    // Without a record (it could not be opened) the requests are sent all
    // the same, only not recorded. A record that exists is used even when
    // opening it reported an error (a failed refresh of the open row, or an
    // item that could not be pointed at its new row). A record opened here
    // is taken back when the attempt ends before its turn (stopped, held or
    // removed meanwhile), so that an item that has sent nothing has no
    // transfer record; one that was open before stays open, as across any
    // pause.
    std::function<void(const tus::ChunkStat&)> observe;
    const int64_t transferID = store_.BeginTransfer(id, runInfo()).value;
    const int64_t openedHere = transferID != got->transfer_id ? transferID : 0;
    if (transferID != 0) {
      observe = [this, transferID, uploadID = got->upload_id](const tus::ChunkStat& cs) {
        state::Chunk c;
        c.kind = cs.kind;
        c.upload_id = uploadID;
        c.offset = cs.offset;
        c.bytes = cs.bytes;
        c.sent = cs.sent;
        c.new_offset = cs.new_offset;
        c.started_at = cs.started;
        c.duration_us = std::chrono::duration_cast<std::chrono::microseconds>(cs.duration).count();
        c.status = cs.status;
        c.proto = cs.proto;
        c.concurrent = sending_.load();
        c.error = cs.err;
        (void)store_.AddChunk(transferID, c);
      };
    }

    if (!waited) {
      // The server upload exists; its bytes wait until the worker's
      // previous item has sent its own.
      waited = true;
      WaitAny({s->turn, ctx.Done()});
      if (ctx.IsDone()) {
        (void)store_.DropTransfer(id, openedHere);
        pause(id);
        return OK();
      }
      got = store_.Get(id);
      if (!got) {
        (void)store_.DropTransfer(id, openedHere);
        return OK();
      }
    }

    kamvio::Upload up;
    up.ID = got->upload_id;
    up.Target = got->target;
    up.TusURL = got->tus_url;
    auto header = api->TusHeader(up);
    if (!header) {
      fail(id, header.error().Text());
      return OK();
    }

    int64_t chunk = got->chunk_size >= 1 ? got->chunk_size : opt_.ChunkSize;

    {
      Time at = now();
      auto r = store_.Touch(id, [&](state::Item& it) {
        it.status = state::Status::Uploading;
        it.error.clear();
        it.Log(at, "upload_start", it.offset, fresh ? "od začátku" : "navazuje na rozpracovaný upload");
      });
      if (!r) return Fail(r.error());
      got = std::move(*r);
    }
    notify();

    if (fresh) resetProgress(id);
    setLive(id, got->offset);

    tus::Target target;
    target.url = got->tus_url;
    target.header = std::move(*header);
    target.observe = std::move(observe);

    if (s) s->passed.Fire();
    sending_.fetch_add(1);
    tus::UploadResult res = tus_->Upload(
        ctx, target, **file, got->size, chunk, fresh ? 0 : -1, [this, &id](int64_t pos) { progress(id, pos); },
        [this, &id](int64_t off) {
          progress(id, off);
          (void)store_.Touch(id, [&](state::Item& it) { it.offset = off; });
        });
    sending_.fetch_sub(1);

    if (res.ok()) {
      if (!s) return complete(ctx, *api, id);
      file->reset();  // every byte is sent: the file is not needed for completing
      s->sent.Fire();
      s->api = api;
      s->hold = std::make_shared<std::pair<std::shared_ptr<releaseGuard>, std::shared_ptr<liveGuard>>>(
          std::move(uploadingMark), std::move(clearLiveAtEnd));
      return OK();
    }
    if (ctx.IsDone()) {
      pause(id);
      return OK();
    }
    if (tus::KindOf(*res.err) != tus::Kind::Gone) {
      fail(id, res.err->Text());
      return OK();
    }

    // The server no longer knows the upload: make a new one and start over.
    Time at = now();
    auto r = store_.Touch(id, [&](state::Item& it) {
      it.Log(at, "expired", it.offset, "upload na serveru vypršel, zakládám nový");
      it.ClearUpload();
      it.note = "upload vypršel, zakládám nový";
    });
    if (!r) return Fail(r.error());
    resetProgress(id);
    notify();
  }
}

Status Manager::complete(const Context& ctx, API& api, const std::string& id) {
  std::string uploadID, sha;
  bool project = false;
  {
    Time at = now();
    auto r = store_.Touch(id, [&](state::Item& it) {
      it.status = state::Status::Completing;
      it.offset = it.size;
      it.Log(at, "completing", it.size);
    });
    if (!r) return Fail(r.error());
    uploadID = r->upload_id;
    sha = r->sha256;
    project = !r->dest.project_id.empty();
  }
  notify();

  auto res = api.Complete(ctx, uploadID, sha);
  if (ctx.IsDone()) {
    pause(id);
    return OK();
  }
  if (!res) {
    const Error& err = res.error();
    if (Is(err, kamvio::ErrUnauthorized)) {
      pause(id);
      return Fail(err);
    }
    if (Is(err, kamvio::ErrHashMismatch)) {
      // The server holds other bytes than were hashed here: the next attempt
      // starts a new server upload from byte 0.
      const std::string text = "server nahlásil jiný SHA-256 — soubor se nahraje znovu od začátku";
      Time at = now();
      auto r = store_.Update(id, [&](state::Item& it) {
        it.status = state::Status::Failed;
        it.error = text;
        it.Log(at, "failed", it.offset, text);
        it.ClearUpload();
      });
      finishTransfer(id, "failed", "server nahlásil jiný SHA-256");
      notify();
      if (r.error) return Fail(*r.error);
      return OK();
    }
    fail(id, "dokončení selhalo: " + err.Text());
    return OK();
  }

  std::string note = res->Status == "processing" ? "nahráno, server zpracovává" : "nahráno";
  if (!res->PhotoID.empty())
    note += " a zařazeno do kolekce";
  else if (project)
    note += ", zařadí se do zakázky";
  Time at = now();
  auto r = store_.Touch(id, [&](state::Item& it) {
    it.status = state::Status::Done;
    it.note = note;
    it.error.clear();
    it.tus_url.clear();
    it.Log(at, "done", it.size, note);
  });
  finishTransfer(id, "done", "");
  notify();
  if (!r) return Fail(r.error());
  return OK();
}

bool Manager::expired(const state::Item& it) const {
  if (it.expires_at.IsZero()) return false;
  return now().Add(opt_.ExpiryMargin).After(it.expires_at);
}

}  // namespace kms::syncer
