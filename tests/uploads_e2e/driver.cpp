// Runs one upload run over a data directory's queue against a server:
//   uploads_driver DATA_DIR SERVER_URL TOKEN
// Exit status 0 when the run ended without error; the error text otherwise.
// Tests start it as a separate process so that they can kill it mid-upload.
#include <cstdio>
#include <string>

#include "kamvio/client.h"
#include "net/curl_transport.h"
#include "state/store.h"
#include "syncer/manager.h"
#include "tus/client.h"

using namespace kms;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR SERVER_URL TOKEN\n", argv[0]);
    return 2;
  }
  auto db = state::OpenDB(std::string(argv[1]) + "/kamvio-sync.db");
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  auto store = (*db)->Queue("");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  net::Client http;
  http.transport = net::NewCurlTransport();
  http.timeout = std::chrono::seconds(30);
  auto api = kamvio::Client::New(argv[2], argv[3], "kamvio-uploader/test", http);
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Text().c_str());
    return 1;
  }
  tus::Client tc = tus::New();
  tc.backoff = tus::ExpBackoff(std::chrono::milliseconds(10), std::chrono::milliseconds(100));

  syncer::Options o;
  o.SaveEvery = std::chrono::milliseconds(50);
  o.GapThreshold = INT64_MAX;
  auto m = syncer::Manager::New(**store, std::make_shared<syncer::ClientAPI>(*api),
                                std::make_shared<syncer::TusUploader>(tc), nullptr, o);
  std::printf("running\n");
  std::fflush(stdout);
  auto r = m->Run(Context::Background());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  return 0;
}
