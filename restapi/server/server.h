#pragma once
// The routes that describe and configure the server as a whole: the public
// description, the first-time set-up (host name and first administrator),
// disk usage, the run-time settings and an on-demand temp-file clean.

#include <string>

#include "config/config.h"
#include "platform/http/context.h"

namespace nuvaro::restapi::server {

// GET /server/disk/usage over the storage folder (any access token).
http::Handler DiskUsage(std::string storage);
// GET /server (public).
http::Handler ServerInfo(config::VerCfg ver);
// PATCH /server (administrators).
http::Handler ServerInfoUpdate(const config::Config& cfg);
// PUT /server/init (public while no administrator exists).
http::Handler ServerInit(const config::Config& cfg);
// GET /server/tempfile/clean over the storage folder (administrators: it
// walks the whole storage and deletes files).
http::Handler CleanTempFiles(std::string storage);

}  // namespace nuvaro::restapi::server
