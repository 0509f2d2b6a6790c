// The exchanges of the libcurl transport and its I/O engine, shared by
// curl_transport.cpp (the transport, its bodies, preparing a transfer) and
// curl_io.cpp (curl's callbacks and the I/O thread's loop). Internal to
// kms_net.
//
// An `Xfer` is one exchange. Its first fields are set up on the caller's
// thread before the transfer is handed over and then belong to the I/O
// thread, as do the "I/O thread only" ones; the rest is shared between the
// caller's side and the I/O thread under the Xfer's own mutex. `Engine` owns
// the multi handle; its mailbox (adds, pokes, stop) is under the engine's
// mutex, `active` belongs to the I/O thread. The engine's mutex is never
// taken while an Xfer's mutex is held.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace kms::net::curlio {

using Clock = std::chrono::steady_clock;

// Response bytes buffered per transfer before curl is paused.
constexpr size_t kMaxBuffered = 1 << 20;
// curl's receive and upload buffer sizes.
constexpr long kRecvBuffer = 256 * 1024;
constexpr long kUploadBuffer = 512 * 1024;

struct CAList;

struct Head {
  int status = 0;
  std::string status_text;
  std::string proto;
  Header header;
  int64_t content_length = -1;
  uint16_t tls_version = 0;
};

// One exchange, shared by the caller's side and the I/O thread.
struct Xfer {
  // ---- set up before the transfer is handed over; then I/O thread only ----
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<Body> req_body;
  int64_t req_length = 0;  // bytes to send; -1 unknown
  bool has_body = false;
  bool tls = false;
  std::string method;
  std::string host_port;  // for error texts, e.g. "127.0.0.1:8080"
  Clock::duration header_timeout{0};
  std::shared_ptr<CAList> cas;  // extra trust anchors, used by the TLS set-up callback
  char errbuf[CURL_ERROR_SIZE] = {};

  // ---- I/O thread only ----
  bool in_multi = false;
  int64_t uploaded = 0;
  std::optional<Error> body_err;  // the request body's own failure
  bool header_timer = false;
  Clock::time_point header_deadline;
  bool head_seen = false;  // the head was published
  Head parsing;            // the head being read
  bool read_paused = false;  // the body asked to be read again at read_resume
  Clock::time_point read_resume;

  // ---- shared, under mu ----
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  Head head;
  std::string buf;  // response bytes not yet read by the caller
  size_t buf_off = 0;
  bool paused = false;         // the write callback paused the transfer
  bool want_resume = false;    // the caller made room and asks to continue
  std::optional<Error> abort;  // set by the caller's side: cancelled or closed
  bool finished = false;       // the I/O thread let go of the transfer
  std::optional<Error> error;  // the transfer's failure, once finished

  ~Xfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// The multi handle with its transfers, and the mailbox between the callers
// and the I/O thread. Shared by the transport, its bodies and the I/O thread
// (which keeps it alive until it has ended).
struct Engine {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the I/O thread has ended
  bool stop = false;
  std::thread::id io_thread;
  std::vector<std::shared_ptr<Xfer>> adds;
  std::vector<std::shared_ptr<Xfer>> pokes;
  // Transfers given to this engine and not yet finished: counted by the
  // transport when it picks the engine (it reads them to pick the least
  // busy one), taken off by Finish.
  std::atomic<int> transfers{0};

  // I/O thread only.
  std::unordered_map<CURL*, std::shared_ptr<Xfer>> active;

  // Queues a transfer to be added; false once the transport is closing.
  bool Add(std::shared_ptr<Xfer> x) {
    std::lock_guard g(mu);
    if (stop || !multi) return false;
    adds.push_back(std::move(x));
    curl_multi_wakeup(multi);
    return true;
  }
  // Asks the I/O thread to look at a transfer (abort or resume).
  void Poke(std::shared_ptr<Xfer> x) {
    std::lock_guard g(mu);
    if (stop || !multi) return;
    pokes.push_back(std::move(x));
    curl_multi_wakeup(multi);
  }
  bool OnIOThread() {
    std::lock_guard g(mu);
    return io_thread == std::this_thread::get_id();
  }

  void Loop();
  void Finish(const std::shared_ptr<Xfer>& x, std::optional<Error> err);
};

// Marks the transfer aborted with `err` (first reason wins) and wakes everyone.
void requestAbort(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Xfer>& x, const Error& err);
// Waits until the I/O thread has released the transfer (unless we are it).
void waitReleased(const std::shared_ptr<Engine>& eng, Xfer& x);

std::string osError(long err);
const Error& errTransportClosed();
const Error& errBodyClosed();

// curl's callbacks; `ud` is the Xfer.
size_t onHeader(char* data, size_t size, size_t n, void* ud);
size_t onWrite(char* data, size_t size, size_t n, void* ud);
size_t onRead(char* data, size_t size, size_t n, void* ud);
int onPrereq(void* ud, char*, char*, int, int);

}  // namespace kms::net::curlio
