#include "cli/cli.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "store/records.h"
#include "base/text.h"
#include "base/version_line.h"
#include "store/lock.h"
#include "support/testenv.h"

namespace {

using testenv::RunKovra;

namespace {

// As root `admin passwd` stops and restarts the web service through
// systemctl; the tests hand it the stand-in so a real service is never touched.
std::string fakesPath() { return "PATH=" + testenv::SourceDir() + "/tests/fakes:" + std::getenv("PATH"); }

}  // namespace
using testenv::TempDir;

TEST(CLI, VersionAndUsage) {
  for (const char* arg : {"version", "-v", "--version"}) {
    // The extra word shows that arguments after the version command do not turn the call into a
    // usage error.
    auto r = RunKovra({arg, "ignored"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "Tarvolo 0.22.2 (Stand 32)\n");
    EXPECT_EQ(r.output, base::VersionLine() + "\n");
  }
  const std::string usage =
      "Tarvolo 0.22.2 (Stand 32)\n\nBefehle:\n"
      "  kovra serve                         Web-Panel starten\n"
      "  kovra agent                         Root-Agent starten\n"
      "  kovra update <datei.zip>            Update oder Vollpaket einspielen\n"
      "  kovra inspect <datei.zip>           Paket prüfen und anzeigen\n"
      "  kovra admin passwd <name> [pass]    Login anlegen / Passwort setzen\n"
      "  kovra version                       Version anzeigen\n";
  // No command, an unknown one, one in the wrong case, and too few or too many arguments all count
  // as usage errors. Only the beginning of the output is compared, so text after the usage does
  // not matter here.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"unbekannt"}, {"Version"}, {"update"}, {"update", "a.zip", "b.zip"}, {"inspect"}, {"admin"},
           {"admin", "passwd"}, {"admin", "reset", "x"}}) {
    auto r = RunKovra(args);
    EXPECT_EQ(r.exitCode, 2) << base::Join(args, " ");
    EXPECT_EQ(r.output.substr(0, usage.size()), usage) << base::Join(args, " ");
  }
}

TEST(CLI, AdminPasswdRefusesBadInputBeforeTouchingTheStore) {
  TempDir dir;
  const std::vector<std::string> env = {"PANEL_DATA=" + dir.sub("data"), "PANEL_ETC=" + dir.sub("etc")};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"admin", "passwd", "a:b", "langes-passwort"}, "Fehler: ungültiger Benutzername\n"},
      {{"admin", "passwd", std::string(33, 'x'), "langes-passwort"}, "Fehler: ungültiger Benutzername\n"},
      {{"admin", "passwd", "mit blank", "langes-passwort"}, "Fehler: ungültiger Benutzername\n"},
      {{"admin", "passwd", "a/b", "langes-passwort"}, "Fehler: ungültiger Benutzername\n"},
      {{"admin", "passwd", "chef", "kurz"}, "Fehler: Passwort muss mindestens 10 Zeichen haben\n"},
  };
  for (const auto& c : cases) {
    auto r = RunKovra(c.args, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, c.error);
    // Not even the folder may exist, so the arguments have to be checked before anything opens or
    // creates the store.
    EXPECT_FALSE(base::FileExists(dir.sub("data")));
  }
}

TEST(CLI, AdminPasswdCreatesTheStoreAndAnIndependentlyCheckableHash) {
  TempDir dir;
  const std::vector<std::string> env = {"PANEL_DATA=" + dir.sub("data"), "PANEL_ETC=" + dir.sub("etc"), fakesPath()};
  auto r = RunKovra({"admin", "passwd", "admin", "geheim-passwort"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, "Benutzer: admin\n");  // a given password is never printed
  const std::string file = dir.sub("data/store.json");
  struct stat sb;
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  // The mask drops the file type bits from st_mode. The file holds password hashes and salts, so
  // group and others get no access.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  store::Data d;
  ASSERT_FALSE(base::json::Unmarshal(testenv::ReadText(file), d));
  EXPECT_EQ(d.Schema, 5);
  EXPECT_TRUE(d.Sessions.empty());
  EXPECT_TRUE(d.Settings.empty());
  ASSERT_EQ(d.Users.size(), 1u);
  EXPECT_EQ(d.Users[0].Role, "admin");
  ASSERT_FALSE(d.Activity.empty());
  EXPECT_EQ(d.Activity[0].User, "system");
  EXPECT_EQ(d.Activity[0].Text, "Passwort für admin über die Kommandozeile gesetzt");

  // The openssl command line derives the key on its own.
  std::string salt;
  ASSERT_TRUE(base::Base64Decode(d.Users[0].Salt, salt));
  // The stored salt is Base64 while openssl takes it as hex, hence the conversion. Digest, key
  // length and the 210000 rounds are written out here on purpose: a program that derives keys with
  // other values fails this test, and hashes already stored with the old values would no longer
  // match either.
  auto kdf = base::RunProcess("openssl", {"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                          "pass:geheim-passwort", "-kdfopt", "hexsalt:" + base::HexEncode(salt),
                                          "-kdfopt", "iter:210000", "PBKDF2"});
  ASSERT_TRUE(kdf.failure.empty()) << kdf.output;
  std::string expected;
  ASSERT_TRUE(base::Base64Decode(d.Users[0].Hash, expected));
  // openssl prints the key as hex pairs joined by colons, so "AB:01" has to become "ab01" before
  // it can equal HexEncode's output.
  std::string hex = base::ReplaceAll(base::TrimSpace(kdf.output), ":", "");
  EXPECT_EQ(base::ToLower(hex), base::HexEncode(expected));

  // Without a password argument the command makes one up and prints it, since nobody could know it
  // otherwise. This call also adds a second user to the store the first call created.
  auto gen = RunKovra({"admin", "passwd", "zweiter"}, env);
  ASSERT_EQ(gen.exitCode, 0) << gen.errors;
  auto lines = base::Split(gen.output, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Benutzer: zweiter");
  ASSERT_EQ(lines[1].rfind("Passwort: ", 0), 0u);
  // "Passwort: " is 10 characters long, so the password starts at index 10; it must be 16 letters
  // and digits.
  std::string pw = lines[1].substr(10);
  EXPECT_EQ(pw.size(), 16u);
  EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

TEST(CLI, AdminPasswdRefusesWhileTheWebServiceHoldsTheStore) {
  TempDir dir;
  // The lock stays with this process until the test ends, so the child meets a store held by
  // another process, as it would with a running web service.
  auto lock = store::LockStore(dir.sub("data"), false);
  ASSERT_FALSE(lock.err);
  // As root the command asks systemctl first; the stand-in reports the unit
  // as stopped, so only the lock can tell that a web process is running.
  auto r = RunKovra({"admin", "passwd", "admin", "geheim-passwort"}, {"PANEL_DATA=" + dir.sub("data"), fakesPath()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errors, std::string("Fehler: ") + store::kWebRunning + "\n");
  // The refusal has to come before the first write: the folder exists because of the lock, but no
  // store file may appear in it.
  EXPECT_FALSE(base::FileExists(dir.sub("data/store.json")));
}

TEST(CLI, AdminPasswdReportsACorruptStore) {
  TempDir dir;
  ::mkdir(dir.sub("data").c_str(), 0750);
  testenv::WriteText(dir.sub("data/store.json"), "{kaputt", 0600);
  auto r = RunKovra({"admin", "passwd", "admin"}, {"PANEL_DATA=" + dir.sub("data"), fakesPath()});
  EXPECT_EQ(r.exitCode, 1);
  // Only the start is compared because the detail after the colon comes from reading the broken
  // content. The output must stay empty, so no generated password is shown for a login that was
  // not saved.
  EXPECT_EQ(r.errors.rfind("Fehler: store.json ist beschädigt: ", 0), 0u) << r.errors;
  EXPECT_EQ(r.output, "");
}

// Both commands that open the store end with the damage named, and leave
// the file for the administrator: a schema of -2^63 once kept them counting
// up at full load, -1 was rewritten as 5, and null started an empty store.
TEST(CLI, ADamagedStoreEndsServeAndAdminPasswdAndStaysAsItWas) {
  const std::vector<std::string> damaged = {R"({"schema": -9223372036854775808})", R"({"schema": -1, "users": []})",
                                            "null"};
  // Three contents times two commands give six runs, each in a fresh folder so that one run cannot
  // repair or change the file for the next.
  for (const std::string& content : damaged) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serve"}, std::vector<std::string>{"admin", "passwd", "admin", "geheim-passwort"}}) {
      SCOPED_TRACE(content + " / " + args[0]);
      TempDir dir;
      ::mkdir(dir.sub("data").c_str(), 0750);
      testenv::WriteText(dir.sub("data/store.json"), content, 0600);
      base::ProcessOptions opts;
      // Every folder the program uses is moved below the temporary one. Port 0 lets the system
      // pick a free port, so a serve that wrongly gets as far as listening does not collide with
      // another process.
      opts.extraEnv = {"PANEL_DATA=" + dir.sub("data"), "PANEL_ETC=" + dir.sub("etc"), "PANEL_RUN=" + dir.sub("run"),
                       "PANEL_LOG=" + dir.sub("log"), "PANEL_DRYRUN=1", "PANEL_LISTEN=127.0.0.1:0", fakesPath()};
      opts.mergeStderr = false;
      opts.timeout = std::chrono::seconds(60);  // a start that hangs fails here instead of holding the suite
      auto r = base::RunProcess(testenv::KovraBinary(), args, opts);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.errors.rfind("Fehler: store.json ist beschädigt: ", 0), 0u) << r.errors;
      // The comparison is byte for byte: even a rewrite with the same meaning counts as a change
      // to the administrator's evidence.
      EXPECT_EQ(testenv::ReadText(dir.sub("data/store.json")), content);
    }
  }
}

// The service was running before the command, so it must run again afterwards, whether the
// password was set or the store could not be read. A failure path that returns before the start
// would leave the panel down.
TEST(CLI, AdminPasswdAsRootRestartsTheRunningServiceAfterSuccessAndFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root stops the service";
  struct Case {
    const char* name;
    bool corrupt;
    int exitCode;
  };
  for (const Case& c : {Case{"ok", false, 0}, Case{"corrupt store", true, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::mkdir(dir.sub("data").c_str(), 0750);
    if (c.corrupt) testenv::WriteText(dir.sub("data/store.json"), "{kaputt", 0600);
    const std::string log = dir.sub("systemctl.log");
    auto r = RunKovra({"admin", "passwd", "admin", "geheim-passwort"},
                      {"PANEL_DATA=" + dir.sub("data"), fakesPath(), "FAKE_SYSTEMCTL_ACTIVE=kovra",
                       "FAKE_SYSTEMCTL_LOG=" + log});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.errors;
    // The whole log is compared, so order and number of calls count: ask once, stop once, start
    // once. A restart without the stop before it would let the web process hold the store during
    // the change.
    EXPECT_EQ(testenv::ReadText(log),
              "systemctl is-active --quiet kovra\n"
              "systemctl stop kovra\n"
              "systemctl start kovra\n");
  }
}

// Each line of the file stands for one parsing rule: blanks around the equals sign and a trailing
// carriage return go, double quotes are stripped even when doubled, single quotes stay, and the
// first equals sign splits, so KT_EQUALS becomes "a=b=c". Lines without an equals sign or starting
// with # set nothing.
TEST(CLI, EnvFile) {
  TempDir dir;
  testenv::WriteText(dir.sub("panel.env"),
                     "# Kommentar\n"
                     "KT_LISTEN = \"127.0.0.1:9000\"\r\n"
                     "KT_SINGLE='x'\n"
                     "KT_DOUBLE=\"\"y\"\"\n"
                     "KT_EQUALS=a=b=c\n"
                     "KT_NOEQ\n"
                     "#KT_HASH=1\n"
                     "KT_SET=aus-datei\n"
                     "KT_EMPTY=aus-datei\n"
                     "KT_TWICE=erst\n"
                     "KT_TWICE=zweit\n"
                     "export KT_EXP=1\n");
  ::setenv("PANEL_ETC", dir.path().c_str(), 1);
  ::setenv("KT_SET", "von-aussen", 1);
  ::setenv("KT_EMPTY", "", 1);
  // PANEL_ETC names the folder in which panel.env is looked up, so it and the preset variables
  // must be in place before this call.
  cli::loadEnvFile();
  ::unsetenv("PANEL_ETC");
  // A missing variable gets its own marker, which keeps it apart from an empty one and avoids
  // building a string from a null pointer.
  auto env = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : "<unset>"); };
  EXPECT_EQ(env("KT_LISTEN"), "127.0.0.1:9000");
  EXPECT_EQ(env("KT_SINGLE"), "'x'");
  EXPECT_EQ(env("KT_DOUBLE"), "y");
  EXPECT_EQ(env("KT_EQUALS"), "a=b=c");
  EXPECT_EQ(env("KT_NOEQ"), "<unset>");
  EXPECT_EQ(env("KT_HASH"), "<unset>");
  EXPECT_EQ(env("KT_SET"), "von-aussen");
  // An empty variable counts as not set and takes the file's value, while KT_SET, which has
  // content, keeps its own. The same rule explains KT_TWICE: its first line fills the variable, so
  // the second finds it taken.
  EXPECT_EQ(env("KT_EMPTY"), "aus-datei");
  EXPECT_EQ(env("KT_TWICE"), "erst");
  // "export" gets no special treatment and becomes part of the variable's name.
  EXPECT_EQ(env("export KT_EXP"), "1");
}

}  // namespace
