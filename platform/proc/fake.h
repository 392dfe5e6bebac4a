#pragma once
// A recording runner for tests: runs nothing, records every command with its
// argv and stdin, and answers what the test scripted for the program.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proc/proc.h"

namespace nuvaro::proc {

class FakeRunner : public Runner {
 public:
  // Answers for one program, consumed in order; once only one is left it is
  // given to every further call. A program never scripted gets the fallback
  // (exit status 0, no output).
  void On(const std::string& program, Result<Output> answer);
  void OnExit(const std::string& program, int status, std::string out = "", std::string err = "");
  void SetFallback(Result<Output> answer);

  Result<Output> Run(const Cmd& cmd) override;

  std::vector<Cmd> Calls() const;
  std::vector<Cmd> CallsOf(const std::string& program) const;
  // The calls as "program arg1 arg2" lines, for compact comparisons.
  std::vector<std::string> CommandLines() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<Cmd> calls_;
  std::map<std::string, std::deque<Result<Output>>> script_;
  Result<Output> fallback_ = Output{.ExitStatus = 0};
};

}  // namespace nuvaro::proc
