#pragma once
// Total, free and used bytes of the filesystem that holds a path.

#include <cstdint>
#include <string>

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
};

// Error: "fail to get disk usage, path=%s, %s".
Result<DiskUsage> Usage(const std::string& path);

}  // namespace nuvaro::disk
