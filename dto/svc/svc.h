#pragma once
// Service modes: what may be done inside a user folder or a shared folder.
// Stored, accepted and logged by name; the gateway's cache keeps the number.

#include <array>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/db/db.h"
#include "platform/error/error.h"

namespace nuvaro::svc {

enum class Mode : int {
  NONE = 0,       // no restriction
  DISABLED = 1,   // not served at all
  EDIT = 2,       // no restriction
  READ_ONLY = 3,  // nothing created, written, removed or moved
  ADD_ONLY = 4,   // add new entries only; contents read as blanks
  LIST_ONLY = 5,  // names only; contents read as blanks
  HIDDEN = 6,     // no restriction, left out of listings
  WORM = 7,       // write once, read normally
};

inline constexpr std::array<std::string_view, 8> kModeNames = {
    "NONE", "DISABLED", "EDIT", "READ_ONLY", "ADD_ONLY", "LIST_ONLY", "HIDDEN", "WORM",
};

// The upper-case name; "UNKNOWN" for a value outside the table.
std::string_view String(Mode m) noexcept;

// Parses a mode name in any letter case; nothing is trimmed.
// Error: "no such mode[%s]" with the text as passed.
Result<Mode> NewMode(std::string_view name);

// Gives the package its database handle; called once at start-up.
void Init(std::shared_ptr<db::DB> db);

// The mode stored in tbl_folder for an absolute folder path without a
// trailing "/". A stored text that is no mode name reads as NONE.
// Error: "fail to get folder service mode, dir=%s, %s".
Result<Mode> FolderMode(std::string_view dir);

}  // namespace nuvaro::svc

template <>
struct fmt::formatter<nuvaro::svc::Mode> : fmt::formatter<std::string_view> {
  auto format(nuvaro::svc::Mode m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(nuvaro::svc::String(m), ctx);
  }
};
