/*
 * Turns the compile definitions of the build into functions, so other code needs no macros. The
 * plain settings are returned as views without copying; UserAgent builds a new string on each
 * call.
 */
#include "config/build.h"

#ifndef KMS_APP_VERSION
#error "the build settings come as compile definitions from src/config/CMakeLists.txt"
#endif

namespace kms::config {

std::string_view AppVersion() { return KMS_APP_VERSION; }
std::string_view SourceRevision() { return KMS_SOURCE_REVISION; }
std::string_view ProdServer() { return KMS_PROD_SERVER; }
std::string_view DevServer() { return KMS_DEV_SERVER; }
std::string_view SSOIssuer() { return KMS_SSO_ISSUER; }
std::string_view SSOClientID() { return KMS_SSO_CLIENT_ID; }

std::string UserAgent() { return "kamvio-uploader/" + std::string(AppVersion()); }

}  // namespace kms::config
