#pragma once
// Total, free and used bytes of the filesystem that holds a path.

#include <cstdint>
#include <string>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "common/util/convert.h"
#include "platform/error/error.h"

namespace nuvaro::disk {

struct DiskUsage {
  int64_t Total = 0;  // JSON "total": all blocks
  int64_t Free = 0;   // JSON "free": free blocks, the superuser's reserve included
  int64_t Usage = 0;  // JSON "usage": Total - Free

  // {"total":"1.0 GB","free":"...","usage":"..."}: sizes in base-1024 units.
  std::string String() const;
  // The JSON form with numbers, indented by two blanks.
  std::string StringPretty() const;

  static constexpr auto fields() {
    return std::tuple{util::Field{"Total", "total", &DiskUsage::Total}, util::Field{"Free", "free", &DiskUsage::Free},
                      util::Field{"Usage", "usage", &DiskUsage::Usage}};
  }
};

// The JSON form: {"total":..,"free":..,"usage":..} (numbers, in this order).
void to_json(nlohmann::ordered_json& j, const DiskUsage& u);

// Error: "fail to get disk usage, path=%s, %s".
Result<DiskUsage> Usage(const std::string& path);

}  // namespace nuvaro::disk
