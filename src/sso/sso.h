// Single sign-on with OpenID Connect: the authorization-code flow with PKCE
// (S256) in the system browser, with a one-shot HTTP server on 127.0.0.1 as
// the redirect target. The application is a public client: there is no
// client secret.
//
// One sign-in is one Flow: Start reads the provider's discovery document,
// opens the loopback listener, draws the secrets of this sign-in (state,
// nonce, code verifier) and builds the authorization URL; the caller opens
// AuthURL in the browser; Wait takes the callback's code, exchanges it at the
// token endpoint, verifies the ID token against the provider's key set and
// returns the tokens with the signed-in identity. Wait closes the flow on
// every way out. The package knows nothing of instances, the keychain or the
// page, and keeps no token anywhere.
//
// Locks: a Flow has one lock for its one-slot callback result and one for
// closing; the callback handler runs on the server's threads and never
// blocks on the waiter. Close may be called from any thread, also while Wait
// runs, and more than once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "net/http.h"

namespace kms::sso {

// What the caller asks for: the issuer URL, the client id, and the scopes
// asked for in addition to "openid".
struct Config {
  std::string Issuer;
  std::string ClientID;
  std::vector<std::string> Scopes;
};

// The provider's discovery document.
struct Provider {
  std::string Issuer;                    // "issuer": equals the configured issuer
  std::string AuthURL;                   // "authorization_endpoint"
  std::string TokenURL;                  // "token_endpoint"
  std::string EndSession;                // "end_session_endpoint" (kept, not used)
  std::string JWKSURL;                   // "jwks_uri"
  std::vector<std::string> PKCEMethods;  // "code_challenge_methods_supported"
};
Json ToJson(const Provider& p);
// Decodes a discovery document; a member of the wrong type is an error.
Status FromJson(const Json& j, Provider& out);

// The result of the code exchange. The tokens never appear in JSON: the JSON
// form holds only "expiry".
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  Time Expiry;  // the moment of the exchange plus "expires_in" seconds
};
Json ToJson(const Tokens& t);

// Who signed in. JSON: sub, name, email, username (these three omitted when
// empty), issuer, expiry (the ID token's expiry).
struct Identity {
  std::string Subject;
  std::string Name;
  std::string Email;
  std::string Username;
  std::string Issuer;
  Time Expiry;

  // The name to show: "name (email)" when both are set, else the first set of
  // name, e-mail address, user name and subject.
  std::string Display() const;
};
Json ToJson(const Identity& id);

// The HTTP client used when the caller gives none: a 30-second overall time-out.
net::Client DefaultClient();

// Reads the discovery document of `issuer` (trailing "/" removed) and checks
// that it names this issuer and offers PKCE with S256. `h` null: DefaultClient().
Result<Provider> Discover(const Context& ctx, const net::Client* h, std::string_view issuer);

// Verifies an ID token: RS256 only, the key chosen by "kid" from the
// provider's key set (fetched anew every time), the signature, "iss", "aud"
// (a string or a list), "exp" with 60 seconds of leeway against `clock`,
// "nonce" (when `nonce` is not empty) and a non-empty "sub".
Result<Identity> Verify(const Context& ctx, const net::Client& h, const std::string& clientID,
                        const std::string& idToken, const std::string& nonce, const Provider& prov,
                        const Clock& clock = SystemClock());

// One sign-in in progress; see the top of this file. Made by Start, used once.
class Flow {
 public:
  // Discovers the provider (its error unchanged), listens on a free port of
  // 127.0.0.1, draws the secrets, builds AuthURL and starts serving
  // "/callback" on a thread of the flow. `h` null: DefaultClient(). `clock`
  // stamps the token expiry and checks the ID token's; it must outlive the flow.
  static Result<std::unique_ptr<Flow>> Start(const Context& ctx, const net::Client* h, const Config& cfg,
                                             const Clock& clock = SystemClock());

  // Closes the flow and joins its server thread.
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // The authorization URL to open in the browser.
  const std::string& AuthURL() const { return authURL_; }
  // "http://127.0.0.1:PORT/callback" with the listener's port.
  const std::string& Redirect() const { return redirect_; }
  const Provider& provider() const { return prov_; }

  struct Outcome {
    sso::Tokens Tokens;
    sso::Identity Identity;
  };
  // Waits for the callback until `ctx` ends or the flow is closed (both give
  // "přihlášení přes SSO bylo zrušeno"), exchanges the code and verifies the
  // ID token. Closes the flow in every case.
  Result<Outcome> Wait(const Context& ctx);

  // Stops accepting, closes the listener and waits at most 1 second for open
  // connections to end (the destructor joins what is left). Idempotent.
  void Close();

  // For tests: the secrets of this sign-in.
  const std::string& state() const { return state_; }
  const std::string& nonce() const { return nonce_; }
  const std::string& verifier() const { return verifier_; }

 private:
  Flow() = default;

  // The callback's outcome: exactly one of code and err is set.
  struct callback {
    std::string code;
    std::optional<Error> err;
  };
  class server;  // the loopback HTTP server (flow.cpp)

  // The outcome of one request to "/callback" with these query parameters.
  callback handle(const std::string& state, const std::string& error, const std::string& description,
                  const std::string& code) const;
  // Fills the one slot unless it is taken; never blocks.
  void offer(callback cb);
  Result<Tokens> exchange(const Context& ctx, const std::string& code);

  std::string authURL_;
  Config cfg_;
  Provider prov_;
  net::Client h_;
  const Clock* clock_ = nullptr;
  std::string redirect_;
  std::string state_;
  std::string nonce_;
  std::string verifier_;

  std::mutex resultMu_;
  std::optional<callback> result_;  // resultMu_; the one slot
  Signal resultReady_;              // fired when the slot is filled
  Signal closed_;                   // fired by Close

  std::mutex closeMu_;    // serialises Close
  bool stopped_ = false;  // closeMu_
  std::unique_ptr<server> srv_;
  std::thread serveThread_;
  Signal served_;  // fired when the serving thread has ended
};

namespace detail {
// n random bytes from the system's random source as unpadded base64url.
Result<std::string> random(size_t n);
// The code challenge of a verifier: unpadded base64url of its SHA-256.
std::string challenge(std::string_view verifier);
// "openid" followed by the scopes in order, without empty entries and repeats.
std::string scopeList(const std::vector<std::string>& scopes);
// The authorization endpoint with the form-encoded parameters after "?" or "&".
std::string authURL(const std::string& endpoint, const std::string& query);
// The result page for success (err null) or for an error.
std::string page(const Error* err);
// Unpadded base64url, then JSON.
Result<Json> decodePart(std::string_view part);
// GET with "Accept: application/json"; non-200 is "HTTP %d"; at most 1 MiB is decoded.
Result<Json> getJSON(const Context& ctx, const net::Client& h, const std::string& url);
}  // namespace detail

}  // namespace kms::sso
