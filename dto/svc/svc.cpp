/*
 * Converts service modes to and from their names and looks up the mode stored for a folder. Init
 * has to run before FolderMode, which reports an error while the shared handle is empty.
 */
#include "dto/svc/svc.h"
#include "platform/strings/strings.h"

#include <string>

namespace nuvaro::svc {

namespace {
std::shared_ptr<db::DB>& handle() {
  static auto* h = new std::shared_ptr<db::DB>();  // lives until the process ends
  return *h;
}

}  // namespace

std::string_view String(Mode m) noexcept {
  auto i = static_cast<int>(m);
  // Checked as a signed number, so a negative value is caught before the cast to size_t.
  if (i < 0 || i >= static_cast<int>(kModeNames.size())) return "UNKNOWN";
  return kModeNames[static_cast<size_t>(i)];
}

Result<Mode> NewMode(std::string_view name) {
  for (size_t i = 0; i < kModeNames.size(); ++i) {
    // The index becomes the mode, so kModeNames must keep the order of the enum's numbers: index 3
    // is READ_ONLY.
    if (strings::EqualFoldASCII(name, kModeNames[i])) return static_cast<Mode>(i);
  }
  return Errf(ErrKind::Invalid, "no such mode[{}]", name);
}

void Init(std::shared_ptr<db::DB> db) { handle() = std::move(db); }

Result<Mode> FolderMode(std::string_view dir) {
  const auto& db = handle();
  if (!db) return Errf("fail to get folder service mode, dir={}, {}", dir, "db is nil");
  auto row = db->QueryRow("select f_svc_mode from tbl_folder where f_path=?", {dir});
  if (!row) return Wrap(row.error(), "fail to get folder service mode, dir={}, {}", dir);
  // The query worked but matched no row; only this case gets the kind NotExist, which lets callers
  // tell it from a failed query.
  if (!row->has_value()) {
    return Errf(ErrKind::NotExist, "fail to get folder service mode, dir={}, {}", dir, "no rows in result set");
  }
  auto text = (*row)->Get("f_svc_mode");
  if (!text) {
    return Errf("fail to get folder service mode, dir={}, {}", dir, "f_svc_mode is NULL");
  }
  return NewMode(*text).value_or(Mode::NONE);
}

}  // namespace nuvaro::svc
