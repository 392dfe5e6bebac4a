#include "config/config.h"

// Fixed texts, the same in every build: a stamp taken from the build clock
// would recompile and relink the program at every build.
namespace nuvaro::config {

const std::string_view AppVersion = "1.0.0.184";
const std::string_view BuildTime = "2025-08-19.06:15:11";

}  // namespace nuvaro::config
