/*
 * Pins down the line model of the Samba configuration: how text becomes classified lines, how
 * edits move or refuse lines, and which bytes come back. Text is put into a file in a temporary
 * directory, read into a Conf, changed in memory, then compared through Text() or through the file
 * that Write leaves. Expected texts are spelled out in full, so a change in blanks, order or line
 * ends shows up as a failure. The configured path is process-wide state, and the one test that
 * changes it puts it back.
 */
#include "dto/samba/samba.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/files.h"

namespace nuvaro::samba {
namespace {

// Plain function pointers: each helper needs a single overload for this to compile, and default
// arguments do not apply through these names.
constexpr auto put = &testsupport::PutFile;
constexpr auto get = &testsupport::GetFile;

// Checks with EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns a Conf. After a failed read the caller still gets the lines read so far.
Conf readText(testsupport::TempDir& d, const std::string& text) {
  put(d.Sub("in.conf"), text);
  Conf c;
  auto r = c.Read(d.Sub("in.conf"));
  EXPECT_TRUE(r.has_value()) << r.error().msg;
  return c;
}

// What Write makes of the lines as they stand.
std::string written(const Conf& c, testsupport::TempDir& d) {
  // Goes through the file and not Text(), so the comparison covers what really reached the disk.
  auto w = c.Write(d.Sub("out.conf"));
  EXPECT_TRUE(w.has_value()) << w.error().msg;
  return get(d.Sub("out.conf"));
}

// Each line is read as a file of its own, so the fields and the written form can be checked
// without influence from neighbours.
TEST(Read, ClassifiesAndNormalisesEachLine) {
  struct Case {
    const char* line;
    LineType type;
    const char* section;
    const char* key;
    const char* value;
    const char* indent;
    const char* out;  // the line as Write gives it back
  };
  // Only the first "=" splits: "a = b = c" gives key "a" and value "b = c". Text after the closing
  // bracket turns a header into a comment line, while "[]" is still a header, with an empty name.
  const Case cases[] = {
      {"  path=/srv/x", LineKeyValue, "", "path", "/srv/x", "  ", "  path = /srv/x"},
      {"\tread only =  no ", LineKeyValue, "", "read only", "no", "\t", "\tread only = no"},
      {"a = b = c", LineKeyValue, "", "a", "b = c", "", "a = b = c"},
      {"key =", LineKeyValue, "", "key", "", "", "key = "},
      {"= v", LineKeyValue, "", "", "v", "", " = v"},
      {"[global]   ", LineSection, "global", "", "", "", "[global]"},
      {"  [ x ]", LineSection, " x ", "", "", "  ", "  [ x ]"},
      {"[]", LineSection, "", "", "", "", "[]"},
      {"[share] # note", LineComment, "", "", "", "", "[share] # note"},
      {"   # comment = 1", LineComment, "", "", "", "   ", "   # comment = 1"},
      {"; other", LineComment, "", "", "", "", "; other"},
      {"no equals here", LineComment, "", "", "", "", "no equals here"},
      {"[open", LineComment, "", "", "", "", "[open"},
      {" \t  ", LineEmpty, "", "", "", " \t  ", ""},
      {"", LineEmpty, "", "", "", "", ""},
      // Unicode blanks are white space for the trim, not for the indent.
      {"\xC2\xA0key = v\xE3\x80\x80", LineKeyValue, "", "key", "v", "", "key = v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::TempDir d;
    Conf conf = readText(d, std::string(c.line) + "\n");
    // Guards the access to the first line below. A failed ASSERT leaves the whole test, so later
    // cases do not run.
    ASSERT_EQ(conf.Lines.size(), 1u);
    const auto& l = conf.Lines[0];
    EXPECT_EQ(l.Type, c.type);
    // Content stays as read, blanks included; normalising shows only in the written text checked
    // at the end.
    EXPECT_EQ(l.Content, c.line);
    EXPECT_EQ(l.Section, c.section);
    EXPECT_EQ(l.Key, c.key);
    EXPECT_EQ(l.Value, c.value);
    EXPECT_EQ(l.Indent, c.indent);
    EXPECT_EQ(written(conf, d), std::string(c.out) + "\n");
  }
}

TEST(Read, LineEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> contents;
  };
  // A line end closes a line and does not open another: "\n\n" gives two empty lines, not three,
  // and an empty file gives none. Of two CRs before the LF only one is dropped, so the other stays
  // in the content.
  const Case cases[] = {
      {"lf", "a=1\n[s]\n", {"a=1", "[s]"}},
      {"crlf", "a=1\r\n[s]\r\n", {"a=1", "[s]"}},
      {"last line without end", "a=1\nb=2", {"a=1", "b=2"}},
      {"last line cr only", "a=1\nb=2\r", {"a=1", "b=2"}},
      {"one cr dropped", "a=1\r\r\n", {"a=1\r"}},
      {"empty lines count", "\n\n", {"", ""}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    Conf conf = readText(d, c.in);
    std::vector<std::string> got;
    for (const auto& l : conf.Lines) got.push_back(l.Content);
    EXPECT_EQ(got, c.contents);
  }
}

// Reading does not clear earlier lines: the same one-line file read twice gives two. A reload
// therefore needs a new Conf.
TEST(Read, AppendsToWhatIsThere) {
  testsupport::TempDir d;
  put(d.Sub("a"), "x=1\n");
  Conf c;
  ASSERT_TRUE(c.Read(d.Sub("a")).has_value());
  ASSERT_TRUE(c.Read(d.Sub("a")).has_value());
  EXPECT_EQ(c.Lines.size(), 2u);
}

TEST(Read, LongLines) {
  // The limit counts the bytes before "\n", including a CR that would be dropped later: 65535
  // characters plus "\r" make 65536 and stop the read, though the content alone would fit.
  const size_t limit = 64 * 1024;
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    size_t linesKept;
  };
  const Case cases[] = {
      {"just below", "a=1\n" + std::string(limit - 1, 'x') + "\nb=2\n", true, 3},
      {"at the limit", "a=1\n" + std::string(limit, 'x') + "\nb=2\n", false, 1},
      {"cr counts", "a=1\n" + std::string(limit - 1, 'x') + "\r\nb=2\n", false, 1},
      {"last line without end", "a=1\n" + std::string(limit, 'x'), false, 1},
      {"last line just below", "a=1\n" + std::string(limit - 1, 'x'), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    put(d.Sub("f"), c.in);
    Conf conf;
    auto r = conf.Read(d.Sub("f"));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().msg, "error reading smb.conf: token too long");
    }
    EXPECT_EQ(conf.Lines.size(), c.linesKept);
    if (c.ok) {
      // Index 1 is the long line, since "a=1" stands above it; its full length shows that nothing
      // was cut off.
      EXPECT_EQ(conf.Lines[1].Content.size(), limit - 1);
    }
  }
}

TEST(Read, Failures) {
  testsupport::TempDir d;
  Conf c;
  auto r = c.Read(d.Sub("missing"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "failed to open smb.conf: open " + d.Sub("missing") + ": no such file or directory");

  // A directory can be opened for reading but not read, so this reaches the second error text and
  // not the open failure above.
  r = c.Read(d.Path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "error reading smb.conf: read " + d.Path() + ": is a directory");
}

TEST(Write, RoundTripOfNormalisedFile) {
  // Already in normalised form, so it must come back byte for byte. The comment and the line
  // without an equals sign end in blanks, which shows that such lines are not trimmed.
  const std::string text =
      "# Samba configuration\n"
      "; kept verbatim  \n"
      "top = level\n"
      "\n"
      "[global]\n"
      "\tworkgroup = WORK\n"
      "\tserver string = %h server = x\n"
      "  odd line without equals sign\t\n"
      "\n"
      "[docs]\n"
      "\tpath = /mnt/fuse/shared/docs\n";
  testsupport::TempDir d;
  Conf c = readText(d, text);
  EXPECT_EQ(written(c, d), text);
  // And CRLF ends come back as LF, nothing else changed.
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  Conf c2 = readText(d, crlf);
  EXPECT_EQ(written(c2, d), text);
}

TEST(Write, UnknownLineKindWritesNothing) {
  Conf c;
  c.Lines.push_back(ConfLine{.Type = LineComment, .Content = "# a"});
  // The enum has a fixed underlying type, so 9 is a valid value to hold although no enumerator has
  // it. Such a line must add nothing, not even an empty line.
  c.Lines.push_back(ConfLine{.Type = static_cast<LineType>(9), .Content = "ghost"});
  c.Lines.push_back(ConfLine{.Type = LineSection, .Section = "s"});
  EXPECT_EQ(c.Text(), "# a\n[s]\n");
}

TEST(Write, Failure) {
  testsupport::TempDir d;
  Conf c;
  auto r = c.Write(d.Sub("nofolder/smb.conf"));
  ASSERT_FALSE(r.has_value());
  // The error names the temporary file beside the target, because that is what gets created first.
  // Only the start of its name is fixed here, hence the separate checks of start and end.
  EXPECT_TRUE(r.error().msg.starts_with("failed to create smb.conf: open " + d.Sub("nofolder/.smb.conf.tmp")))
      << r.error().msg;
  EXPECT_TRUE(r.error().msg.ends_with(": no such file or directory")) << r.error().msg;
  // Kind and errno must survive the added message text, so that callers can tell causes apart
  // without parsing it.
  EXPECT_TRUE(r.error().Is(ErrKind::NotExist));
  EXPECT_EQ(r.error().sys, ENOENT);
}

TEST(SetValue, PlacesKeys) {
  struct Step {
    bool emptyLine;
    const char* section;
    const char* key;
    const char* value;
  };
  struct Case {
    const char* name;
    std::string in;
    std::vector<Step> steps;
    std::string out;
  };
  // A new key goes directly below the header, so a, b, c end up as c, b, a; the fixed keys
  // updateSMBConfig writes into a new section stand reversed in the same way. In the last case a
  // brings an empty line, b lands above a, c brings its own empty line above b, and d lands on
  // top: d, c, empty, b, a, empty.
  const Case cases[] = {
      {"missing section is appended",
       "# top\n[a]\n\tx = 1\n",
       {{false, "b", "k", "v"}},
       "# top\n[a]\n\tx = 1\n[b]\n\tk = v\n"},
      {"new keys stand in reverse order above earlier lines",
       "[s]\n\told = 1\n",
       {{false, "s", "a", "1"}, {false, "s", "b", "2"}, {false, "s", "c", "3"}},
       "[s]\n\tc = 3\n\tb = 2\n\ta = 1\n\told = 1\n"},
      {"existing key keeps place and indent",
       "[s]\n  a=1\n  b=2\n",
       {{false, "s", "a", "9"}},
       "[s]\n  a = 9\n  b = 2\n"},
      {"key of another section is not touched",
       "[s]\n\ta = 1\n[t]\n\ta = 2\n",
       {{false, "t", "a", "3"}},
       "[s]\n\ta = 1\n[t]\n\ta = 3\n"},
      {"keys before any header belong to the empty section",
       "a = 1\n[s]\n",
       {{false, "s", "a", "2"}},
       "a = 1\n[s]\n\ta = 2\n"},
      {"case and blanks make different keys",
       "[s]\n\tRead Only = yes\n",
       {{false, "s", "read only", "no"}},
       "[s]\n\tread only = no\n\tRead Only = yes\n"},
      {"first header of a repeated section", "[s]\n[t]\n[s]\n", {{false, "s", "k", "v"}}, "[s]\n\tk = v\n[t]\n[s]\n"},
      {"empty line with a new key", "[s]\n\tz = 0\n", {{true, "s", "k", "v"}}, "[s]\n\tk = v\n\n\tz = 0\n"},
      {"empty line after existing key followed by key",
       "[s]\n\tk = 1\n\tz = 0\n",
       {{true, "s", "k", "v"}},
       "[s]\n\tk = v\n\n\tz = 0\n"},
      {"no second empty line", "[s]\n\tk = 1\n\n\tz = 0\n", {{true, "s", "k", "v"}}, "[s]\n\tk = v\n\n\tz = 0\n"},
      {"no empty line after the last line", "[s]\n\tk = 1\n", {{true, "s", "k", "v"}}, "[s]\n\tk = v\n"},
      {"empty line travels below later keys",
       "[s]\n",
       {{true, "s", "a", "1"}, {false, "s", "b", "2"}, {true, "s", "c", "3"}, {false, "s", "d", "4"}},
       "[s]\n\td = 4\n\tc = 3\n\n\tb = 2\n\ta = 1\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    Conf conf = readText(d, c.in);
    // The steps of a case work on the same Conf, so each one sees the lines left by those before
    // it.
    for (const auto& s : c.steps) {
      auto r = s.emptyLine ? conf.SetValueWithEmptyLine(s.section, s.key, s.value)
                           : conf.SetValue(s.section, s.key, s.value);
      ASSERT_TRUE(r.has_value()) << r.error().msg;
    }
    EXPECT_EQ(conf.Text(), c.out);
  }
}

TEST(SetValue, RefusesTextsThatWouldAddLines) {
  struct Case {
    std::string section, key, value;
  };
  // The first value would open a section "evil" with its own path if it were written. Texts with a
  // NUL need an explicit length, 7 for "alice", NUL and "x", since a plain literal would end at
  // the NUL. Blanks after a final backslash do not hide it.
  const Case cases[] = {
      {"docs", "valid users", "alice\n[evil]\n\tpath = /"},
      {"docs", "valid users", "alice\rpath = /"},
      {"docs", "valid users", std::string("alice\0x", 7)},
      // Samba carries a line that ends in a backslash on into the next one.
      {"docs", "valid users", "alice DOMAIN\\"},
      {"docs", "path", "/mnt/shared/x\\ \t"},
      {"docs", "path\n[evil]", "x"},
      {"docs]\n[evil", "path", "x"},
      {"docs]x", "path", "x"},
      {"docs\r", "path", "x"},
      {std::string("do\0cs", 5), "path", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section + "|" + c.key + "|" + c.value);
    testsupport::TempDir d;
    Conf conf = readText(d, "[docs]\n\tpath = /srv\n");
    // A copy of the lines, compared field by field, so a refused call may not alter even parts
    // that Text() would not show.
    const auto before = conf.Lines;
    for (bool el : {false, true}) {
      auto r = el ? conf.SetValueWithEmptyLine(c.section, c.key, c.value) : conf.SetValue(c.section, c.key, c.value);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrKind::Invalid);
      EXPECT_EQ(conf.Lines, before);
    }
  }
  // A backslash inside the value is no continuation.
  testsupport::TempDir d;
  Conf conf = readText(d, "[docs]\n");
  ASSERT_TRUE(conf.SetValue("docs", "valid users", "DOMAIN\\bob @DOMAIN\\staff").has_value());
  EXPECT_EQ(conf.Text(), "[docs]\n\tvalid users = DOMAIN\\bob @DOMAIN\\staff\n");
}

TEST(DeleteValue, RemovesEveryLineOfTheKeyInItsSection) {
  testsupport::TempDir d;
  // The two lines of k are not adjacent. If only the first were removed, Value would find "3" and
  // the key would still be in force.
  Conf c = readText(d, "[s]\n\tk = 1\n\tx = 2\n\tk = 3\n[t]\n\tk = 4\n");
  c.DeleteValue("s", "k");
  EXPECT_EQ(c.Text(), "[s]\n\tx = 2\n[t]\n\tk = 4\n");
  c.DeleteValue("s", "absent");
  c.DeleteValue("nosection", "k");
  EXPECT_EQ(c.Text(), "[s]\n\tx = 2\n[t]\n\tk = 4\n");
}

TEST(DeleteSection, RemovesEveryBlockOfThatName) {
  testsupport::TempDir d;
  // "# about t" goes with the first block of s: a comment belongs to the header above it, even
  // when it describes the section below.
  Conf c = readText(d, "# top\n[s]\n\tk = 1\n# about t\n[t]\n\tk = 2\n[s]\n\tj = 3\n[u]\n");
  // The result matters to removeSMBSection, which writes the file only when something was removed.
  EXPECT_TRUE(c.DeleteSection("s"));
  EXPECT_EQ(c.Text(), "# top\n[t]\n\tk = 2\n[u]\n");
  EXPECT_FALSE(c.DeleteSection("s"));
  EXPECT_FALSE(c.DeleteSection(""));  // the lines above the first header are no section
  EXPECT_EQ(c.Text(), "# top\n[t]\n\tk = 2\n[u]\n");
}

TEST(Lookup, SectionsAndValues) {
  testsupport::TempDir d;
  Conf c = readText(d, "a = 0\n[s]\n\tk = 1\n\tk = 2\n[t]\n");
  EXPECT_TRUE(c.HasSection("s"));
  EXPECT_TRUE(c.HasSection("t"));
  EXPECT_FALSE(c.HasSection("S"));
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(c.Value("s", "k"), nullptr);
  EXPECT_EQ(*c.Value("s", "k"), "1");
  ASSERT_NE(c.Value("", "a"), nullptr);
  EXPECT_EQ(c.Value("t", "k"), nullptr);
}

TEST(BackupRestore, CopiesThroughTheLineModel) {
  testsupport::TempDir d;
  // A backup is not a byte copy: CRLF becomes LF, "a=1" gains blanks around the sign and the blank
  // line loses its spaces. Restore brings back that normalised text, not the first bytes.
  put(d.Sub("src"), "[global]\r\n  a=1\r\n   \r\n# c\r\n");
  ASSERT_TRUE(Backup(d.Sub("src"), d.Sub("src.bak")).has_value());
  EXPECT_EQ(get(d.Sub("src.bak")), "[global]\n  a = 1\n\n# c\n");
  put(d.Sub("src"), "changed\n");
  ASSERT_TRUE(Restore(d.Sub("src.bak"), d.Sub("src")).has_value());
  EXPECT_EQ(get(d.Sub("src")), "[global]\n  a = 1\n\n# c\n");
}

TEST(BackupRestore, Failures) {
  testsupport::TempDir d;
  struct Case {
    const char* name;
    Result<void> r;
    std::string msg;
  };
  put(d.Sub("ok"), "a=1\n");
  // The calls run while the table is built, in order from the top. The second case needs the first
  // to have left no "none.bak" behind. The directory passes the existence check and fails only on
  // reading.
  const Case cases[] = {
      {"backup of missing", Backup(d.Sub("none"), d.Sub("none.bak")), "confPath does not exist at " + d.Sub("none")},
      {"restore of missing", Restore(d.Sub("none.bak"), d.Sub("none")),
       "backup file does not exist at " + d.Sub("none.bak")},
      {"backup of unreadable", Backup(d.Path(), d.Sub("x.bak")),
       "fail to read confPath: error reading smb.conf: read " + d.Path() + ": is a directory"},
      {"restore of unreadable", Restore(d.Path(), d.Sub("x")),
       "fail to read backup file: error reading smb.conf: read " + d.Path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.r.has_value());
    EXPECT_EQ(c.r.error().msg, c.msg);
  }
  // A failed backup must not leave a target file, which a later restore would take for a real
  // backup.
  EXPECT_NE(::access(d.Sub("none.bak").c_str(), F_OK), 0);
  // The source is readable here, so the error comes from the write and arrives without a prefix
  // from Backup.
  auto w = Backup(d.Sub("ok"), d.Sub("nofolder/ok.bak"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().msg.starts_with("failed to create smb.conf: ")) << w.error().msg;
}

TEST(Path, SettableForTests) {
  // Holds only while no earlier test in the process has left another path set. The checks are
  // EXPECT, so the reset at the end runs even when one of them fails.
  std::string was = SmbConfPath();
  EXPECT_EQ(was, "/etc/samba/smb.conf");
  TEST_SetSmbConfPath("/tmp/x.conf");
  EXPECT_EQ(SmbConfPath(), "/tmp/x.conf");
  TEST_SetSmbConfPath(was);
}

}  // namespace
}  // namespace nuvaro::samba
