// The configuration commands: instances and settings.
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"

namespace kms::cli {

namespace {

// Lists and edits the server instances, and shows or changes the settings, through the shared
// Service. `settings set` works on copies of the stored values: each KEY=VALUE word goes through
// setSetting or setLimit, and saving starts only after all words were accepted. The upload limit
// has its own copy and its own save call beside the other settings. Words that fit no form of a
// command end in its usage message.
int cmdInstances(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  // No word means list, so the size test below accepts both `instances` and `instances list`,
  // while `instances list x` fits no branch and gets the usage message.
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

// Writes one value into the caller's copy and saves nothing. Numbers are checked for their form
// and, for integers, the range of int; queue_mode and order are taken as plain text, with no check
// here of what they mean.
Status setSetting(appsvc::Settings& s, const std::string& key, const std::string& value) {
  auto integer = [&](int& out) -> Status {
    auto v = ParseInt(value);
    // The range is tested before the cast, so 3000000000 is refused instead of turning into some
    // other int.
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
    // strtod stops at the first character it cannot use, so end must point at the terminator:
    // "1.5x" stops at the x and is refused. An empty value needs its own test, because there end
    // already points at the terminator although no number was read.
    if (value.empty() || !end || *end != '\0') return Fail(Errorf("{}: čekám číslo, ne {}", key, Quote(value)));
    s.GapThresholdGB = v;
    return OK();
  }
  // The two upload keys are listed although cmdSettings sends them to setLimit, since this message
  // is the user's list of all the keys that `set` takes.
  return Fail(Errorf("neznámé nastavení {} (parallel, gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order, "
                     "upload_limit_kbps, upload_schedule)",
                     Quote(key)));
}

// The upload limit keys of `settings set`: upload_limit_kbps=N and
// upload_schedule=OD-DO,DEN,NOC (e.g. 08:00-18:00,500,0) or "off".
bool isLimitKey(const std::string& key) { return key == "upload_limit_kbps" || key == "upload_schedule"; }

// Changes only the part of v that the key names, so setting upload_limit_kbps keeps the schedule
// already in v, and the other way round. The caller must have checked the key with isLimitKey:
// anything other than upload_limit_kbps is read as a schedule.
Status setLimit(appsvc::UploadLimitView& v, const std::string& key, const std::string& value) {
  if (key == "upload_limit_kbps") {
    auto n = ParseInt(value);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return Fail(Errorf("{}: čekám celé číslo, ne {}", key, Quote(value)));
    v.KBps = static_cast<int>(*n);
    return OK();
  }
  if (value == "off") {
    v.Schedule.reset();
    return OK();
  }
  auto bad = [&] { return Fail(Errorf("{}: čekám OD-DO,DEN,NOC (např. 08:00-18:00,500,0) nebo off, ne {}", key, Quote(value))); };
  // "08:00-18:00,500,0" splits into three parts; the first is cut at its dash into DayStart 08:00
  // and DayEnd 18:00, then DayKBps becomes 500 and NightKBps 0. The times are copied as text, and
  // v is touched only once all the parts have passed.
  auto parts = Split(value, ",");
  if (parts.size() != 3) return bad();
  auto dash = parts[0].find('-');
  if (dash == std::string::npos) return bad();
  auto day = ParseInt(parts[1]), night = ParseInt(parts[2]);
  // The tests for a missing number come first, because the rest of the condition reads *day and
  // *night.
  if (!day || !night || *day < 0 || *night < 0 || *day > INT32_MAX || *night > INT32_MAX) return bad();
  config::UploadSchedule sch;
  sch.DayStart = parts[0].substr(0, dash);
  sch.DayEnd = parts[0].substr(dash + 1);
  sch.DayKBps = static_cast<int>(*day);
  sch.NightKBps = static_cast<int>(*night);
  v.Schedule = std::move(sch);
  return OK();
}

// Zero and below read as no limit, for the day, night and current rates alike.
std::string limitText(int kbps) { return kbps > 0 ? fmt::format("{} kB/s", kbps) : "bez omezení"; }

int cmdSettings(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  // The test for no words protects w[0], here and in the `set` branch further down, which is
  // reached only with at least one word.
  if (w.empty() || (w[0] == "show" && w.size() == 1)) {
    appsvc::Settings st = s.Settings();
    if (e.args.has("--json")) {
      printJson(e, appsvc::ToJson(st));
      return kExitOK;
    }
    // Walking the JSON form prints each key that ToJson yields without naming it here. Strings are
    // taken out with get, since dump would put quotes around them. Instances are skipped; the
    // instances command lists them.
    Json j = appsvc::ToJson(st);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "instances") continue;
      fmt::print(e.out, "{} = {}\n", it.key(),
                 it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
    // The limit comes from a call of its own and is printed under the key names that `set`
    // accepts. The text in parentheses after a schedule is only an explanation, not part of the
    // value.
    appsvc::UploadLimitView lim = s.UploadLimit();
    fmt::print(e.out, "upload_limit_kbps = {}\n", lim.KBps);
    if (lim.Schedule)
      fmt::print(e.out, "upload_schedule = {}-{},{},{} (den {}, noc {}; teď {})\n", lim.Schedule->DayStart,
                 lim.Schedule->DayEnd, lim.Schedule->DayKBps, lim.Schedule->NightKBps,
                 limitText(lim.Schedule->DayKBps), limitText(lim.Schedule->NightKBps), limitText(lim.NowKBps));
    else
      fmt::print(e.out, "upload_schedule = off\n");
    return kExitOK;
  }
  if (w[0] == "set" && w.size() >= 2) {
    // Both are working copies, so a return from the loop below leaves the stored values alone:
    // `parallel=4 foo=1` stops at foo and does not save parallel either. When a key is repeated,
    // the last value wins.
    appsvc::Settings st = s.Settings();
    appsvc::UploadLimitView lim = s.UploadLimit();
    bool other = false, limitSet = false;
    for (size_t i = 1; i < w.size(); i++) {
      // The first equals sign separates the two, so a value may itself contain one, and `order=`
      // gives an empty value.
      auto eq = w[i].find('=');
      if (eq == std::string::npos) return usage(e, "settings set KLÍČ=HODNOTA...");
      std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
      Status r = isLimitKey(key) ? setLimit(lim, key, value) : setSetting(st, key, value);
      if (!r) return usage(e, r.error().Text());
      (isLimitKey(key) ? limitSet : other) = true;
    }
    // The limit is saved on its own, so that it can change during a run. It
    // is checked before anything is saved and written after the other
    // settings, so that a refused value leaves the whole file as it was.
    if (limitSet)
      if (auto r = config::ValidateUploadLimit(lim.KBps, lim.Schedule); !r) return fail(e, r.error());
    // Each group is written only if one of its keys was given, so a change of the limit alone
    // never calls SaveSettings. If this save fails, the command returns before the limit is
    // written.
    if (other)
      if (auto r = s.SaveSettings(st); !r) return fail(e, r.error());
    if (limitSet)
      if (auto r = s.SetUploadLimit(lim); !r) return fail(e, r.error());
    return kExitOK;
  }
  return usage(e, "settings [show [--json] | set KLÍČ=HODNOTA...]");
}

}  // namespace

// Whether a call changes anything depends on its first word, hence changesWhen: `instances` alone
// or with list only reads, and for settings only `set` counts as a change. Three words are the
// longest form of instances (add, name, address), while `settings set` takes an open list of
// pairs.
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
       .help = "Vypíše nebo změní nastavení: parallel, gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order, "
               "upload_limit_kbps (kB/s, 0 bez omezení), upload_schedule (OD-DO,DEN,NOC v kB/s, nebo off).",
       .maxArgs = -1,
       .flags = {"--json"},
       .changesWhen = [](const Args& a) { return !a.words.empty() && a.words[0] == "set"; },
       .run = cmdSettings},
  };
}

}  // namespace kms::cli
