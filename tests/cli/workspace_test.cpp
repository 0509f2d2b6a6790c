// The workspace, destination and invite commands of kamvio-sync as a new user
// runs them: the real program against the stand-in server, with the real
// keychain (this suite runs inside a private D-Bus session with its own
// gnome-keyring daemon, see tests/secret/with_keyring.sh).
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../appsvc/support.h"
#include "base/json.h"
#include "secret/store.h"
#include "support/program.h"

namespace kms::cli {
namespace {

using kms::testing::fileText;
using kms::testing::Ran;
using kms::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The data folder by --dir, no access code in the environment: the keychain
// answers.
class CliWorkspace : public kms::testing::ProgramTest {
 protected:
  CliWorkspace() : ProgramTest({.bin = KMS_CLI_BIN, .dir_flag = true}) {}
  void SetUp() override {
    // A skip here leaves out the test body, but GoogleTest still calls TearDown, which then finds
    // `url_` empty.
    if (!std::getenv("KMS_KEYRING")) GTEST_SKIP() << "needs the keychain session of with_keyring.sh";
    // Cleared so that values from the shell that starts the suite cannot stand in for the keychain
    // or for the folder given by --dir.
    unsetenv("KAMVIO_TOKEN");
    unsetenv("KAMVIO_UPLOADER_HOME");
    devserver::Options o;
    o.read_timeout = std::chrono::seconds(2);
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(srv_->Start());
    // Set only once the server runs, so an empty `url_` tells TearDown that no keychain entry can
    // have been made.
    url_ = srv_->BaseURL();
    devserver::Account a;
    a.id = 1;
    a.name = kms::testing::kUser;
    // The account belongs to t1 and t2 only. The tenant "reality" below is left out on purpose of
    // this list, so its project can be reached through the invite but not through the account.
    a.tenants = {{"t1", "Studio Jana", "owner"}, {"t2", "Druhé studio", "member"}};
    // Makes t1 the tenant that `workspace` marks with a star until another one is chosen.
    a.default_tenant = "t1";
    srv_->AddAccount(kms::testing::kToken, a);
    srv_->AddProject({.id = "p-svatba", .tenant_id = "t1", .title = "Svatba Novákovi"});
    srv_->AddProject({.id = "p-druhy", .tenant_id = "t2", .title = "Katalog"});
    srv_->AddProject({.id = "p-byt", .tenant_id = "reality", .title = "Byt 3+1"});
    srv_->AddCollection({.id = "c-byt", .project_id = "p-byt", .title = "Fotky bytu"});
    devserver::Invite inv;
    inv.grant.project_id = "p-byt";
    inv.grant.collection_id = "c-byt";
    inv.grant.from_user = "Petr Makléř";
    inv.supplier_name = "Foto Dvořák";
    // The server makes up the code, so tests have to build their invite links from `code_` at run
    // time.
    code_ = srv_->AddInvite(inv);
  }
  // Keychain entries outlive both the program and the temporary folder, so they are deleted by
  // hand. An instance can have two: the access code under its URL and the supplier key under the
  // URL plus "#supplier".
  void TearDown() override {
    if (!url_.empty()) {
      (void)keychain_->Delete(url_);
      (void)keychain_->Delete(url_ + "#supplier");
    }
  }

  // The size depends on the seed, so photos with different seeds differ in length: seed 1 gives
  // 6001 bytes, seed 2 gives 6002.
  std::string photo(const std::string& name, int seed) {
    const std::string path = tmp_ / name;
    writeFile(path, 6000 + static_cast<size_t>(seed), seed);
    return path;
  }

  std::unique_ptr<devserver::Server> srv_;
  std::string url_, code_;
  // Opened by the test process itself, to look at what the program stored without asking the
  // program.
  std::shared_ptr<secret::Store> keychain_ = secret::NewKeychain();
};

}  // namespace

// Walks one supplier through the states in order: no instance, an instance without a key, an
// invite redeemed, a file uploaded, signed out. Each step needs what the runs before it saved.
TEST_F(CliWorkspace, ASupplierRedeemsAnInviteUploadsAndSeesTheUpload) {
  Ran r = run({"workspace"});
  EXPECT_EQ(r.code, 1);
  // The whole of standard error is compared, so an extra line of output would fail the test too.
  EXPECT_EQ(r.err, "kamvio-sync: nejdřív se připoj k instanci Kamvio\n");

  ASSERT_EQ(run({"instances", "add", "Partner", url_}).code, 0);
  r = run({"workspace"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kamvio-sync: instance není připojená — zadej kód\n");

  // The link names its server as well as the code; the program matches it to the instance added
  // above, whose name "Partner" shows up in the answer.
  r = run({"redeem", url_ + "/d/" + code_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("pozvánka přijata na instanci Partner: Byt 3+1 — od: Petr Makléř › Fotky bytu\n"));
  EXPECT_THAT(r.out, HasSubstr("dodavatel: Foto Dvořák\n"));
  EXPECT_THAT(r.out, HasSubstr("nový klíč dodavatele je uložený v klíčence\n"));
  auto key = keychain_->Get(url_ + "#supplier");
  ASSERT_TRUE(key) << "the supplier key is in the keychain";
  // The stored key must be one that the server itself issued, not merely some text under the right
  // name.
  EXPECT_TRUE(srv_->AccountOf(*key));
  EXPECT_THAT(fileText(home_ / "config.json"), Not(HasSubstr(*key)));
  // The server assigns the grant its ID during redemption, so it can be read only after that step.
  const std::string grant = srv_->Grants().at(0).id;

  // No `dest set` was run: redeeming the invite has already pointed uploads at the collection it
  // grants.
  r = run({"workspace"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("uživatel: Foto Dvořák\n"));
  EXPECT_THAT(r.out, HasSubstr(grant));
  EXPECT_THAT(r.out, HasSubstr("nahrávat do: Byt 3+1 — od: Petr Makléř › Fotky bytu (zakázka p-byt, kolekce c-byt, "
                               "od partnera, pozvánka " +
                               grant + ")\n"));
  // Choosing a tenant needs an account of one's own.
  r = run({"tenant", "t1"});
  // A supplier key does not count as being signed in, so the message is the same as before the
  // invite was redeemed.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kamvio-sync: instance není připojená — zadej kód\n");
  r = run({"workspace", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["available"], true);
  EXPECT_EQ((*j)["grants"][0]["label"], "Byt 3+1 — od: Petr Makléř");
  EXPECT_EQ((*j)["dest"]["supplier"], true);

  ASSERT_EQ(run({"add", photo("IMG_3001.jpg", 1)}).code, 0);
  // `add` only queues the file; `start` uploads it and returns when it is done, so the server can
  // be checked straight away.
  r = run({"start"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(srv_->Uploads().size(), 1u);
  EXPECT_EQ(srv_->Uploads()[0].collection_id, "c-byt");

  r = run({"supplier-uploads", grant});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("IMG_3001.jpg"));
  r = run({"supplier-uploads", grant, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ParseJson(r.out)->at(0)["name"], "IMG_3001.jpg");

  // The key never reached the journal, not even in the answer that carried it.
  const std::string journal = fileText(home_ / "http-journal.jsonl");
  // Shows first that the redeem call was journalled; without this, an empty journal would pass the
  // next check and prove nothing.
  EXPECT_THAT(journal, HasSubstr("/api/v1/supplier/redeem"));
  EXPECT_THAT(journal, Not(HasSubstr(*key)));

  // Signing out removes the key from the keychain.
  ASSERT_EQ(run({"logout"}).code, 0);
  EXPECT_FALSE(keychain_->Get(url_ + "#supplier"));
}

TEST_F(CliWorkspace, ASignedInUserChoosesTenantProjectAndDestination) {
  ASSERT_EQ(run({"instances", "add", "Studio", url_}).code, 0);
  // The access code goes in on standard input, ended by a newline as if typed, and not as an
  // argument.
  Ran r = run({"login", url_}, std::string(kms::testing::kToken) + "\n");
  ASSERT_EQ(r.code, 0) << r.err;

  r = run({"workspace"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("* t1"));
  EXPECT_THAT(r.out, HasSubstr("  t2"));
  EXPECT_THAT(r.out, HasSubstr("p-svatba"));
  // With no destination set, uploads fall back to the inbox.
  EXPECT_THAT(r.out, HasSubstr("nahrávat do: schránka Studia (Nahráno z Media Sync)\n"));

  r = run({"tenant", "t9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kamvio-sync: tenant \"t9\" v účtu není (máš: t1, t2)\n");
  // The choice has to be saved, because each later command is a new process: the project lookups
  // below are made for t2.
  r = run({"tenant", "t2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "tenant: t2 Druhé studio\n");
  r = run({"project", "p-svatba"});  // another tenant's project
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kamvio-sync: zakázka \"p-svatba\" u tenanta \"t2\" není\n");
  // Choosing a project and setting the destination are separate steps; the upload below goes by
  // `dest set`.
  r = run({"project", "p-druhy"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "zakázka: p-druhy Katalog\n");

  r = run({"dest", "set", "p-druhy"});
  ASSERT_EQ(r.code, 0) << r.err;
  // No --label was given, so the label "Katalog" is the title of the project.
  EXPECT_EQ(r.out, "nahrávat do: Katalog (zakázka p-druhy)\n");
  r = run({"dest", "--json"});
  EXPECT_EQ(ParseJson(r.out)->at("label"), "Katalog");

  ASSERT_EQ(run({"add", photo("IMG_3002.jpg", 2)}).code, 0);
  r = run({"start"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(srv_->Uploads().size(), 1u);
  EXPECT_EQ(srv_->Uploads()[0].project_id, "p-druhy");

  // Files queued later go where the destination points then.
  r = run({"dest", "clear"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "nahrávat do: schránka Studia (Nahráno z Media Sync)\n");
  r = run({"project", "--clear"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"workspace", "--status=all", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ParseJson(r.out)->at("project"), "");
  // Clearing the project leaves the chosen tenant as it was: still t2, not the default t1.
  EXPECT_EQ(ParseJson(r.out)->at("tenant"), "t2");
}

// Nobody signs in and no invite is redeemed here. The cases that expect a missing key or a missing
// sign-in depend on that, so a case that succeeds in either must not be put before them.
TEST_F(CliWorkspace, MisuseAndBadInput) {
  ASSERT_EQ(run({"instances", "add", "Studio", url_}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // part of standard error
  };
  // Code 2 means that the command line itself is wrong, code 1 that a well-formed command was
  // refused. So `project p1 --clear` gives 2, but `project a/b` gives 1, for its ID. After
  // --status, a following --json is not taken as the value. The link to another server carries a
  // valid code, so only its host can be the reason for the refusal.
  const std::vector<Case> cases = {
      {{"workspace", "--status"}, 2, "workspace: přepínač --status potřebuje hodnotu"},
      {{"workspace", "--status", "--json"}, 2, "workspace: přepínač --status potřebuje hodnotu"},
      {{"workspace", "--status", "weird"}, 2, "--status je open, all nebo closed"},
      {{"workspace", "--json=yes"}, 2, "workspace: přepínač --json nebere hodnotu"},
      {{"workspace", "--nic"}, 2, "workspace: neznámý přepínač --nic"},
      {{"dest", "set"}, 2, "použití: kamvio-sync dest"},
      {{"dest", "set", "p1", "--grant", "g1"}, 2, "--grant patří k --supplier"},
      {{"dest", "--label", "x"}, 2, "patří k dest set"},
      {{"dest", "nonsense"}, 2, "použití: kamvio-sync dest [--json]"},
      {{"redeem"}, 2, "použití: kamvio-sync redeem"},
      {{"tenant"}, 2, "použití: kamvio-sync tenant ID"},
      {{"project", "p1", "--clear"}, 2, "project: buď ID, nebo --clear"},
      {{"project", "a/b"}, 1, "neplatné ID zakázky \"a/b\""},
      {{"dest", "set", "p/1"}, 1, "neplatné ID zakázky nebo kolekce"},
      {{"dest", "set", "p1", "--supplier"}, 1, "u zakázky od partnera se nahrává jen do kolekce z pozvánky"},
      {{"redeem", "KMV-1234"}, 1, "to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky"},
      {{"redeem", url_ + "/d/KMV-2222-3333"}, 1, "kamvio-sync: pozvánka neexistuje nebo už neplatí"},
      {{"redeem", "https://jinde.example/d/" + code_}, 1, "pozvánka je pro server https://jinde.example"},
      {{"supplier-uploads", "g/1"}, 1, "neplatné ID pozvánky \"g/1\""},
      {{"supplier-uploads", "g1"}, 1, "na této instanci není klíč dodavatele"},
      {{"tenant", "t1"}, 1, "instance není připojená — zadej kód"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    // EXPECT rather than ASSERT, so one failing case does not hide those after it; the first two
    // arguments tell which case it was.
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "") << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
  }
  // Flags with a value in both forms, and the help of a command.
  Ran r = run({"dest", "set", "p1", "c1", "--supplier", "--grant=g-1", "--label", "Od partnera"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "nahrávat do: Od partnera (zakázka p1, kolekce c1, od partnera, pozvánka g-1)\n");
  r = run({"dest", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("použití: kamvio-sync dest [--json] | dest set ZAKÁZKA"));
  r = run({"--help"});
  EXPECT_THAT(r.out, HasSubstr("  redeem KÓD-NEBO-ODKAZ\n"));
}

TEST_F(CliWorkspace, AnOldServerSaysItCannotChooseProjects) {
  devserver::Options o;
  o.no_account_endpoint = true;
  o.read_timeout = std::chrono::seconds(2);
  // A second server beside the fixture's. TearDown knows only `url_`, so the keychain entry that
  // `login` makes for this one is deleted at the end of the test.
  devserver::Server old(o);
  ASSERT_TRUE(old.Start());
  old.AddAccount(kms::testing::kToken, devserver::Account{});
  ASSERT_EQ(run({"instances", "add", "Starý", old.BaseURL()}).code, 0);
  // Signing in still works without the account endpoint; only `workspace` reports that the server
  // is too old.
  ASSERT_EQ(run({"login", old.BaseURL()}, std::string(kms::testing::kToken) + "\n").code, 0);
  Ran r = run({"workspace"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kamvio-sync: server zatím neumí výběr zakázky (API v1.1, Kamvio TASK-0248)\n");
  (void)keychain_->Delete(old.BaseURL());
}

}  // namespace kms::cli
