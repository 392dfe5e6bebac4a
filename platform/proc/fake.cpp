/*
 * Answers commands from a script instead of starting processes. Run records each command, then
 * takes the next answer queued for its program, or the fallback if none was scripted. One mutex
 * guards the record, the queues and the fallback, and the query methods return copies, so a test
 * can inspect calls while other threads use the runner.
 */
#include "platform/proc/fake.h"

#include <fmt/format.h>

namespace nuvaro::proc {

void FakeRunner::On(const std::string& program, Result<Output> answer) {
  std::lock_guard lk(mu_);
  script_[program].push_back(std::move(answer));
}

void FakeRunner::OnExit(const std::string& program, int status, std::string out, std::string err) {
  // Takes no lock here, since On locks the non-recursive mutex itself.
  On(program, Output{.ExitStatus = status, .Stdout = std::move(out), .Stderr = std::move(err)});
}

void FakeRunner::SetFallback(Result<Output> answer) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(answer);
}

Result<Output> FakeRunner::Run(const Cmd& cmd) {
  std::lock_guard lk(mu_);
  calls_.push_back(cmd);
  auto it = script_.find(cmd.Program);
  if (it == script_.end() || it->second.empty()) return fallback_;
  auto& q = it->second;
  // The last answer is copied and stays queued: with A and B scripted, three calls get A, B, B.
  if (q.size() == 1) return q.front();
  Result<Output> a = std::move(q.front());
  q.pop_front();
  return a;
}

std::vector<Cmd> FakeRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Cmd> FakeRunner::CallsOf(const std::string& program) const {
  std::lock_guard lk(mu_);
  std::vector<Cmd> out;
  for (const auto& c : calls_) {
    if (c.Program == program) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeRunner::CommandLines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string line = c.Program;
    for (const auto& a : c.Args) line += " " + a;
    out.push_back(std::move(line));
  }
  return out;
}

void FakeRunner::Reset() {
  std::lock_guard lk(mu_);
  calls_.clear();
  script_.clear();
  fallback_ = Output{.ExitStatus = 0};
}

}  // namespace nuvaro::proc
