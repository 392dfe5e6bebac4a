#include "config/config.h"

// Set by the build (see CMakeLists.txt); kept in a file of its own so a new
// build stamp recompiles only this.
namespace nuvaro::config {

const std::string_view AppVersion = NUVARO_APP_VERSION;
const std::string_view BuildTime = NUVARO_BUILD_TIME;

}  // namespace nuvaro::config
