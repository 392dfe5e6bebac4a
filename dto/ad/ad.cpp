/*
 * Changes a machine's Active Directory membership by running system programs and rewriting the
 * resolver file and Samba's global section. Programs are started through one table: run looks up
 * the row, argsOf builds the arguments and runCommand turns the process result into text and an
 * error. ADJoin edits the files first and then runs the membership commands; when a step fails it
 * calls leave in rollback mode, the same routine ADLeave uses for a real departure. Both hold one
 * mutex for the whole operation. Init has to run first, because the logger and database handle the
 * other functions use live in the shared state it fills.
 */
#include "dto/ad/ad.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/file/file.h"
#include "dto/ad/internal.h"
#include "dto/props/props.h"
#include "dto/samba/samba.h"
#include "dto/user/user.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"

namespace nuvaro::ad {

namespace {

// ---- the system commands ------------------------------------------------------

enum class Cmd {
  // The order must match the rows of kCommands, since the numeric value serves as the index into
  // that table.
  SetHostname,
  AdsJoin,
  AdsTestjoin,
  AuthselectSelect,
  AuthselectMkhomedir,
  EnableOddjobd,
  RestartOddjobd,
  EnableSamba,
  RestartSamba,
  AdsLeave,
  StopSamba,
  DisableSamba,
  StopOddjobd,
  DisableOddjobd,
  RestartSmb,
  ListUsers,
};

struct SysCmd {
  Cmd id;
  std::string_view label;  // "<label> cmd: ..." in the join's log; empty when not logged
  std::string_view program;
  // Five slots is the longest row (enable --now smb nmb winbind). Such a row has no empty entry to
  // end it, so argsOf stops at the end of the array instead. A longer command needs a bigger
  // array.
  std::array<std::string_view, 5> args;  // fixed arguments; an empty one ends them
  bool extraArg;                         // the host name or administrator id follows
};

// Every program this package runs, with its arguments.
constexpr SysCmd kCommands[] = {
    {Cmd::SetHostname, "", "hostnamectl", {"set-hostname"}, true},
    {Cmd::AdsJoin, "join", "net", {"ads", "join", "-U"}, true},
    {Cmd::AdsTestjoin, "testjoin", "net", {"ads", "testjoin"}, false},
    {Cmd::AuthselectSelect, "authselect", "authselect", {"select", "winbind", "--force"}, false},
    {Cmd::AuthselectMkhomedir, "enable-feature", "authselect", {"enable-feature", "with-mkhomedir"}, false},
    {Cmd::EnableOddjobd, "enable", "systemctl", {"enable", "--now", "oddjobd.service"}, false},
    {Cmd::RestartOddjobd, "restart", "systemctl", {"restart", "oddjobd"}, false},
    {Cmd::EnableSamba, "enable", "systemctl", {"enable", "--now", "smb", "nmb", "winbind"}, false},
    {Cmd::RestartSamba, "restart", "systemctl", {"restart", "smb", "nmb", "winbind"}, false},
    {Cmd::AdsLeave, "", "net", {"ads", "leave", "-U"}, true},
    {Cmd::StopSamba, "", "systemctl", {"stop", "nmb", "winbind"}, false},
    {Cmd::DisableSamba, "", "systemctl", {"disable", "nmb", "winbind"}, false},
    {Cmd::StopOddjobd, "", "systemctl", {"stop", "oddjobd"}, false},
    {Cmd::DisableOddjobd, "", "systemctl", {"disable", "oddjobd"}, false},
    {Cmd::RestartSmb, "", "systemctl", {"restart", "smb"}, false},
    {Cmd::ListUsers, "", "wbinfo", {"-u"}, false},
};

// Evaluated at compile time: row i must carry the enumerator whose value is i. Two swapped rows
// would otherwise run the wrong program, say a leave in place of a join test, without any error.
constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kCommands); i++) {
    if (static_cast<size_t>(kCommands[i].id) != i) return false;
  }
  return true;
}
static_assert(tableInOrder(), "kCommands is indexed by Cmd");

const SysCmd& command(Cmd id) { return kCommands[static_cast<size_t>(id)]; }

// Fixed arguments come first and the variable one last, so for AdsJoin with "admin" the result is
// ads, join, -U, admin. Each is a separate argument, so a blank inside the id does not split it.
// For a row without extraArg the value of extra is dropped.
std::vector<std::string> argsOf(const SysCmd& c, std::string_view extra) {
  std::vector<std::string> args;
  for (auto a : c.args) {
    if (a.empty()) break;
    args.emplace_back(a);
  }
  if (c.extraArg) args.emplace_back(extra);
  return args;
}

// stdinText is the way to hand over the password: it does not pass through argsOf, so it shows up
// neither in cmdLine nor in the arguments quoted by runCommand's errors.
CmdOutput run(Cmd id, std::string_view extra = {}, const std::optional<std::string>& stdinText = std::nullopt) {
  const auto& c = command(id);
  return runCommand(c.program, argsOf(c, extra), stdinText);
}

// "join cmd: net ads join -U admin"
std::string cmdLine(Cmd id, std::string_view extra = {}) {
  const auto& c = command(id);
  std::string line = fmt::format("{} cmd: {}", c.label, c.program);
  for (const auto& a : argsOf(c, extra)) line += " " + a;
  return line;
}

// ---- package state ------------------------------------------------------------

struct State {
  // Only resolvConf is read and written under pathMu. Init sets log and db without a lock, so it
  // has to finish before other threads call into this package.
  logger::Log log;
  std::shared_ptr<db::DB> db;
  std::mutex pathMu;
  std::string resolvConf = "/etc/resolv.conf";
};

State& state() {
  static auto* s = new State;  // never destroyed: request and job threads use it
  return *s;
}

// One join or leave at a time.
std::mutex g_memberMu;

// The directory keys of the global section, in the order they are set; the
// first %s of a key is the workgroup. An empty value stands for the domain
// (realm) or the workgroup (workgroup).
struct JoinKey {
  std::string_view key;
  std::string_view value;
  bool emptyLine;
  // carriesJoin skips these rows, because it does not know which domain or workgroup an earlier
  // join used.
  bool perWorkgroup;  // key or value depends on the join's inputs
};
// For workgroup ACME the first row becomes the key "idmap config ACME : range". Only keys go
// through the formatter; values are written as they stand, so the %U reaches Samba unchanged. The
// realm and workgroup rows are filled in by updateSmbConf, which finds them by key name, so
// renaming one here means changing it there.
constexpr JoinKey kJoinKeys[] = {
    {"idmap config {} : range", "10000-999999", true, true},
    {"idmap config {} : backend", "rid", false, true},
    {"idmap config * : range", "3000-7999", true, false},
    {"idmap config * : backend", "tdb", false, false},
    {"template homedir", "/var/opt/quillstow/vesk/storage/users/%U", true, false},
    {"template shell", "/bin/bash", false, false},
    {"winbind enum groups", "yes", true, false},
    {"winbind enum users", "yes", false, false},
    {"winbind use default domain", "yes", false, false},
    {"security", "ADS", true, false},
    {"realm", "", false, true},
    {"workgroup", "", false, true},
};

// Whether the global section already holds an earlier join's keys: its copy
// then holds the original and must not be overwritten.
bool carriesJoin(const samba::Conf& c) {
  // All the fixed keys must be present with exactly these values. One missing or edited key makes
  // the file count as not joined, and updateSmbConf then takes a new backup. Changing a fixed
  // value in kJoinKeys therefore also changes which existing files are recognised.
  for (const auto& k : kJoinKeys) {
    if (k.perWorkgroup) continue;
    const std::string* v = c.Value("global", k.key);
    if (v == nullptr || *v != k.value) return false;
  }
  return true;
}

constexpr std::string_view kResolvHeader = "# Original resolv.conf content commented out by AD Join";
// updateResolvConf writes this marker when it edits an existing file and kResolvGenerated when it
// has to create one. carriesJoin looks for either, so files already on disk are recognised only
// while both texts stay the same.
constexpr std::string_view kResolvMarker = "# AD Join nameserver";
constexpr std::string_view kResolvGenerated = "# Generated by AD Join";

bool carriesJoin(std::string_view resolv) {
  size_t start = 0;
  // Compares whole trimmed lines, so a marker quoted inside a longer line does not count. The last
  // line is checked even when it has no newline.
  while (start <= resolv.size()) {
    size_t nl = resolv.find('\n', start);
    std::string_view line = resolv.substr(start, nl == resolv.npos ? resolv.npos : nl - start);
    auto t = strings::TrimSpace(line);
    if (t == kResolvMarker || t == kResolvGenerated) return true;
    if (nl == resolv.npos) break;
    start = nl + 1;
  }
  return false;
}

Result<void> saveDNSInfo(std::string_view server) {
  props::Set(props::key::DNSServer, server);
  return props::Flush();
}

// ---- input checks ---------------------------------------------------------------

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// RFC 1123 host and DNS names: dot-separated labels of letters, digits and
// inner hyphens, 1 to 63 characters each, 253 in all.
bool validDNSName(std::string_view s) {
  // "srv1.example.com" passes. "a..b" and "example.com." both fail because splitting at the dots
  // leaves an empty label, and "my_host" fails on the underscore.
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == s.npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == s.npos) return true;
    start = dot + 1;
  }
}

// NetBIOS names as Samba writes them into keys and values: 1 to 15 letters,
// digits, "-" or "_", not beginning with "-".
bool validNetBIOSName(std::string_view s) {
  if (s.empty() || s.size() > 15 || s.front() == '-') return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// inet_pton wants a NUL-terminated string, hence the copy. The 16-byte buffer is sized for the
// larger IPv6 result, which is thrown away; only the success of the parse matters. Host names and
// "address:port" forms are refused.
bool validIP(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, t.c_str(), buf) == 1 || ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// The administrator id follows "-U" as one argument. "%" would make net read
// the rest as a password given on the command line.
bool validAdminID(std::string_view s) {
  // A leading "-" could be read as another option. Control characters are refused as well, among
  // them the line break, which would split the log lines that show the id.
  if (s.empty() || s.front() == '-') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '%') return false;
  }
  return true;
}

// ---- join and leave ---------------------------------------------------------------

struct Scope {
  // ADLeave uses the defaults and restores everything. ADJoin starts with all three false and sets
  // each one as its step takes effect.
  bool resolv = true;  // restore the resolver file
  bool dns = true;     // remove dns_server
  bool smb = true;     // restore the global section
};

// The caller must hold g_memberMu. With rollback false, a failed "net ads leave" returns at once
// and nothing has been changed. With rollback true the failure is logged, the parts named in scope
// are put back, and the error is returned after that.
Result<void> leave(std::string_view id, std::string_view password, const Scope& scope, bool rollback) {
  const auto& log = state().log;
  log.Info("Starting AD Leave process");
  log.Info("Leaving AD domain");
  // This comes before the restores because net still needs the joined resolver and realm settings
  // to reach the domain. The newline ends the password line that net reads from standard input.
  auto left = run(Cmd::AdsLeave, id, std::string(password) + "\n");
  if (!left.result) {
    if (!rollback) return Wrap(left.result.error(), "fail to leave AD domain, {}");
    // A join that failed before it joined cannot leave; the files it changed
    // are put back all the same.
    log.Errorf("fail to leave AD domain, {}", left.result.error().msg);
  }

  // Failures in the three restore steps do not stop the sequence, so one missing copy does not
  // keep the other settings from being put back.
  const std::string resolv = ResolvConfPath();
  if (scope.resolv) {
    log.Info("Restoring /etc/resolv.conf");
    if (auto r = samba::Restore(resolv + ".bak", resolv); !r)
      log.Errorf("fail to restore resolv.conf, {}", r.error().msg);
  }
  if (scope.dns) {
    log.Info("Clearing DNS information from props");
    props::Remove(props::key::DNSServer.name);
    (void)props::Flush();
  }
  if (scope.smb) {
    log.Info("Restoring /etc/samba/smb.conf");
    if (auto r = restoreSmbConf(); !r) log.Errorf("fail to restore smb.conf, {}", r.error().msg);
  }
  // Reached with an error only in a rollback. The services and the directory users are left alone
  // then.
  if (!left.result) return Wrap(left.result.error(), "fail to leave AD domain, {}");

  log.Info("Stopping and disabling Samba services");
  // smb is not in the stop and disable rows: file sharing goes on after a leave, and the
  // RestartSmb below makes it load the restored configuration. Of these service commands only that
  // restart is fatal, and its failure returns before any user is deleted.
  if (auto r = run(Cmd::StopSamba); !r.result) log.Errorf("fail to stop Samba services, {}", r.result.error().msg);
  if (auto r = run(Cmd::DisableSamba); !r.result)
    log.Errorf("fail to disable Samba services, {}", r.result.error().msg);
  log.Info("Stopping and disabling oddjobd service");
  if (auto r = run(Cmd::StopOddjobd); !r.result) log.Errorf("fail to stop oddjobd, {}", r.result.error().msg);
  if (auto r = run(Cmd::DisableOddjobd); !r.result) log.Errorf("fail to disable oddjobd, {}", r.result.error().msg);
  log.Info("Restarting Samba services");
  if (auto r = run(Cmd::RestartSmb); !r.result) return Wrap(r.result.error(), "fail to restart Samba services, {}");
  log.Info("AD Leave completed successfully");

  // Undoing a failed join must not cost the directory users their folders:
  // a re-join that fails once would otherwise wipe every one of them. Users
  // the directory no longer knows go with the daily orphan clean-up.
  if (rollback) {
    log.Info("directory users kept after a failed join");
    return {};
  }
  user::DelADUsers(log.NewSessLog("ADLeave", true));
  return {};
}

}  // namespace

// ---- public ---------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const AdUser& u) { j = nlohmann::ordered_json{{"id", u.ID}}; }
void to_json(nlohmann::json& j, const AdUser& u) { j = nlohmann::json{{"id", u.ID}}; }

// Returns a copy made under the lock, so the caller can keep using it while another thread sets a
// new path.
std::string ResolvConfPath() {
  auto& s = state();
  std::lock_guard lk(s.pathMu);
  return s.resolvConf;
}

void TEST_SetResolvConfPath(std::string path) {
  auto& s = state();
  std::lock_guard lk(s.pathMu);
  s.resolvConf = std::move(path);
}

// Reports two kinds of failure: the program could not be run, where the text fields stay empty, or
// it ran without success, where stdoutText and output are still filled. Callers must test result,
// since text alone does not mean success.
CmdOutput runCommand(std::string_view program, const std::vector<std::string>& args,
                     const std::optional<std::string>& stdinText) {
  CmdOutput out;
  auto res = proc::Run({.Program = std::string(program), .Args = args, .Stdin = stdinText});
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  if (!res) {
    out.result = Wrap(res.error(), "command failed: {} {}\n{}", program, joined);
    return out;
  }
  out.stdoutText = res->Stdout;
  // output is for the log and joins both streams: "ok" on standard output and "late" on standard
  // error give "ok", a line break and "STDERR: late". Code that parses a command's answer needs
  // stdoutText.
  out.output = res->Stdout;
  if (!res->Stderr.empty()) {
    if (!out.output.empty()) out.output += '\n';
    out.output += "STDERR: " + res->Stderr;
  }
  if (!res->Success()) {
    if (!res->Stderr.empty()) {
      out.result = Errf("command failed: {} {}\n{}\n{}", program, joined, res->StatusText(), res->Stderr);
    } else {
      out.result = Errf("command failed: {} {}\n{}", program, joined, res->StatusText());
    }
  }
  return out;
}

Result<void> updateResolvConf(std::string_view server, bool* changed) {
  const std::string path = ResolvConfPath();
  const std::string bak = path + ".bak";
  auto text = file::ReadAll(path);
  // The copy is taken only while the file does not yet carry a join. Copying on a repeated run
  // would replace the original in the .bak file with the joined version, and a later leave would
  // restore that.
  if (!text || !carriesJoin(*text)) {
    if (auto r = samba::Backup(path, bak); !r) return Wrap(r.error(), "fail to backup resolv.conf, {}");
  }
  std::string out;
  if (!text) {
    out = fmt::format("{}\nnameserver {}\n", kResolvGenerated, server);
  } else {
    out = std::string(kResolvHeader) + "\n";
    size_t start = 0;
    const std::string_view all = *text;
    while (start <= all.size()) {
      size_t nl = all.find('\n', start);
      std::string_view line = all.substr(start, nl == all.npos ? all.npos : nl - start);
      auto t = strings::TrimSpace(line);
      // Tests the trimmed line but writes the original, so indentation survives. Lines that are
      // already commented out start with "#" and pass through the other branch unchanged. Blank
      // lines are dropped.
      if (t.starts_with("nameserver")) {
        out += "# ";
        out += line;
        out += '\n';
      } else if (!t.empty()) {
        out += line;
        out += '\n';
      }
      if (nl == all.npos) break;
      start = nl + 1;
    }
    out += fmt::format("\n{}\nnameserver {}\n", kResolvMarker, server);
  }
  if (auto r = file::WriteFileAtomic(path, out, 0644); !r) return r;
  // Set only after the write has succeeded, so a join that fails earlier does not restore a file
  // it never replaced.
  if (changed) *changed = true;
  return {};
}

Result<void> updateSmbConf(std::string_view domain, std::string_view workgroup, bool* changed) {
  // Held from the read to the write, so that an edit made under the same lock in between is not
  // overwritten with stale content. It is released on return, before a rollback calls
  // restoreSmbConf, which takes it again.
  auto lock = samba::LockSmbConf();
  const std::string path = samba::SmbConfPath();
  samba::Conf conf;
  auto read = conf.Read(path);
  if (!read || !carriesJoin(conf)) {
    if (auto r = samba::Backup(path, path + ".bak"); !r) return Wrap(r.error(), "fail to backup smb.conf, {}");
  }
  if (!read) return Wrap(read.error(), "fail to read smb.conf, {}");

  // The changes are collected in memory and written once at the end; an error on any key returns
  // with the file on disk untouched.
  for (const auto& k : kJoinKeys) {
    std::string key = fmt::format(fmt::runtime(k.key), workgroup);
    std::string_view value = k.value;
    if (k.key == "realm") value = domain;
    if (k.key == "workgroup") value = workgroup;
    auto r = k.emptyLine ? conf.SetValueWithEmptyLine("global", key, value) : conf.SetValue("global", key, value);
    if (!r) return Wrap(r.error(), "fail to update smb.conf, {}");
  }
  if (auto r = conf.Write(path); !r) return r;
  if (changed) *changed = true;
  return {};
}

// Puts only the global section back instead of copying the whole backup, so that shares added
// after the join are kept.
Result<void> restoreSmbConf() {
  auto lock = samba::LockSmbConf();
  const std::string path = samba::SmbConfPath();
  const std::string bak = path + ".bak";
  // NotExist is reported only when the copy is really absent. Other access errors fall through to
  // Read.
  if (::access(bak.c_str(), F_OK) != 0 && errno == ENOENT)
    return Errf(ErrKind::NotExist, "backup file does not exist at {}", bak);
  samba::Conf saved;
  if (auto r = saved.Read(bak); !r) return Wrap(r.error(), "fail to read backup file: {}");
  samba::Conf cur;
  if (auto r = cur.Read(path); !r) return saved.Write(path);  // nothing current to keep

  // The saved global lines, every block of that name.
  std::vector<samba::ConfLine> global;
  // Turns true at a global header and false at the next other header, so the header line itself is
  // collected together with its body.
  bool inside = false;
  for (const auto& l : saved.Lines) {
    if (l.Type == samba::LineSection) inside = l.Section == "global";
    if (inside) global.push_back(l);
  }

  // They go where the current global section starts, or before the first
  // section when there is none; the current global lines go.
  size_t at = cur.Lines.size();
  for (size_t i = 0; i < cur.Lines.size(); i++) {
    if (cur.Lines[i].Type != samba::LineSection) continue;
    if (at == cur.Lines.size()) at = i;
    if (cur.Lines[i].Section == "global") {
      at = i;
      break;
    }
  }
  samba::Conf merged;
  inside = false;
  // Runs one step past the last line so that an insertion point equal to the line count is still
  // reached. The insertion is made before the current line is judged, which puts the saved lines
  // in front of the header at that place. Each current global block is skipped, not just the
  // first, while lines before the first section are kept.
  for (size_t i = 0; i <= cur.Lines.size(); i++) {
    if (i == at) merged.Lines.insert(merged.Lines.end(), global.begin(), global.end());
    if (i == cur.Lines.size()) break;
    auto& l = cur.Lines[i];
    if (l.Type == samba::LineSection) inside = l.Section == "global";
    if (!inside) merged.Lines.push_back(std::move(l));
  }
  return merged.Write(path);
}

// Only checks and changes nothing; the first bad input decides the error.
Result<void> validateJoin(std::string_view id, std::string_view hostname, std::string_view server,
                          std::string_view domain, std::string_view workgroup) {
  if (!validAdminID(id)) return Err(ErrKind::Invalid, "invalid admin id");
  if (!validDNSName(hostname)) return Err(ErrKind::Invalid, "invalid host name");
  if (!validIP(server)) return Err(ErrKind::Invalid, "invalid server address");
  if (!validDNSName(domain)) return Err(ErrKind::Invalid, "invalid domain name");
  if (!validNetBIOSName(workgroup)) return Err(ErrKind::Invalid, "invalid workgroup name");
  return {};
}

Result<void> Init(logger::Log log, std::shared_ptr<db::DB> db) {
  auto& s = state();
  // Stored before anything else because RestoreDNS, called below, logs through the shared state.
  s.log = std::move(log);
  if (!db) return Err("db is nil");
  s.db = std::move(db);
  if (auto r = RestoreDNS(); !r) return Wrap(r.error(), "fail to restore DNS configuration, {}");
  return {};
}

// Applies the same edit as a join, so on a resolver file without the join's marks it also takes a
// new backup first. With no stored server, or one that is not an IP address, it succeeds without
// touching the file, and start-up goes on.
Result<void> RestoreDNS() {
  const auto& log = state().log;
  std::string server = props::String(props::key::DNSServer);
  if (server.empty()) {
    log.Debug("No DNS configuration found in props, skipping DNS restoration");
    return {};
  }
  // The stored text goes into the resolver file as it is: anything but one
  // address would add lines of its own (search, options, more servers).
  if (!validIP(server)) {
    log.Error("Stored DNS server is not an IP address, skipping DNS restoration");
    return {};
  }
  log.Infof("Restoring DNS configuration with server: {}", server);
  if (auto r = updateResolvConf(server); !r) return Wrap(r.error(), "fail to restore DNS configuration, {}");
  log.Info("DNS configuration restored successfully");
  return {};
}

Result<void> ADJoin(std::string_view id, std::string_view password, std::string_view hostname, std::string_view server,
                    std::string_view domain, std::string_view workgroup) {
  if (auto r = validateJoin(id, hostname, server, domain, workgroup); !r) return r;
  std::lock_guard lk(g_memberMu);
  const auto& log = state().log;
  const std::string pwLine = std::string(password) + "\n";
  // Records what this attempt has really replaced. If setting the host name fails, all three are
  // still false and the rollback restores nothing; otherwise it could bring back a .bak file left
  // by an earlier join.
  Scope changed{false, false, false};
  // Calls leave and not ADLeave, because g_memberMu is already held and a std::mutex cannot be
  // locked twice by one thread. The result of the rollback is dropped so that the caller sees the
  // error of the step that failed.
  auto fail = [&](std::unexpected<Error> e) -> Result<void> {
    (void)leave(id, password, changed, true);
    return e;
  };

  log.Infof("Starting AD Join process for domain: {}, server: {}", domain, server);
  log.Infof("Setting hostname to: {}", hostname);
  if (auto r = run(Cmd::SetHostname, hostname); !r.result)
    return fail(Wrap(r.result.error(), "fail to set hostname, {}"));

  log.Info("Updating /etc/resolv.conf");
  if (auto r = updateResolvConf(server, &changed.resolv); !r) {
    return fail(Wrap(r.error(), "fail to update resolv.conf, {}"));
  }
  log.Info("Saving DNS information to props");
  // Set before the call, unlike the two file flags: saveDNSInfo stores the value first and flushes
  // second, so a failed flush can leave a value that has to be removed.
  changed.dns = true;
  if (auto r = saveDNSInfo(server); !r) return fail(Wrap(r.error(), "fail to save DNS information, {}"));
  log.Info("Updating /etc/samba/smb.conf");
  if (auto r = updateSmbConf(domain, workgroup, &changed.smb); !r) {
    return fail(Wrap(r.error(), "fail to update smb.conf, {}"));
  }

  struct Step {
    const char* before;  // logged before the command, when not null
    Cmd cmd;
    const char* failText;
  };
  // The order matters. The join needs the resolver and Samba settings written above, and the test
  // confirms it before system logins are switched to winbind. authselect must select the profile
  // before a feature can be enabled on it, and that feature relies on oddjobd to create home
  // directories.
  const Step steps[] = {
      {"Joining AD domain", Cmd::AdsJoin, "fail to join AD domain, {}"},
      {"Testing AD join", Cmd::AdsTestjoin, "fail to test AD join, {}"},
      {"Configuring authselect", Cmd::AuthselectSelect, "fail to configure authselect, {}"},
      {nullptr, Cmd::AuthselectMkhomedir, "fail to enable mkhomedir, {}"},
      {"Enabling and starting oddjobd service", Cmd::EnableOddjobd, "fail to enable oddjobd, {}"},
      {nullptr, Cmd::RestartOddjobd, "fail to restart oddjobd, {}"},
      {"Enabling and starting Samba services", Cmd::EnableSamba, "fail to enable Samba services, {}"},
      {nullptr, Cmd::RestartSamba, "fail to restart Samba services, {}"},
  };
  for (const auto& s : steps) {
    if (s.before) log.Info(s.before);
    // Here extraArg means that the command takes the administrator id and the password.
    // SetHostname also has the flag but expects a host name, so it cannot be moved into this list.
    const bool withID = command(s.cmd).extraArg;
    auto r = withID ? run(s.cmd, id, pwLine) : run(s.cmd);
    if (!r.result) return fail(Wrap(r.result.error(), fmt::runtime(s.failText)));
    // Logs the command after it has succeeded; a failed one appears in the returned error instead.
    // The line shows the id but not the password.
    log.Info(cmdLine(s.cmd, withID ? id : std::string_view{}));
    log.Info(r.output);
  }
  log.Info("AD Join completed successfully");
  return {};
}

// Uses the default Scope, so everything is restored, and rollback false, so directory users are
// deleted at the end.
Result<void> ADLeave(std::string_view id, std::string_view password) {
  if (!validAdminID(id)) return Err(ErrKind::Invalid, "invalid admin id");
  std::lock_guard lk(g_memberMu);
  return leave(id, password, Scope{}, false);
}

Result<std::vector<AdUser>> GetADUserList() {
  auto r = run(Cmd::ListUsers);
  if (!r.result) return std::unexpected(r.result.error());
  // Names come from standard output only: a warning on standard error is no user.
  std::vector<AdUser> out;
  size_t start = 0;
  const std::string& text = r.stdoutText;
  // Splits at line breaks, trims each name and skips blank lines, so the newline that ends the
  // output adds no empty user.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    auto t = strings::TrimSpace(std::string_view(text).substr(start, nl == text.npos ? text.npos : nl - start));
    if (!t.empty()) out.push_back(AdUser{std::string(t)});
    if (nl == text.npos) break;
    start = nl + 1;
  }
  return out;
}

Result<void> CleanupOrphanedADUsers(const logger::SessLog& slog) {
  auto listed = GetADUserList();
  if (!listed) return Wrap(listed.error(), "fail to get AD user list: {}");
  std::set<std::string> known;
  // Both sides are folded to lower case before comparing, so a row "Alice" is kept when the
  // directory lists "alice". Only ASCII letters are folded.
  for (const auto& u : *listed) known.insert(strings::ToLowerASCII(u.ID));

  const auto& d = state().db;
  if (!d) return Errf("fail to query AD users from DB: {}", "db is nil");
  auto rows = d->Query("SELECT f_id FROM tbl_user WHERE f_acct_type = 'AD'");
  if (!rows) return Wrap(rows.error(), "fail to query AD users from DB: {}");
  // The ids are gathered completely before the first deletion, so a query error or a NULL id ends
  // the run with no user removed.
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    auto id = row.Get("f_id");
    if (!id) return Errf("fail to scan user ID: {}", "converting NULL to string is unsupported");
    ids.push_back(std::move(*id));
  }

  // An empty answer is far likelier a directory that did not answer than one
  // that lost every user.
  if (known.empty() && !ids.empty()) {
    slog.Warnf("directory lists no users while the database holds {} AD users, cleanup skipped", ids.size());
    return {};
  }

  // From here on, a problem with one user is logged and the loop moves on; the function still
  // returns success, and deleted counts only the users whose Del succeeded.
  int deleted = 0;
  for (const auto& id : ids) {
    if (known.contains(strings::ToLowerASCII(id))) continue;
    auto u = user::NewUserWithID(slog, id);
    if (!u) {
      slog.Errorf("fail to get user {}: {}", id, u.error().msg);
      continue;
    }
    // The lookup can succeed and still yield no user, for example when the row disappeared after
    // the query. Without this test the Del call below would go through a null pointer.
    if (!*u) {
      slog.Warnf("user {} not found in DB", id);
      continue;
    }
    if (auto r = (*u)->Del(); !r) {
      slog.Errorf("fail to delete orphaned AD user {}: {}", id, r.error().msg);
      continue;
    }
    slog.Infof("deleted orphaned AD user: {}", id);
    deleted++;
  }
  slog.Infof("cleanup completed: {} orphaned AD users deleted", deleted);
  return {};
}

}  // namespace nuvaro::ad
