// The records of a sign-in in JSON, and the display name of an identity.
#include "sso/sso.h"

namespace kms::sso {

// The keys are the ones FromJson reads, so a provider written here can be read back.
Json ToJson(const Provider& p) {
  Json j = Json::object();
  j["issuer"] = p.Issuer;
  j["authorization_endpoint"] = p.AuthURL;
  j["token_endpoint"] = p.TokenURL;
  j["end_session_endpoint"] = p.EndSession;
  j["jwks_uri"] = p.JWKSURL;
  j["code_challenge_methods_supported"] = p.PKCEMethods;
  return j;
}

// Members go into out one after another. An error midway, such as a token_endpoint of the wrong
// type, can leave issuer and authorization_endpoint already replaced, so out must not be used
// after a failure.
Status FromJson(const Json& j, Provider& out) {
  if (!j.is_object()) return Fail(Error("dokument discovery není objekt JSON"));
  TRY(GetString(j, "issuer", out.Issuer));
  TRY(GetString(j, "authorization_endpoint", out.AuthURL));
  TRY(GetString(j, "token_endpoint", out.TokenURL));
  TRY(GetString(j, "end_session_endpoint", out.EndSession));
  TRY(GetString(j, "jwks_uri", out.JWKSURL));
  auto it = j.find("code_challenge_methods_supported");
  // An absent or null list leaves out.PKCEMethods as the caller passed it, while an empty array
  // clears it.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("pole \"code_challenge_methods_supported\" musí být seznam textů"));
    out.PKCEMethods.clear();
    for (const auto& m : *it) {
      if (!m.is_string()) return Fail(Error("pole \"code_challenge_methods_supported\" musí být seznam textů"));
      out.PKCEMethods.push_back(m.get<std::string>());
    }
  }
  return OK();
}

Json ToJson(const Tokens& t) {
  Json j = Json::object();
  j["expiry"] = TimeJson(t.Expiry);
  return j;
}

Json ToJson(const Identity& id) {
  Json j = Json::object();
  j["sub"] = id.Subject;
  PutOmit(j, "name", id.Name);
  PutOmit(j, "email", id.Email);
  PutOmit(j, "username", id.Username);
  j["issuer"] = id.Issuer;
  j["expiry"] = TimeJson(id.Expiry);
  return j;
}

// With name "Eva", no e-mail and user name "eva1" the result is "Eva": the user name counts only
// when both others are empty. Verify refuses an empty sub, so its identities have a non-empty last
// resort.
std::string Identity::Display() const {
  if (!Name.empty() && !Email.empty()) return Name + " (" + Email + ")";
  if (!Name.empty()) return Name;
  if (!Email.empty()) return Email;
  if (!Username.empty()) return Username;
  return Subject;
}

}  // namespace kms::sso
