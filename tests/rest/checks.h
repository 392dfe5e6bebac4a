#pragma once
// Checks the REST tests share: independent oracles (tokens read and made by
// python3-jwt, TOTP codes made by oathtool; neither shares code with the
// server, so a test that agrees with them checks the wire format itself) and
// the rows the handlers leave in the database.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/proc/proc.h"
#include "tests/rest/rest_fixture.h"

namespace nuvaro::resttest {

// The Debian interpreter, which has python3-jwt (another python3 may come
// first in PATH).
inline constexpr const char* kPython3 = "/usr/bin/python3";

// The claims of a token that verifies as HS256 under the standard-base64
// secret (expiry not checked); nullopt when it does not verify.
inline std::optional<nlohmann::json> DecodeJWT(const std::string& token,
                                               const std::string& secretB64 = Server::kSecretB64) {
  static const char* kScript =
      "import base64, json, sys, jwt\n"
      "try:\n"
      "    c = jwt.decode(sys.argv[1], base64.b64decode(sys.argv[2]), algorithms=['HS256'],\n"
      "                   options={'verify_exp': False})\n"
      "except jwt.InvalidTokenError as e:\n"
      "    print('invalid: %s' % e, file=sys.stderr); sys.exit(3)\n"
      "print(json.dumps(c))\n";
  auto r = proc::SpawnRunner().Run({kPython3, {"-c", kScript, token, secretB64}});
  if (!r || !r->Success()) return std::nullopt;
  return nlohmann::json::parse(r->Stdout, nullptr, false);
}

// A token with exactly these claims, HS256 under the standard-base64 secret.
inline std::string MintJWT(const nlohmann::json& claims, const std::string& secretB64 = Server::kSecretB64) {
  static const char* kScript =
      "import base64, json, sys, jwt\n"
      "t = jwt.encode(json.loads(sys.argv[1]), base64.b64decode(sys.argv[2]), algorithm='HS256')\n"
      "print(t if isinstance(t, str) else t.decode())\n";
  auto r = proc::SpawnRunner().Run({kPython3, {"-c", kScript, claims.dump(), secretB64}});
  if (!r || !r->Success()) return "";
  std::string t = r->Stdout;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// The TOTP code of a base32 key at now + offset seconds (30 s steps, SHA-1,
// 6 digits).
inline std::string OathCode(const std::string& key, int64_t offset = 0) {
  int64_t at = static_cast<int64_t>(std::time(nullptr)) + offset;
  auto r = proc::SpawnRunner().Run({"oathtool", {"--totp", "-b", "-N", "@" + std::to_string(at), key}});
  if (!r || !r->Success()) return "";
  std::string c = r->Stdout;
  while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
  return c;
}

// The event log in order, one "EVENT CATEGORY userID ip desc" line a row.
inline std::vector<std::string> EventLines(Server& s) {
  std::vector<std::string> out;
  auto rows = s.DB()->Query("select f_event, f_category, f_userid, f_ip, f_desc from tbl_event_log order by f_seq");
  if (!rows) return {"query failed: " + rows.error().msg};
  for (const auto& r : *rows) {
    const auto& v = r.Values();
    std::string line;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) line += ' ';
      line += v[i].value_or("NULL");
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The detail of the last event, as stored.
inline nlohmann::json LastEventDetail(Server& s) {
  auto row = s.DB()->QueryRow("select f_json from tbl_event_log order by f_seq desc limit 1");
  if (!row || !*row || !(*row)->Values()[0]) return nullptr;
  return nlohmann::json::parse(*(*row)->Values()[0], nullptr, false);
}

inline void ClearEvents(Server& s) { (void)s.DB()->Exec("delete from tbl_event_log"); }

}  // namespace nuvaro::resttest
