/*
 * Pins down the contract that tests relying on FakeRunner need: answers are scripted per program
 * name, and calls are recorded in order for later inspection. The first test drives a fake
 * directly; the second installs one behind Default(), so that the free functions Run and Check
 * reach it.
 */
#include "platform/proc/fake.h"

#include <gtest/gtest.h>

namespace nuvaro::proc {
namespace {

TEST(FakeRunner, RecordsArgvAndStdinAndAnswersByProgramInOrder) {
  FakeRunner fake;
  fake.OnExit("smbpasswd", 1, "", "failed");
  fake.OnExit("smbpasswd", 0);
  fake.On("openssl", Output{.ExitStatus = 0, .Stdout = "$1$hash\n"});
  // An error here stands for a program that could not start, unlike a non-zero exit, which is
  // still an Output.
  fake.On("wbinfo", std::unexpected(Error(ErrKind::NotExist, "not found")));

  auto a = fake.Run({"smbpasswd", {"-a", "alice", "-s"}, std::string("pw\npw\n")});
  auto b = fake.Run({"smbpasswd", {"-a", "alice", "-s"}, std::string("pw\npw\n")});
  auto c = fake.Run({"smbpasswd", {"-x", "alice"}});  // the last answer repeats
  auto d = fake.Run({"openssl", {"passwd", "-1", "-stdin"}, std::string("pw\n")});
  auto e = fake.Run({"wbinfo", {"-i", "bob"}});
  auto f = fake.Run({"useradd", {"-M", "bob"}});  // never scripted

  ASSERT_TRUE(a && b && c && d && f);
  EXPECT_EQ(a->ExitStatus, 1);
  EXPECT_EQ(a->Stderr, "failed");
  EXPECT_EQ(b->ExitStatus, 0);
  EXPECT_EQ(c->ExitStatus, 0);
  EXPECT_EQ(d->Stdout, "$1$hash\n");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrKind::NotExist);
  EXPECT_EQ(f->ExitStatus, 0);

  // Failed and unscripted calls are recorded too, and stdin stays out of the joined text.
  EXPECT_EQ(fake.CommandLines(),
            (std::vector<std::string>{"smbpasswd -a alice -s", "smbpasswd -a alice -s", "smbpasswd -x alice",
                                      "openssl passwd -1 -stdin", "wbinfo -i bob", "useradd -M bob"}));
  auto smb = fake.CallsOf("smbpasswd");
  ASSERT_EQ(smb.size(), 3u);
  EXPECT_EQ(smb[0].Stdin, std::optional<std::string>("pw\npw\n"));
  EXPECT_EQ(smb[2].Stdin, std::nullopt);

  fake.SetFallback(Output{.ExitStatus = 9});
  EXPECT_EQ(fake.Run({"userdel", {"x"}})->ExitStatus, 9);
  fake.Reset();
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(fake.Run({"smbpasswd", {}})->ExitStatus, 0);
}

TEST(FakeRunner, InstallsAsTheProcessWideRunner) {
  Runner* real = &Default();
  FakeRunner fake;
  fake.OnExit("userdel", 6);
  {
    // Declared after fake, so the previous runner is back before fake is destroyed.
    TEST_ScopedRunner use(fake);
    EXPECT_EQ(&Default(), &fake);
    auto out = proc::Run({"userdel", {"alice"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ExitStatus, 6);
    // Check's default argument calls Default() at each call, so it picks up the fake.
    auto checked = Check({"userdel", {"alice"}});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().msg, "exit status 6");
    EXPECT_TRUE(Check({"chown", {"alice", "/x"}}));
  }
  EXPECT_EQ(&Default(), real);
  // One Run and two Checks, the failed one included.
  EXPECT_EQ(fake.Calls().size(), 3u);
}

}  // namespace
}  // namespace nuvaro::proc
