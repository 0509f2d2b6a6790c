// The configuration commands: instances and settings.
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"

namespace kms::cli {

namespace {

int cmdInstances(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  const std::string sub = w.empty() ? "list" : w[0];
  if (sub == "list" && w.size() <= 1) {
    auto st = s.Settings();
    if (e.args.has("--json")) {
      Json list = Json::array();
      for (const auto& in : st.Instances) list.push_back(appsvc::ToJson(in));
      printJson(e, list);
      return kExitOK;
    }
    for (const auto& in : st.Instances) {
      fmt::print(e.out, "{} {:<12} {:<24} {}", in.ID == st.Active ? '*' : ' ', in.ID, in.Name, in.URL);
      if (!in.User.empty()) fmt::print(e.out, "  [{}]", in.User);
      if (in.Connected) fmt::print(e.out, "  (připojeno)");
      fmt::print(e.out, "\n");
    }
    return kExitOK;
  }
  if (sub == "add" && w.size() == 3) {
    // An instance added but not switched to still gets its id printed.
    auto id = s.AddInstance(w[1], w[2]);
    if (!id.value.empty()) fmt::print(e.out, "{}\n", id.value);
    if (id.error) return fail(e, *id.error);
    return kExitOK;
  }
  if (sub == "remove" && w.size() == 2) {
    if (auto st = s.RemoveInstance(w[1]); !st) return fail(e, st.error());
    return kExitOK;
  }
  if (sub == "select" && w.size() == 2) {
    if (auto st = s.SelectInstance(w[1]); !st) return fail(e, st.error());
    return kExitOK;
  }
  return usage(e, "instances [list [--json] | add NÁZEV ADRESA | remove ID | select ID]");
}

Status setSetting(appsvc::Settings& s, const std::string& key, const std::string& value) {
  auto integer = [&](int& out) -> Status {
    auto v = ParseInt(value);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return Fail(Errorf("{}: čekám celé číslo, ne {}", key, Quote(value)));
    out = static_cast<int>(*v);
    return OK();
  };
  if (key == "parallel") return integer(s.Parallel);
  if (key == "chunk_mib") return integer(s.ChunkMiB);
  if (key == "hash_parallel") return integer(s.HashParallel);
  if (key == "queue_mode") {
    s.QueueMode = value;
    return OK();
  }
  if (key == "order") {
    s.Order = value;
    return OK();
  }
  if (key == "gap_threshold_gb") {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || !end || *end != '\0') return Fail(Errorf("{}: čekám číslo, ne {}", key, Quote(value)));
    s.GapThresholdGB = v;
    return OK();
  }
  return Fail(Errorf("neznámé nastavení {} (parallel, gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order)",
                     Quote(key)));
}

int cmdSettings(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  if (w.empty() || (w[0] == "show" && w.size() == 1)) {
    appsvc::Settings st = s.Settings();
    if (e.args.has("--json")) {
      printJson(e, appsvc::ToJson(st));
      return kExitOK;
    }
    Json j = appsvc::ToJson(st);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "instances") continue;
      fmt::print(e.out, "{} = {}\n", it.key(),
                 it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
    return kExitOK;
  }
  if (w[0] == "set" && w.size() >= 2) {
    appsvc::Settings st = s.Settings();
    for (size_t i = 1; i < w.size(); i++) {
      auto eq = w[i].find('=');
      if (eq == std::string::npos) return usage(e, "settings set KLÍČ=HODNOTA...");
      if (auto r = setSetting(st, w[i].substr(0, eq), w[i].substr(eq + 1)); !r) return usage(e, r.error().Text());
    }
    if (auto r = s.SaveSettings(st); !r) return fail(e, r.error());
    return kExitOK;
  }
  return usage(e, "settings [show [--json] | set KLÍČ=HODNOTA...]");
}

}  // namespace

std::vector<Command> SettingsCommands() {
  return {
      {.name = "instances",
       .usage = "instances [list [--json] | add NÁZEV ADRESA | remove ID | select ID]",
       .help = "Vypíše, přidá, odebere nebo vybere instanci serveru.",
       .maxArgs = 3,
       .flags = {"--json"},
       // Listing instances changes nothing.
       .changesWhen = [](const Args& a) { return !a.words.empty() && a.words[0] != "list"; },
       .run = cmdInstances},
      {.name = "settings",
       .usage = "settings [show [--json] | set KLÍČ=HODNOTA...]",
       .help = "Vypíše nebo změní nastavení: parallel, gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order.",
       .maxArgs = -1,
       .flags = {"--json"},
       .changesWhen = [](const Args& a) { return !a.words.empty() && a.words[0] == "set"; },
       .run = cmdSettings},
  };
}

}  // namespace kms::cli
