// Values fixed at build time (CMake cache variables, see cmake/BuildSettings.cmake).
#pragma once

#include <string_view>

namespace lunvar::build {

extern const std::string_view ClientCertPEM;
extern const std::string_view ClientKeyPEM;
extern const std::string_view ServerHostNovip;
extern const std::string_view ServerHostVip1;
extern const std::string_view ServerHostVip2;
extern const std::string_view ServerHostVip3;
extern const std::string_view ApiHost;
extern const std::string_view ConsoleURL;
extern const std::string_view DocsURL;
extern const std::string_view AppID;
extern const std::string_view UpdateKey;
extern const std::string_view Version;
extern const std::string_view InstanceID;
// Where the build found its certificate pair (tests and tools present the same files).
extern const std::string_view CertFile;
extern const std::string_view KeyFile;
// Made with the development certificate or an example host: for testing only.
extern const bool DevelopmentBuild;

}  // namespace lunvar::build
