#pragma once
// The temp-file cleaner: removes hidden files, editor backups and ".tmp"
// files older than an hour from the storage tree, at start and then once per
// configured period, and on demand.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>

#include "common/logger/logger.h"
#include "config/config.h"
#include "platform/error/error.h"

namespace nuvaro::tempfile {

// Stores the logger and the configuration for CleanDir and GoClean.
void Init(logger::Log log, const config::Config* cfg);

// Whether the last element of p names a temp file: a ".tmp" extension in
// any case, a leading "." or "~", or a trailing "~".
bool IsTempFile(std::string_view p);

// Removes the temp files below dir changed more than an hour ago. Folders
// are walked (never followed when they are links) and never removed; a link
// is judged and removed as itself. Files removed while open, under libfuse's
// hidden name, are the mount's to deliver to the trash and stay. The first
// failure ends the clean.
Result<void> CleanDir(const std::string& dir);

// Stops the current cleaner and starts a new one over the storage folder
// when the setting use_temp_file_clean allows, cleaning every
// temp_file_clean_term seconds.
void GoClean();

class Cleaner {
 public:
  Cleaner(logger::Log log, std::string dir, config::Duration checkTerm);
  ~Cleaner();  // stops and waits for the task
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  // Starts the task: a clean at once, then one period after the end of each
  // clean. A period below 100 ms cleans only once.
  void Start();
  // Signals the task; it ends at once, a clean under way within one entry.
  void Stop();
  bool Done() const { return done_.load(); }

 private:
  void run(std::stop_token st);

  logger::Log log_;
  std::string dir_;
  config::Duration checkTerm_;
  std::atomic<bool> done_{false};
  std::stop_source stop_;  // made before the task, so Stop never races its start
  std::jthread task_;
};

std::shared_ptr<Cleaner> NewCleaner(logger::Log log, std::string dir, config::Duration checkTerm);

// Tests: the clock the cut-off is taken from (the system clock when unset).
void TEST_SetClock(std::function<std::chrono::system_clock::time_point()> now);

}  // namespace nuvaro::tempfile
