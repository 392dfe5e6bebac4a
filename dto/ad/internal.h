#pragma once
// The directory package's steps behind ad.h, for its own files and tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dto/ad/ad.h"

namespace nuvaro::ad {

struct CmdOutput {
  // Standard output, then "STDERR: " and the standard error when there is
  // one (after a line end when standard output is not empty).
  std::string output;
  // "command failed: %s %s\n%v\n%s" or "command failed: %s %s\n%v".
  Result<void> result;
  std::string stdoutText;  // standard output alone
};

// Runs a program with no shell; the standard-input text is never part of
// the output or the error.
CmdOutput runCommand(std::string_view program, const std::vector<std::string>& args,
                     const std::optional<std::string>& stdinText = std::nullopt);

// Comments out the resolver file's name servers and appends the given one.
// The ".bak" copy is taken only when the file does not carry an earlier
// join's lines. *changed tells whether the file was written.
Result<void> updateResolvConf(std::string_view server, bool* changed = nullptr);

// Sets the directory keys of the global section. The ".bak" copy is taken
// only when the section does not carry them already.
Result<void> updateSmbConf(std::string_view domain, std::string_view workgroup, bool* changed = nullptr);

// Puts the global section(s) of the ".bak" copy in place of the current
// ones, keeping every other section of the current file.
Result<void> restoreSmbConf();

// Checks the join's inputs; kind Invalid.
Result<void> validateJoin(std::string_view id, std::string_view hostname, std::string_view server,
                          std::string_view domain, std::string_view workgroup);

}  // namespace nuvaro::ad
