/*
 * Turns one statvfs call into total, free and used byte counts and renders them in two ways: as
 * text with each figure scaled to a unit, or as JSON with exact numbers, which the indented form
 * reuses.
 */
#include "dto/disk/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file/file.h"
#include "platform/json/json.h"

namespace nuvaro::disk {

std::string DiskUsage::String() const {
  return fmt::format(R"({{"total":"{}","free":"{}","usage":"{}"}})", file::UnitSize(Total), file::UnitSize(Free),
                     file::UnitSize(Usage));
}

void to_json(nlohmann::ordered_json& j, const DiskUsage& u) {
  j = nlohmann::ordered_json::object();
  j["total"] = u.Total;
  j["free"] = u.Free;
  j["usage"] = u.Usage;
}

std::string DiskUsage::StringPretty() const { return json::DumpPretty(nlohmann::ordered_json(*this)); }

Result<DiskUsage> Usage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    return Wrap(ErrnoError(), "fail to get disk usage, path={}, {}", path);
  }
  // f_blocks and f_bfree count fragments of f_frsize bytes.
  DiskUsage u;
  u.Total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  // f_bavail would leave out the superuser's reserve, and the subtraction below would then report
  // those empty blocks as used.
  u.Free = static_cast<int64_t>(st.f_bfree) * static_cast<int64_t>(st.f_frsize);
  u.Usage = u.Total - u.Free;
  return u;
}

}  // namespace nuvaro::disk
