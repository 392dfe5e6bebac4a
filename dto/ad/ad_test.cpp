// The directory package's file edits and command runner, without a database:
// temporary files stand in for the resolver file and smb.conf, the recording
// runner for the programs.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dto/ad/ad.h"
#include "dto/ad/internal.h"
#include "dto/samba/samba.h"
#include "platform/proc/fake.h"
#include "tests/support/tempdir.h"
#include "tests/support/files.h"

namespace nuvaro::ad {
namespace {

// Short names for the shared file helpers, used to lay out a file and to compare its complete text
// afterwards.
constexpr auto put = &testsupport::PutFile;
constexpr auto get = &testsupport::GetFile;

// Asks only whether the path exists. A directory counts too, and read permission is not needed.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

const std::string kHome = "/var/opt/quillstow/vesk/storage/users/%U";

// The block the join puts below the global header when the section has none
// of its keys (the header not included).
std::string joinBlock(const std::string& workgroup, const std::string& domain) {
  // The workgroup appears three times: as its own key and in the names of the two idmap lines for
  // the domain. The two id ranges must not overlap: the default one ends at 7999 and the domain's
  // begins at 10000. The block ends with an empty line, which sets it apart from the keys that
  // were there before.
  return "\tworkgroup = " + workgroup + "\n\trealm = " + domain +
         "\n\tsecurity = ADS\n"
         "\n"
         "\twinbind use default domain = yes\n\twinbind enum users = yes\n\twinbind enum groups = yes\n"
         "\n"
         "\ttemplate shell = /bin/bash\n\ttemplate homedir = " +
         kHome +
         "\n"
         "\n"
         "\tidmap config * : backend = tdb\n\tidmap config * : range = 3000-7999\n"
         "\n"
         "\tidmap config " +
         workgroup + " : backend = rid\n\tidmap config " + workgroup +
         " : range = 10000-999999\n"
         "\n";
}

// Points the resolver file and smb.conf at a temporary folder for one test. Neither file exists
// until the test writes it, and the tests for a missing file count on that. No runner is replaced,
// since the functions called here only edit files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    resolv = tmp.Sub("resolv.conf");
    smb = tmp.Sub("smb.conf");
    // The paths are process-wide, so the old ones are kept here and put back in TearDown for the
    // tests that follow.
    oldResolv = ResolvConfPath();
    oldSmb = samba::SmbConfPath();
    TEST_SetResolvConfPath(resolv);
    samba::TEST_SetSmbConfPath(smb);
  }
  void TearDown() override {
    TEST_SetResolvConfPath(oldResolv);
    samba::TEST_SetSmbConfPath(oldSmb);
  }

  testsupport::TempDir tmp;
  std::string resolv, smb, oldResolv, oldSmb;
};

// A name server line gets "# " in front, other lines stay, and the new server is added at the end
// under its own marker. An empty file still gets the header and the marker block.
TEST_F(Files, ResolverFile) {
  const std::string header = "# Original resolv.conf content commented out by AD Join\n";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the second case the line with only a blank and a tab counts as empty and goes too. The
  // indentation of the name server line is kept behind the "# ", and the last line, which has no
  // line break, gets one.
  const Case cases[] = {
      {"name server and search line", "nameserver 10.0.0.1\nsearch example.com\n",
       header + "# nameserver 10.0.0.1\nsearch example.com\n\n# AD Join nameserver\nnameserver 192.168.1.10\n"},
      {"blank lines go, indentation stays", "  nameserver 1.1.1.1\n\n \t\noptions rotate\n# own comment",
       header + "#   nameserver 1.1.1.1\noptions rotate\n# own comment\n"
                "\n# AD Join nameserver\nnameserver 192.168.1.10\n"},
      {"empty file", "", header + "\n# AD Join nameserver\nnameserver 192.168.1.10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(resolv, c.in);
    ::unlink((resolv + ".bak").c_str());
    // Starts as false, so the check below shows that the function itself set it. The flag tells a
    // caller that the file was really altered.
    bool changed = false;
    auto r = updateResolvConf("192.168.1.10", &changed);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_TRUE(changed);
    EXPECT_EQ(get(resolv), c.out);
    EXPECT_TRUE(exists(resolv + ".bak"));
  }
}

TEST_F(Files, ResolverFileSecondCallKeepsTheOriginalCopy) {
  const std::string original = "nameserver 10.0.0.1\nsearch example.com\n";
  put(resolv, original);
  ASSERT_TRUE(updateResolvConf("192.168.1.10").has_value());
  ASSERT_TRUE(updateResolvConf("192.168.1.20").has_value());
  const std::string header = "# Original resolv.conf content commented out by AD Join\n";
  EXPECT_EQ(get(resolv), header + header +
                             "# nameserver 10.0.0.1\nsearch example.com\n# AD Join nameserver\n"
                             "# nameserver 192.168.1.10\n\n# AD Join nameserver\nnameserver 192.168.1.20\n");
  // The copy is still the file as it was before any join.
  EXPECT_EQ(get(resolv + ".bak"), original);
}

TEST_F(Files, ResolverFileKeepsModeAndFailsWhenMissing) {
  put(resolv, "nameserver 10.0.0.1\n");
  // A mode a newly created file would not normally get, so the check below fails if the file is
  // rewritten without carrying its mode over.
  ASSERT_EQ(::chmod(resolv.c_str(), 0600), 0);
  ASSERT_TRUE(updateResolvConf("10.9.9.9").has_value());
  struct stat st;
  ASSERT_EQ(::stat(resolv.c_str(), &st), 0);
  // The mask removes the file type and leaves the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ::unlink(resolv.c_str());
  ::unlink((resolv + ".bak").c_str());
  bool changed = false;
  // With both the file and its copy gone, the call fails at the backup step. It must leave the
  // flag at false, so that a caller does not try to undo anything, and must not create the file.
  auto r = updateResolvConf("10.9.9.9", &changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "fail to backup resolv.conf, confPath does not exist at " + resolv);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(exists(resolv));
}

// Keys the global section already has get their new value where they stand; the missing ones go
// directly below the header. Without a global section a new one is added at the end of the file.
// Other keys and sections stay as they are.
TEST_F(Files, SambaGlobalSection) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the third case workgroup and security exist, so only realm and the blocks after it are
  // inserted, and security gets an empty line behind it. In the fourth that empty line is already
  // there and no second one is added.
  const Case cases[] = {
      {"global without the keys", "# top\n[global]\n\tserver string = NAS\n[docs]\n\tpath = /x\n",
       "# top\n[global]\n" + joinBlock("WORK", "EXAMPLE.COM") + "\tserver string = NAS\n[docs]\n\tpath = /x\n"},
      {"no global section", "[docs]\n\tpath = /x\n",
       "[docs]\n\tpath = /x\n[global]\n" + joinBlock("WORK", "EXAMPLE.COM")},
      {"workgroup and security kept in place", "[global]\n\tworkgroup = OLD\n\tsecurity = user\n\tlog level = 1\n",
       "[global]\n\trealm = EXAMPLE.COM\n"
       "\twinbind use default domain = yes\n\twinbind enum users = yes\n\twinbind enum groups = yes\n\n"
       "\ttemplate shell = /bin/bash\n\ttemplate homedir = " +
           kHome +
           "\n\n"
           "\tidmap config * : backend = tdb\n\tidmap config * : range = 3000-7999\n\n"
           "\tidmap config WORK : backend = rid\n\tidmap config WORK : range = 10000-999999\n\n"
           "\tworkgroup = WORK\n\tsecurity = ADS\n\n\tlog level = 1\n"},
      {"security already followed by an empty line", "[global]\n\tsecurity = user\n\n\tlog level = 1\n",
       "[global]\n\tworkgroup = WORK\n\trealm = EXAMPLE.COM\n"
       "\twinbind use default domain = yes\n\twinbind enum users = yes\n\twinbind enum groups = yes\n\n"
       "\ttemplate shell = /bin/bash\n\ttemplate homedir = " +
           kHome +
           "\n\n"
           "\tidmap config * : backend = tdb\n\tidmap config * : range = 3000-7999\n\n"
           "\tidmap config WORK : backend = rid\n\tidmap config WORK : range = 10000-999999\n\n"
           "\tsecurity = ADS\n\n\tlog level = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(smb, c.in);
    ::unlink((smb + ".bak").c_str());
    bool changed = false;
    auto r = updateSmbConf("EXAMPLE.COM", "WORK", &changed);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_TRUE(changed);
    EXPECT_EQ(get(smb), c.out);
    // The copy is the input byte for byte, comments and shares included.
    EXPECT_EQ(get(smb + ".bak"), c.in);
  }
}

// Compares line by line, so a failure names the line that differs. The eighteen lines include the
// header.
TEST_F(Files, SambaGlobalSectionTheEighteenLines) {
  put(smb, "[global]\n");
  // A null pointer is accepted by callers that do not need to know whether the file changed.
  ASSERT_TRUE(updateSmbConf("AD.EXAMPLE.ORG", "ADX", nullptr).has_value());
  std::vector<std::string> lines;
  std::istringstream in(get(smb));
  // getline yields no extra entry for the final line break, so the empty string at the end of the
  // wanted list is a real empty line of the block.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::vector<std::string> want = {
      "[global]",
      "\tworkgroup = ADX",
      "\trealm = AD.EXAMPLE.ORG",
      "\tsecurity = ADS",
      "",
      "\twinbind use default domain = yes",
      "\twinbind enum users = yes",
      "\twinbind enum groups = yes",
      "",
      "\ttemplate shell = /bin/bash",
      "\ttemplate homedir = /var/opt/quillstow/vesk/storage/users/%U",
      "",
      "\tidmap config * : backend = tdb",
      "\tidmap config * : range = 3000-7999",
      "",
      "\tidmap config ADX : backend = rid",
      "\tidmap config ADX : range = 10000-999999",
      "",
  };
  EXPECT_EQ(lines, want);
}

// Unlike the resolver file, smb.conf does not grow on a second join: the keys are found and set to
// the same values. The copy still holds the text from before the first join.
TEST_F(Files, SambaGlobalSectionSecondJoinKeepsTheOriginalCopy) {
  const std::string original = "[global]\n\tworkgroup = OLD\n\n[docs]\n\tpath = /x\n";
  put(smb, original);
  ASSERT_TRUE(updateSmbConf("EXAMPLE.COM", "WORK", nullptr).has_value());
  const std::string joined = get(smb);
  ASSERT_TRUE(updateSmbConf("EXAMPLE.COM", "WORK", nullptr).has_value());
  EXPECT_EQ(get(smb), joined);  // nothing more to add
  EXPECT_EQ(get(smb + ".bak"), original);
}

TEST_F(Files, SambaGlobalSectionFailures) {
  // The fixture has not created smb.conf, so the very first step, the backup, fails.
  auto r = updateSmbConf("EXAMPLE.COM", "WORK", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "fail to backup smb.conf, confPath does not exist at " + smb);

  // A directory in place of the file passes the test for existence but cannot be read, which leads
  // to the second kind of backup failure.
  ASSERT_EQ(::mkdir(smb.c_str(), 0755), 0);
  bool changed = false;
  r = updateSmbConf("EXAMPLE.COM", "WORK", &changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg,
            "fail to backup smb.conf, fail to read confPath: error reading smb.conf: read " + smb + ": is a directory");
  // The call failed before writing, so the flag stays false.
  EXPECT_FALSE(changed);
}

// The restore takes the global section from the backup copy and the other sections from the
// present file. Shares added or removed while joined therefore keep their present state.
TEST_F(Files, SambaRestoreKeepsSectionsMadeSince) {
  struct Case {
    const char* name;
    std::string original;  // before the join
    std::string since;     // appended after the join
    std::string out;       // after the restore
  };
  // In the second case the copy has no global section, so the one the join added disappears. In
  // the third the section stands behind a share and must come back in that place.
  const Case cases[] = {
      {"global first", "# top\n[global]\n\tworkgroup = OLD\n\n[home]\n\tpath = /h\n", "[docs]\n\tpath = /d\n",
       "# top\n[global]\n\tworkgroup = OLD\n\n[home]\n\tpath = /h\n[docs]\n\tpath = /d\n"},
      {"no global before the join", "[home]\n\tpath = /h\n", "[docs]\n\tpath = /d\n",
       "[home]\n\tpath = /h\n[docs]\n\tpath = /d\n"},
      {"global after a share", "[home]\n\tpath = /h\n[global]\n\tsecurity = user\n", "",
       "[home]\n\tpath = /h\n[global]\n\tsecurity = user\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a copy, because an old one would be kept and the restore would then
    // use the text of the case before.
    put(smb, c.original);
    ::unlink((smb + ".bak").c_str());
    ASSERT_TRUE(updateSmbConf("EXAMPLE.COM", "WORK", nullptr).has_value());
    // Stands for a share made while the machine was joined: it is in the file but not in the copy.
    put(smb, get(smb) + c.since);
    ASSERT_TRUE(restoreSmbConf().has_value());
    EXPECT_EQ(get(smb), c.out);
  }

  // A share removed since the join does not come back.
  put(smb, "[global]\n\tworkgroup = OLD\n[gone]\n\tpath = /g\n");
  ::unlink((smb + ".bak").c_str());
  ASSERT_TRUE(updateSmbConf("EXAMPLE.COM", "WORK", nullptr).has_value());
  samba::Conf c;
  ASSERT_TRUE(c.Read(smb).has_value());
  // Removes the share from the joined file, while the copy still has it. Restoring the copy as a
  // whole would bring it back.
  c.DeleteSection("gone");
  ASSERT_TRUE(c.Write(smb).has_value());
  ASSERT_TRUE(restoreSmbConf().has_value());
  EXPECT_EQ(get(smb), "[global]\n\tworkgroup = OLD\n");

  ::unlink((smb + ".bak").c_str());
  auto r = restoreSmbConf();
  // Without a copy there is nothing to take the old global section from, so the restore reports an
  // error.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "backup file does not exist at " + smb + ".bak");
}

// Checks the five values that end up in command lines or in the two files. Each refused row has
// one bad field, so the message shows which check refused it.
TEST(Validate, JoinInputs) {
  struct Case {
    std::string id, host, server, domain, workgroup;
    std::string err;  // empty: accepted
  };
  // A leading dash could be read as an option, a line break could add lines to a file or the log,
  // and net splits the value of -U at "%" into name and password. The host name of 64 letters is
  // one more than a DNS label may have, and the workgroup of 16 is one more than a NetBIOS name
  // allows. An underscore is refused in a host name but accepted in a workgroup.
  const Case cases[] = {
      {"Administrator", "nas01", "192.168.1.10", "example.com", "WORK", ""},
      {"EXAMPLE\\admin", "nas-01.example.com", "fd00::53", "ad.example.co.uk", "EX_AMPLE-1", ""},
      {"admin@EXAMPLE.COM", "NAS", "10.0.0.1", "EXAMPLE", "W", ""},
      {"", "nas", "10.0.0.1", "example.com", "WORK", "invalid admin id"},
      {"-Uroot", "nas", "10.0.0.1", "example.com", "WORK", "invalid admin id"},
      {"admin%secret", "nas", "10.0.0.1", "example.com", "WORK", "invalid admin id"},
      {"admin\nforged line", "nas", "10.0.0.1", "example.com", "WORK", "invalid admin id"},
      {"admin", "", "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", "-nas", "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", "nas-", "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", "nas_01", "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", "nas..x", "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", std::string(64, 'a'), "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", "nas;reboot", "10.0.0.1", "example.com", "WORK", "invalid host name"},
      {"admin", "nas", "", "example.com", "WORK", "invalid server address"},
      {"admin", "nas", "dc.example.com", "example.com", "WORK", "invalid server address"},
      {"admin", "nas", "10.0.0.1\nnameserver 6.6.6.6", "example.com", "WORK", "invalid server address"},
      {"admin", "nas", "-10.0.0.1", "example.com", "WORK", "invalid server address"},
      {"admin", "nas", "10.0.0.256", "example.com", "WORK", "invalid server address"},
      {"admin", "nas", "10.0.0.1", "", "WORK", "invalid domain name"},
      {"admin", "nas", "10.0.0.1", "-example.com", "WORK", "invalid domain name"},
      {"admin", "nas", "10.0.0.1", "example.com.", "WORK", "invalid domain name"},
      {"admin", "nas", "10.0.0.1", "exa mple.com", "WORK", "invalid domain name"},
      {"admin", "nas", "10.0.0.1", "example.com\n[evil]", "WORK", "invalid domain name"},
      {"admin", "nas", "10.0.0.1", "example.com", "", "invalid workgroup name"},
      {"admin", "nas", "10.0.0.1", "example.com", "-WORK", "invalid workgroup name"},
      {"admin", "nas", "10.0.0.1", "example.com", "SIXTEENCHARSLONG", "invalid workgroup name"},
      {"admin", "nas", "10.0.0.1", "example.com", "W = X", "invalid workgroup name"},
      {"admin", "nas", "10.0.0.1", "example.com", "WORK%U", "invalid workgroup name"},
      {"admin", "nas", "10.0.0.1", "example.com", "WORK\n[x]", "invalid workgroup name"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the trace prints the values to identify the failing one.
    SCOPED_TRACE(c.id + " | " + c.host + " | " + c.server + " | " + c.domain + " | " + c.workgroup);
    auto r = validateJoin(c.id, c.host, c.server, c.domain, c.workgroup);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().msg;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, c.err);
      // The kind tells a caller that the input was wrong and not that a step failed.
      EXPECT_EQ(r.error().kind, ErrKind::Invalid);
    }
  }
}

// The output joins both streams, with "STDERR: " before the second, and is meant to be read even
// after a failure. The error has the command line, then the exit status, the signal or the start
// error, and then the text from standard error if there is any.
TEST(RunCommand, OutputAndErrors) {
  struct Case {
    const char* name;
    Result<proc::Output> answer;
    std::string output;
    std::string err;  // empty: success
  };
  // In "failed with stderr" the standard output "o" is found in the output but not in the error.
  // "killed" shows that a signal takes the place of the exit status: 9 becomes "signal: killed". A
  // program that could not be started gives no output.
  const Case cases[] = {
      {"stdout only", proc::Output{.ExitStatus = 0, .Stdout = "Joined 'NAS'\n"}, "Joined 'NAS'\n", ""},
      {"both", proc::Output{.ExitStatus = 0, .Stdout = "out", .Stderr = "warn"}, "out\nSTDERR: warn", ""},
      {"stderr only", proc::Output{.ExitStatus = 0, .Stderr = "warn"}, "STDERR: warn", ""},
      {"failed with stderr", proc::Output{.ExitStatus = 255, .Stdout = "o", .Stderr = "bad password"},
       "o\nSTDERR: bad password", "command failed: net ads join -U admin\nexit status 255\nbad password"},
      {"failed quietly", proc::Output{.ExitStatus = 1}, "", "command failed: net ads join -U admin\nexit status 1"},
      {"killed", proc::Output{.ExitStatus = -1, .Signal = 9}, "",
       "command failed: net ads join -U admin\nsignal: killed"},
      {"not started", std::unexpected(Error(ErrKind::NotExist, "exec: \"net\": executable file not found in $PATH")),
       "", "command failed: net ads join -U admin\nexec: \"net\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::FakeRunner fake;
    // Declared after the fake, so it is destroyed first and the runner is put back while the fake
    // still exists.
    proc::TEST_ScopedRunner scoped(fake);
    fake.On("net", c.answer);
    // The password is passed as input and not as an argument. None of the expected outputs and
    // errors contains it.
    auto out = runCommand("net", {"ads", "join", "-U", "admin"}, std::string("s3cr3t pw\n"));
    EXPECT_EQ(out.output, c.output);
    if (c.err.empty()) {
      EXPECT_TRUE(out.result.has_value()) << out.result.error().msg;
    } else {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error().msg, c.err);
    }
    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The input reaches the runner unchanged, whether the command succeeds, fails or does not
    // start.
    EXPECT_EQ(calls[0].Stdin, std::optional<std::string>("s3cr3t pw\n"));
  }
}

// No fake is installed here, so a real process is started. cat writes back what it reads, which
// makes its output the exact input it got.
TEST(RunCommand, RealProgramGetsExactlyTheStandardInput) {
  // The real runner: the text arrives unchanged, quotes and shell characters included.
  const std::string pw = "p@ss w'o\"rd;$(touch /tmp/x)`id`\n";
  auto out = runCommand("cat", {}, pw);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().msg;
  EXPECT_EQ(out.output, pw);
  // Without input cat must see the end of its standard input at once. If it inherited an open
  // terminal instead, it would wait there and the test would hang.
  auto none = runCommand("cat", {});
  EXPECT_EQ(none.output, "");
}

}  // namespace
}  // namespace nuvaro::ad
