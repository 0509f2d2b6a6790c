// Build settings of the application, fixed when the program is compiled
// (CMake cache variables KMS_APP_VERSION, KMS_PROD_SERVER, ...).
#pragma once

#include <string>
#include <string_view>

namespace kms::config {

// The application version, e.g. "0.6.1".
std::string_view AppVersion();
// The source revision the program was built from ("unknown" when not known).
std::string_view SourceRevision();
// Addresses of the service's production and development servers (https).
std::string_view ProdServer();
std::string_view DevServer();
// The single sign-on issuer of both preset servers and the application's client id there.
std::string_view SSOIssuer();
std::string_view SSOClientID();

// The User-Agent of every request to the service: "kamvio-uploader/" + version.
std::string UserAgent();

}  // namespace kms::config
