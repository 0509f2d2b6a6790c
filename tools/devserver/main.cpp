// kamvio-devserver: the stand-in Kamvio service on the command line, for the
// demo and for tests in other processes. Prints "listening on URL" once it
// accepts connections and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "devserver/server.h"

namespace {

// Parses the command line into Options and lists of things to seed, starts the server, seeds it,
// announces it on stdout and then sleeps until a stop signal. Faults and folders are only
// collected while parsing, because they are added through the running server. Exit status 2 means
// a bad command line, 1 a failed start or seeding, and 0 a stop by signal.
void usage() {
  std::fprintf(stderr,
               "usage: kamvio-devserver [--host H] [--port N] [--public-port N] [--tls] [--data DIR] [--token TOKEN]\n"
               "                        [--chunk-size BYTES] [--upload-ttl SECONDS] [--max-size BYTES]\n"
               "                        [--recv-buffer BYTES] [--target tus|stream] [--version V] [--revision R] "
               "[--fault JSON]...\n"
               "                        [--project DIR]... [--invite] [--no-account-endpoint] [--repeat-cursor]\n");
}

// Accepts a whole decimal number from 0 up. strtoll reports overflow only through errno, so errno
// is cleared first; end == s catches an empty string, and *end catches a tail, as in "80x". On
// failure out may still have been changed.
bool number(const char* s, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s, &end, 10);
  return errno == 0 && end != s && *end == 0 && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  kms::devserver::Options opts;
  std::string token;
  bool invite = false;  // a partner's project and an invite into it, printed as "invite CODE LINK"
  std::vector<kms::devserver::Fault> faults;
  std::vector<std::string> projects;  // folders seeded as projects of the tenant "demo"
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the argument after the option and advances i, so the loop does not see it as an
    // option. Call it once per option; it ends the program when nothing follows.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    long long n = 0;
    // Numeric options are checked inside the conditions of this chain. With "--port 70000" the
    // value is consumed, the range test fails, no later branch matches "--port", and the final
    // else prints the usage and returns 2.
    if (a == "--host") {
      opts.host = value();
    } else if (a == "--port" && number(value(), n) && n <= 65535) {
      opts.port = static_cast<int>(n);
    } else if (a == "--public-port" && number(value(), n) && n <= 65535) {
      opts.public_port = static_cast<int>(n);
    } else if (a == "--tls") {
      opts.tls = true;
    } else if (a == "--data") {
      opts.data_dir = value();
    } else if (a == "--invite") {
      invite = true;
    } else if (a == "--no-account-endpoint") {
      opts.no_account_endpoint = true;
    } else if (a == "--repeat-cursor") {
      opts.repeat_cursor = true;
    } else if (a == "--token") {
      token = value();
    } else if (a == "--chunk-size" && number(value(), n)) {
      opts.chunk_size = n;
    } else if (a == "--upload-ttl" && number(value(), n)) {
      opts.upload_ttl = std::chrono::seconds(n);
    } else if (a == "--recv-buffer" && number(value(), n) && n <= (1 << 30)) {
      // The bound of 1 << 30, or 1073741824, keeps this cast within int.
      opts.recv_buffer = static_cast<int>(n);
    } else if (a == "--max-size" && number(value(), n)) {
      opts.max_size = n;
    } else if (a == "--target") {
      opts.target = value();
      if (opts.target != "tus" && opts.target != "stream") {
        usage();
        return 2;
      }
    } else if (a == "--version") {
      opts.version = value();
    } else if (a == "--revision") {
      opts.revision = value();
    } else if (a == "--project") {
      projects.push_back(value());
    } else if (a == "--fault") {
      // With exceptions off, malformed text gives a discarded value, which is not an object, so
      // FaultFromJSON reports it like any other bad fault.
      auto j = nlohmann::json::parse(value(), nullptr, false);
      auto f = kms::devserver::FaultFromJSON(j);
      if (!f) {
        std::fprintf(stderr, "kamvio-devserver: --fault: %s\n", f.error().c_str());
        return 2;
      }
      faults.push_back(*f);
    } else {
      usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask from their creator. A signal that arrives during start or seeding
  // stays pending, and sigwait below picks it up at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  kms::devserver::Server server(opts);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "kamvio-devserver: %s\n", r.error().c_str());
    return 1;
  }
  // Without --token no account is added here.
  if (!token.empty()) {
    kms::devserver::Account demo;
    demo.id = 1;
    demo.name = "Demo Fotograf";
    demo.email = "demo@example.invalid";
    demo.kind = "photographer";
    demo.tenants = {{"demo", "Demo studio", "owner"}};
    demo.default_tenant = "demo";
    server.AddAccount(token, demo);
  }
  for (auto& f : faults) server.AddFault(f);
  std::vector<std::string> seeded;  // "project ID TITLE" lines
  for (const auto& dir : projects) {
    // The tenant matches the one of the demo account above, which has the role "owner" there.
    auto id = server.AddProjectFromFolder("demo", dir);
    if (!id) {
      std::fprintf(stderr, "kamvio-devserver: --project: %s\n", id.error().c_str());
      return 1;
    }
    seeded.push_back("project " + *id + " " + std::filesystem::path(dir).filename().string());
  }
  if (invite) {
    // A partner agency's project that the demo user reaches only through the invite.
    kms::devserver::Project house;
    house.tenant_id = "reality-sever";
    house.title = "Rodinný dům Řevnice";
    house.client_name = "Reality Sever";
    // The returned ID ties the collection and the invite to the project, so the three are added in
    // this order.
    const std::string project = server.AddProject(house);
    kms::devserver::Collection photos;
    photos.project_id = project;
    photos.title = "Fotky domu";
    kms::devserver::Invite inv;
    inv.grant.project_id = project;
    inv.grant.collection_id = server.AddCollection(photos);
    inv.grant.from_tenant = "Reality Sever";
    inv.grant.from_user = "Petr Makléř";
    inv.supplier_name = "Demo Dodavatel";
    inv.supplier_email = "dodavatel@example.invalid";
    const std::string code = server.AddInvite(inv);
    seeded.push_back("invite " + code + " " + server.BaseURL() + "/d/" + code);
  }
  // Printed only after seeding, so a process that waits for this line finds the accounts, faults
  // and projects in place.
  std::printf("listening on %s\n", server.BaseURL().c_str());
  if (opts.tls) std::printf("certificate %s\n", server.CAFile().c_str());
  for (const auto& line : seeded) std::printf("%s\n", line.c_str());
  // Output to a pipe is buffered in full, and main blocks next; without the flush a waiting parent
  // might never see these lines.
  std::fflush(stdout);

  int sig = 0;
  // Waiting here instead of in a signal handler lets Stop run as ordinary code on the main thread,
  // free to take locks.
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
