#pragma once
// The gateway's process-wide state (gateway.cpp owns it).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dto/disk_mon/disk_mon.h"
#include "fuse/gateway.h"
#include "fuse/mode.h"

namespace nuvaro::fuse::detail {

struct State {
  logger::Log log;
  std::shared_ptr<db::DB> db;
  config::FolderCfg ownFolder;  // stands in until Init gives the configuration's
  config::FolderCfg* folder = &ownFolder;
  bool useEncrypt = false;
  std::string fileKey;
  std::unique_ptr<ModeCache> cache = std::make_unique<ModeCache>(std::chrono::hours(24), std::chrono::hours(28));
  std::string sharedRoot;
  std::atomic<int> maxDiskRatio{0};
  disk_mon::Holder diskMon;
  // One replacement at a time. Order: 1, taken under no other gateway lock;
  // under it the settings', disk_mon::Holder's and the monitors' own locks.
  std::mutex diskMonMu;
  std::jthread cleaner;
};

State& state();

}  // namespace nuvaro::fuse::detail
