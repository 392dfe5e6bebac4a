#pragma once
// The REST layer's set-up at start-up (Init) and its listeners (NewServer):
// plain HTTP and HTTPS over the program's own TLS binding, each serving a
// router of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "config/config.h"
#include "openssl/ctx.h"
#include "platform/error/error.h"

namespace nuvaro::restapi {

// Keeps the logger and the configuration, decodes the file key (a text that
// is not valid base64 is reported as an error line, never shown, and keeps
// the bytes decoded before the fault), reloads the settings, fills an empty
// hostname setting with the system's host name, opens the event log and
// starts its hourly cleaner (eventDays <= 0: none). Throws "db is nil"
// without a database.
void Init(const logger::Log& log, config::Config* cfg, const std::string& keyText, std::shared_ptr<db::DB> db,
          int64_t eventDays);

// Starts one task per enabled listener and returns at once. A listener that
// cannot serve ends the process (fatal line); a TLS set-up failure ends it
// with a panic line.
void NewServer();

// The file key decoded by Init (empty when none is configured).
const std::string& FileKey();

namespace detail {

// The TLS server context from the configuration's tls section: certificate
// (and every further certificate of the file as its chain), private key
// (with its pass phrase when one is set), lowest and highest protocol.
Result<std::shared_ptr<openssl::Ctx>> newCtxFromFiles(const config::TLSCfg& tls);

}  // namespace detail

}  // namespace nuvaro::restapi
