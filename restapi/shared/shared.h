#pragma once
// The shared-folder routes (administrators only): every shared folder with
// its usage, one of them, creating, changing and deleting one, and the
// entries of any folder below the shared root. The registry does the work;
// these handlers answer, log and record the events.

#include <string>

#include "platform/http/context.h"

namespace nuvaro::restapi::shared {

http::Handler List();
// sharedRoot: <storage>/shared.
http::Handler Get(std::string sharedRoot);
http::Handler Add(std::string sharedRoot);
http::Handler Update(std::string sharedRoot);
http::Handler Delete(std::string sharedRoot);
// containerSizes: a container is listed with its plaintext size (a file key
// is configured).
http::Handler ListFile(std::string sharedRoot, bool containerSizes);

}  // namespace nuvaro::restapi::shared
