#pragma once
// How the process ends. Set up once, first thing in main:
//  - an exception that nothing catches, in any thread, writes its text to
//    standard error and ends the process with status 2;
//  - a fatal path ends it with status 1 (ExitFatal);
//  - SIGPIPE is ignored, so a closed peer is an EPIPE error, not a death.
// Every way out goes through _Exit after the registered flushes, so static
// destructors never race threads that are still running.

#include <exception>
#include <string>

namespace nuvaro::util {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitPanic = 2;
inline constexpr int kExitUsage = 2;  // a bad command line or configuration

// Ignores SIGPIPE and installs the terminate handler.
void InstallExitHandlers();

// Registers fn to run before the process ends through Exit, ExitFatal or an
// uncaught exception (the logger flushes its file here). Registration is
// meant for start-up; at most 16 functions, later ones are ignored.
// fn must not throw.
void AddExitFlush(void (*fn)());

// Runs the registered flushes, flushes standard output and error and ends
// the process with status, without running static destructors. A second
// thread calling it while the first is on its way out waits for the end.
[[noreturn]] void Exit(int status);

// Exit(kExitFatal).
[[noreturn]] void ExitFatal();

// The text of an exception: what() of a std::exception, the message of an
// Error, a thrown text, or "unknown exception".
std::string ExceptionText(std::exception_ptr e);

}  // namespace nuvaro::util
