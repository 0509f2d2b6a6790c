// The workspace commands: the workspace view, the tenant and project
// choices, the upload destination, redeeming an invite and a grant's uploads.
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"

namespace kms::cli {

namespace {

// Workspace and invite calls talk to the server; as in the window, at most this long.
constexpr auto kServerTimeout = std::chrono::seconds(30);

// Runs fn with a context that expires after kServerTimeout, counted anew for each call. The guard
// cancels the context on the way out, so fn must be done with it when it returns and must not keep
// it for later work.
template <class F>
auto withServer(F&& fn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kServerTimeout);
  CancelGuard guard(cancel);
  return fn(ctx);
}

// The outcome carries a view and an optional error side by side. Callers can therefore show or use
// what was read even when the call failed, and must check the error themselves.
Outcome<appsvc::WorkspaceView> readWorkspace(appsvc::Service& s, const std::string& status) {
  return withServer([&](const Context& c) { return s.Workspace(c, status); });
}

// An empty project id means the Studio inbox, whatever the other fields hold. Otherwise the label
// comes first and the ids follow: label "Svatba", project p1, collection c2 and Supplier set give
// "Svatba (zakázka p1, kolekce c2, od partnera)". Without a label the project id stands in for it
// and so appears twice.
std::string destText(const appsvc::DestView& d) {
  if (d.ProjectID.empty()) return "schránka Studia (Nahráno z Media Sync)";
  std::string s = d.Label.empty() ? d.ProjectID : d.Label;
  s += " (zakázka " + d.ProjectID;
  if (!d.CollectionID.empty()) s += ", kolekce " + d.CollectionID;
  if (d.Supplier) s += ", od partnera";
  if (!d.GrantID.empty()) s += ", pozvánka " + d.GrantID;
  return s + ")";
}

// The id comes first because it is what supplier-uploads and dest set --grant take.
void printGrant(Env& e, const appsvc::GrantView& g) {
  fmt::print(e.out, "  {:<12} {} › {}  [{}]\n", g.Grant.ID, g.Label, g.Grant.Collection.Title, g.Grant.Status);
}

// Prints as much of the workspace as could be read and reports a failed call last, so a partial
// view still reaches the user while the exit code tells of the failure.
int cmdWorkspace(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  const std::string status = e.args.value("--status").value_or("");
  // An empty status goes on to the service as it is; the heading below shows it as open. Other
  // words are refused here, before the server is asked.
  if (!status.empty() && status != "open" && status != "all" && status != "closed")
    return usage(e, fmt::format("workspace: --status je open, all nebo closed, ne {}", Quote(status)));
  auto ws = readWorkspace(**svc, status);
  const appsvc::WorkspaceView& v = ws.value;
  // The JSON goes out before the error is looked at, so a script gets a document on standard
  // output in either case and reads success from the exit code.
  if (e.args.has("--json")) {
    printJson(e, appsvc::ToJson(v));
    if (ws.error) return fail(e, *ws.error);
    return v.Available ? kExitOK : kExitFail;
  }
  // With no call error, the reason for an unavailable view is in v.Error. With one, the command
  // goes on, prints what there is and fails at the end.
  if (!v.Available && !ws.error) return fail(e, v.Error);
  if (!v.User.empty()) fmt::print(e.out, "uživatel: {}\n", v.User);
  if (!v.Tenants.empty()) {
    fmt::print(e.out, "tenanti:\n");
    for (const auto& t : v.Tenants) {
      // The star marks the selected tenant; the project list below marks its selection the same
      // way.
      fmt::print(e.out, "{} {:<12} {}", t.ID == v.Tenant ? '*' : ' ', t.ID, t.Name);
      if (!t.Role.empty()) fmt::print(e.out, " ({})", t.Role);
      fmt::print(e.out, "\n");
    }
  }
  // Projects belong to the selected tenant, so without one even the heading is left out.
  if (!v.Tenant.empty()) {
    fmt::print(e.out, "zakázky ({}):\n", status.empty() ? "open" : status);
    if (v.Projects.empty()) fmt::print(e.out, "  žádné\n");
    for (const auto& p : v.Projects) {
      fmt::print(e.out, "{} {:<12} {}", p.ID == v.Project ? '*' : ' ', p.ID, p.Title);
      if (!p.ClientName.empty()) fmt::print(e.out, " — {}", p.ClientName);
      fmt::print(e.out, "  [{}] {} fotek · {}\n", p.Status, p.Photos, Bytes(p.Bytes));
    }
    if (!v.Project.empty()) fmt::print(e.out, "vybraná zakázka: {} {}\n", v.Project, v.ProjectTitle);
  }
  if (!v.Grants.empty()) {
    fmt::print(e.out, "zakázky od partnerů:\n");
    for (const auto& g : v.Grants) printGrant(e, g);
  }
  // Grants have an error of their own; it is printed and does not change the exit code.
  if (!v.GrantsError.empty()) fmt::print(e.out, "zakázky od partnerů nejde načíst: {}\n", v.GrantsError);
  fmt::print(e.out, "nahrávat do: {}\n", destText(v.Dest));
  fmt::print(e.out, "stažené soubory: {}\n", v.DownloadDir);
  // On an available view this error is only a warning, and the command still succeeds.
  if (!v.Error.empty()) fmt::print(e.out, "pozor: {}\n", v.Error);
  if (ws.error) return fail(e, *ws.error);
  return kExitOK;
}

// The workspace for a choice: it must be readable with the user's own code.
Result<appsvc::WorkspaceView> accountWorkspace(appsvc::Service& s, const std::string& status) {
  auto ws = readWorkspace(s, status);
  if (ws.error) return Fail(*ws.error);
  // What cmdWorkspace shows as a warning stops a choice here, because an id must not be checked
  // against a list that may be incomplete.
  if (!ws.value.Error.empty()) return Fail(Error(ws.value.Error));
  // Without a condition in the view and without tenants, only a supplier key was there.
  if (ws.value.Tenant.empty() && ws.value.Tenants.empty()) return Fail(Error("instance není připojená — zadej kód"));
  // The value is a member of a local, which a return would copy; the move avoids copying the
  // lists.
  return std::move(ws.value);
}

// The id must be in the account's own list before it is selected, which also supplies the name
// passed on with it. The table demands one word, so words[0] exists.
int cmdTenant(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  const std::string id = e.args.words[0];
  auto v = accountWorkspace(**svc, "");
  if (!v) return fail(e, v.error());
  for (const auto& t : v->Tenants) {
    if (t.ID != id) continue;
    if (auto st = (*svc)->SelectTenant(t.ID, t.Name); !st) return fail(e, st.error());
    fmt::print(e.out, "tenant: {} {}\n", t.ID, t.Name);
    return kExitOK;
  }
  // The refusal lists the ids the account does have, so the user can correct a typo at once.
  std::vector<std::string> ids;
  for (const auto& t : v->Tenants) ids.push_back(t.ID);
  return fail(e, fmt::format("tenant {} v účtu není (máš: {})", Quote(id), Join(ids, ", ")));
}

int cmdProject(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  const std::string id = e.args.words.empty() ? "" : e.args.words[0];
  if (e.args.has("--clear") && !id.empty()) return usage(e, "project: buď ID, nebo --clear");
  // No word, an empty word and --clear all land here. Clearing asks for no workspace, so it does
  // not depend on a readable account.
  if (id.empty()) {
    if (auto st = (*svc)->SelectProject("", ""); !st) return fail(e, st.error());
    fmt::print(e.out, "zakázka: žádná\n");
    return kExitOK;
  }
  // The shape of the id is checked first, which spares a server call for a mistyped one.
  if (!appsvc::ValidID(id)) return fail(e, fmt::format("neplatné ID zakázky {}", Quote(id)));
  // Asks for all projects, since the default list holds only open ones and a closed project would
  // be reported as missing.
  auto v = accountWorkspace(**svc, "all");
  if (!v) return fail(e, v.error());
  for (const auto& p : v->Projects) {
    if (p.ID != id) continue;
    if (auto st = (*svc)->SelectProject(p.ID, p.Title); !st) return fail(e, st.error());
    fmt::print(e.out, "zakázka: {} {}\n", p.ID, p.Title);
    return kExitOK;
  }
  return fail(e, fmt::format("zakázka {} u tenanta {} není", Quote(id), Quote(v->Tenant)));
}

// The label of a destination chosen on the command line: the grant's or the
// project's title from the workspace, else the ids.
std::string defaultLabel(appsvc::Service& s, const appsvc::DestView& d) {
  // The error is left aside on purpose: a label is only text for display, and with an unreadable
  // workspace the ids below serve instead.
  auto ws = readWorkspace(s, "all");
  if (d.Supplier) {
    for (const auto& g : ws.value.Grants) {
      // A given grant id decides alone. Without one, project and collection must both match, since
      // one project may have grants for several collections.
      if ((!d.GrantID.empty() && g.Grant.ID == d.GrantID) ||
          (d.GrantID.empty() && g.Grant.Project.ID == d.ProjectID && g.Grant.Collection.ID == d.CollectionID))
        return g.Label + " › " + g.Grant.Collection.Title;
    }
  }
  // Also reached by a supplier destination whose grant was not found. A project p1 titled "Svatba"
  // with collection c2 gives "Svatba › c2"; the collection keeps its id here.
  std::string label = d.ProjectID;
  for (const auto& p : ws.value.Projects)
    if (p.ID == d.ProjectID && !p.Title.empty()) label = p.Title;
  if (!d.CollectionID.empty()) label += " › " + d.CollectionID;
  return label;
}

// Shows, clears or sets the destination depending on the first word. Combinations that fit no form
// fall through to the usage text at the end.
int cmdDest(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  // These belong to set alone. Noticing them up front lets the show and clear forms refuse them
  // instead of silently ignoring them.
  const bool setFlags = e.args.has("--supplier") || e.args.has("--grant") || e.args.has("--label");
  if (w.empty()) {
    if (setFlags) return usage(e, "dest: přepínače --supplier, --grant a --label patří k dest set");
    appsvc::DestView d = s.UploadDest();
    if (e.args.has("--json")) {
      printJson(e, appsvc::ToJson(d));
    } else {
      fmt::print(e.out, "nahrávat do: {}\n", destText(d));
    }
    return kExitOK;
  }
  if (w[0] == "clear" && w.size() == 1 && !setFlags) {
    // An empty destination stands for the Studio inbox, the same meaning destText gives it.
    if (auto st = s.SetUploadDest({}); !st) return fail(e, st.error());
    fmt::print(e.out, "nahrávat do: {}\n", destText({}));
    return kExitOK;
  }
  if (w[0] == "set" && (w.size() == 2 || w.size() == 3)) {
    if (e.args.has("--grant") && !e.args.has("--supplier")) return usage(e, "dest set: --grant patří k --supplier");
    appsvc::DestView d;
    d.ProjectID = w[1];
    if (w.size() == 3) d.CollectionID = w[2];
    d.Supplier = e.args.has("--supplier");
    d.GrantID = e.args.value("--grant").value_or("");
    // A label from the command line is taken as given, even an empty one, and saves the server
    // call that defaultLabel makes.
    if (auto label = e.args.value("--label")) {
      d.Label = *label;
    } else if (appsvc::ValidID(d.ProjectID)) {
      // An id of the wrong shape skips this lookup and goes to SetUploadDest without a label.
      d.Label = defaultLabel(s, d);
    }
    if (auto st = s.SetUploadDest(d); !st) return fail(e, st.error());
    // Read back from the service, so the line shows what is in force and not what was asked for.
    fmt::print(e.out, "nahrávat do: {}\n", destText(s.UploadDest()));
    return kExitOK;
  }
  return usage(
      e,
      "použití: kamvio-sync dest [--json] | dest set ZAKÁZKA [KOLEKCE] [--supplier [--grant ID]] [--label TEXT] "
      "| dest clear");
}

// The result can hold both a grant and an error, so the two are handled one after the other: first
// what was gained, then the failure.
int cmdRedeem(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  auto r = withServer([&](const Context& c) { return (*svc)->RedeemInvite(c, e.args.words[0]); });
  // A redemption whose configuration could not be saved still has its grant.
  if (const auto& v = r.value; !v.Grant.Grant.ID.empty()) {
    fmt::print(e.out, "pozvánka přijata na instanci {}: {} › {}\n", v.Instance, v.Grant.Label,
               v.Grant.Grant.Collection.Title);
    if (!v.Supplier.empty()) fmt::print(e.out, "dodavatel: {}\n", v.Supplier);
    if (v.NewKey) fmt::print(e.out, "nový klíč dodavatele je uložený v klíčence\n");
    fmt::print(e.out, "nahrávat do: {}\n", destText((*svc)->UploadDest()));
  }
  // Reported even after the lines above, so the exit code is a failure although the invite was
  // accepted.
  if (r.error) return fail(e, *r.error);
  return kExitOK;
}

// Unlike the workspace call, this one gives either the list or an error, so nothing is printed
// from a failed call.
int cmdSupplierUploads(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  auto list = withServer([&](const Context& c) { return (*svc)->SupplierUploads(c, e.args.words[0]); });
  if (!list) return fail(e, list.error());
  if (e.args.has("--json")) {
    // Started as an array so that no uploads still print as an empty list; the sentence for people
    // is left out of the JSON form.
    Json out = Json::array();
    for (const auto& u : *list) out.push_back(kamvio::ToJson(u));
    printJson(e, out);
    return kExitOK;
  }
  if (list->empty()) fmt::print(e.out, "pod touto pozvánkou zatím nic nahráno není\n");
  for (const auto& u : *list)
    fmt::print(e.out, "{:<24} {:>10}  {:<10} {}\n", u.Name, Bytes(u.Size), u.Status, u.UploadedAt.Format());
  return kExitOK;
}

}  // namespace

// The argument limits here are what lets the handlers of tenant, redeem and supplier-uploads read
// words[0] unchecked. Commands that store a choice are marked as changes; dest is one only when it
// has words, as its bare form just shows.
std::vector<Command> WorkspaceCommands() {
  return {
      {.name = "workspace",
       .usage = "workspace [--status open|all|closed] [--json]",
       .help = "Vypíše pracovní prostor aktivní instance: uživatele, tenanty, zakázky vybraného tenanta (výchozí "
               "open), vybraný tenant a zakázku, zakázky od partnerů (pozvánky) a kam se nahrává. Uložený tenant, "
               "kterého účet už nemá, nahradí výchozím.",
       .flags = {"--json"},
       .valueFlags = {"--status"},
       .run = cmdWorkspace},
      {.name = "tenant",
       .usage = "tenant ID",
       .help = "Vybere tenanta účtu; jiný tenant než dosavadní zruší výběr zakázky.",
       .minArgs = 1,
       .maxArgs = 1,
       .changes = true,
       .run = cmdTenant},
      {.name = "project",
       .usage = "project ID | project --clear",
       .help = "Vybere zakázku vybraného tenanta (pro strom zakázky a stahování); prázdné ID nebo --clear výběr "
               "zruší. Kam se nahrává, určuje příkaz dest.",
       .maxArgs = 1,
       .flags = {"--clear"},
       .changes = true,
       .run = cmdProject},
      {.name = "dest",
       .usage = "dest [--json] | dest set ZAKÁZKA [KOLEKCE] [--supplier [--grant ID]] [--label TEXT] | dest clear",
       .help = "Vypíše, nastaví nebo zruší cíl nových nahrávání aktivní instance. --supplier nahrává do kolekce "
               "z pozvánky klíčem dodavatele (kolekce je pak povinná). Bez --label se popis vezme z názvu zakázky "
               "nebo pozvánky. Soubory už ve frontě zůstanou, kam byly.",
       .maxArgs = 3,
       .flags = {"--json", "--supplier"},
       .valueFlags = {"--grant", "--label"},
       .changesWhen = [](const Args& a) { return !a.words.empty(); },
       .run = cmdDest},
      {.name = "redeem",
       .usage = "redeem KÓD-NEBO-ODKAZ",
       .help = "Uplatní pozvánku od partnera (kód KMV-XXXX-XXXX nebo odkaz z pozvánky): přepne na její instanci, "
               "uloží klíč dodavatele do klíčenky a nastaví nahrávání do kolekce z pozvánky.",
       .minArgs = 1,
       .maxArgs = 1,
       .changes = true,
       .run = cmdRedeem},
      {.name = "supplier-uploads",
       .usage = "supplier-uploads POZVÁNKA [--json]",
       .help = "Vypíše soubory nahrané pod pozvánkou (ID pozvánky z příkazu workspace).",
       .minArgs = 1,
       .maxArgs = 1,
       .flags = {"--json"},
       .run = cmdSupplierUploads},
  };
}

}  // namespace kms::cli
