// The server-wide PHP settings and extensions: modules and test complaints
// read from output recorded with PHP 8.2, and phpconf.get, phpconf.set and
// phpext.set in test mode.
#include "hosting/hostagent/php/php_conf.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "hosting/hostagent/dryrun_actions.h"
#include "hosting/hostagent/init.h"
#include "hosting/hostagent/php/php_testdata.h"
#include "support/testenv.h"

namespace {

namespace json = base::json;

using php_test::recorded;

using hostagent_test::callAction;

// Checks the server-wide PHP settings from two sides. The plain tests hand recorded or literal
// text to the parsing functions and compare what comes back; the fixture tests send JSON through
// callAction and judge both the reply and the lines captured from stderr. In those lines "[test]"
// marks a step that would have changed the system, so a refusal is shown by its absence. An
// extension change answers with a job id, so that test polls job.get until the job has left the
// running state before it reads the log.
TEST(PHPConf, ModulesAsPHPListsThem) {
  const auto modules = hostagent::parseModules(recorded("php8.2-m.txt"));
  // The count must hold before front() and back() are used, as both are undefined on an empty
  // vector. It also shows that the parser keeps duplicates.
  ASSERT_EQ(modules.size(), 36u) << "35 PHP modules, OPcache listed as a Zend module too";
  EXPECT_EQ(modules.front(), "calendar");
  EXPECT_EQ(modules.back(), "zlib");
  EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end()));
  EXPECT_EQ(std::count(modules.begin(), modules.end(), "zend_opcache"), 2);
  // PHP prints several of these in capitals (Core, PDO, SPL), so finding them here shows that
  // names are lowered.
  for (const char* m : {"core", "ffi", "pdo", "phar", "reflection", "spl", "sodium"}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), m), modules.end()) << m;
  }
  EXPECT_TRUE(hostagent::parseModules("").empty());
  // Headings in brackets and blank lines give no entry. Outer blanks are trimmed, letters lowered
  // and the inner blank replaced: "  Zend OPcache " becomes "zend_opcache".
  EXPECT_EQ(hostagent::parseModules("[PHP Modules]\n  Zend OPcache \n\n[Zend Modules]\n"),
            (std::vector<std::string>{"zend_opcache"}));
}

TEST(PHPConf, ATestThatPassesStillShowsAnUnreadableSnippet) {
  const std::string out = recorded("php-fpm8.2-t-syntax-error.txt");
  EXPECT_EQ(hostagent::snippetComplaints(out, "/tmp/scanrec/99-kovra.ini"),
            "PHP:  syntax error, unexpected end of file, expecting TC_DOLLAR_CURLY or TC_QUOTED_STRING or '\"' in "
            "/tmp/scanrec/99-kovra.ini on line 3");
  // The path is the filter: the same output gives a complaint for the file PHP names and "" for
  // another path, even one with the same base name.
  EXPECT_EQ(hostagent::snippetComplaints(out, "/etc/php/8.2/fpm/conf.d/99-kovra.ini"), "") << "another file's complaint";
  EXPECT_EQ(hostagent::snippetComplaints(
                "[16-Dec-2026 07:04:13] NOTICE: configuration file /etc/php/8.2/fpm/php-fpm.conf test is successful\n",
                "/tmp/scanrec/99-kovra.ini"),
            "");
}

TEST(PHPConf, CatalogueOfExtensions) {
  const auto& all = hostagent::phpExtensions();
  // Asserted first, since all[9] below is not range-checked. First, tenth and last entry together
  // pin the order.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front().Name, "imagick");
  EXPECT_EQ(all.front().Hint, "Bildbearbeitung (ImageMagick)");
  EXPECT_EQ(all[9].Name, "xdebug");
  EXPECT_EQ(all.back().Name, "sodium");
}

class PHPConfActions : public hostagent_test::DryRunActions {
 protected:
  // The capture has to begin before the call, because the action logs while it runs. GoogleTest
  // allows one stderr capture at a time, so a caller must not have one open.
  std::pair<base::Result<json::Raw>, std::string> logged(const std::string& action, const std::string& params) {
    testing::internal::CaptureStderr();
    auto r = callAction(action, params);
    return {r, testing::internal::GetCapturedStderr()};
  }
};

TEST_F(PHPConfActions, GetShowsTheFormModulesAndExtensions) {
  auto r = callAction("phpconf.get", R"({"version":"8.3"})");
  ASSERT_FALSE(r.err) << r.err.text();
  struct Ext {
    std::string Name;
    bool Installed = false;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("name", &Ext::Name), json::field("installed", &Ext::Installed)};
    }
  };
  // "values" and "extra" have no field here and are looked for in the raw text below, so Unmarshal
  // has to pass over members it does not know.
  struct Reply {
    std::vector<json::Raw> Settings;
    std::vector<std::string> Modules;
    std::vector<Ext> Extensions;
    std::string File;
    bool CLI = true;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("settings", &Reply::Settings), json::field("modules", &Reply::Modules),
                        json::field("extensions", &Reply::Extensions), json::field("file", &Reply::File),
                        json::field("cli", &Reply::CLI)};
    }
  } reply;
  ASSERT_FALSE(json::Unmarshal(r.value.text, reply)) << r.value.text;
  EXPECT_EQ(reply.Settings.size(), 14u);
  EXPECT_EQ(reply.File, "/etc/php/8.3/fpm/conf.d/99-kovra.ini");
  EXPECT_EQ(reply.Modules.size(), 12u);
  ASSERT_EQ(reply.Extensions.size(), 16u);
  // redis is the one extension installed in the sample data, so this demands true for it and false
  // for the other 15.
  for (const auto& x : reply.Extensions) EXPECT_EQ(x.Installed, x.Name == "redis") << x.Name;
  EXPECT_NE(r.value.text.find(R"("values":{)"), std::string::npos);
  EXPECT_NE(r.value.text.find(R"("extra":")"), std::string::npos);

  // A version that is not installed, a path in place of a version and a missing version all get
  // the same refusal.
  for (const char* bad : {R"({"version":"7.4"})", R"({"version":"../8.2"})", "{}"}) {
    EXPECT_EQ(callAction("phpconf.get", bad).err.text(), "PHP-Version ist nicht installiert") << bad;
  }
}

TEST_F(PHPConfActions, SetWritesTheSnippetsAndReloads) {
  const std::string fpm = "/etc/php/8.3/fpm/conf.d/99-kovra.ini";
  const std::string cli = "/etc/php/8.3/cli/conf.d/99-kovra.ini";
  // Built with the same values as the request, so the byte count in the log can be compared
  // without a fixed number that changes with the header text.
  const std::string text = hostagent::phpBuild({{"memory_limit", "256M"}}, "").value;
  const std::string bytes = " (" + std::to_string(text.size()) + " Bytes)";

  auto [both, bothLog] = logged("phpconf.set", R"({"version":"8.3","values":{"memory_limit":"256M"},"cli":true})");
  ASSERT_FALSE(both.err) << both.err.text();
  EXPECT_EQ(both.value.text, R"({"ok":true})");
  EXPECT_NE(bothLog.find("[test] schreibe " + fpm + bytes), std::string::npos) << bothLog;
  EXPECT_NE(bothLog.find("[test] schreibe " + cli + bytes), std::string::npos) << bothLog;
  EXPECT_NE(bothLog.find("[test] systemctl reload php8.3-fpm"), std::string::npos) << bothLog;

  // The same request with cli off: the FPM file is still written, and no write to the CLI file may
  // appear.
  auto [fpmOnly, fpmLog] = logged("phpconf.set", R"({"version":"8.3","values":{"memory_limit":"256M"},"cli":false})");
  ASSERT_FALSE(fpmOnly.err) << fpmOnly.err.text();
  EXPECT_NE(fpmLog.find("[test] schreibe " + fpm), std::string::npos);
  EXPECT_EQ(fpmLog.find("schreibe " + cli), std::string::npos) << fpmLog;

  // The rows cover denied keys among the own lines, a value of the wrong form, a name the form
  // does not have and a version that is not installed.
  struct Case {
    const char* params;
    const char* error;
  } refused[] = {
      {R"({"version":"8.3","extra":"extension = /tmp/evil.so"})", "extension ist aus Sicherheitsgründen nicht erlaubt"},
      {R"({"version":"8.3","extra":"open_basedir = /"})", "open_basedir ist aus Sicherheitsgründen nicht erlaubt"},
      {R"({"version":"8.3","values":{"memory_limit":"viel"}})", "memory_limit: Größe wie 256M oder 2G"},
      {R"({"version":"8.3","values":{"allow_url_include":"On"}})", "unbekannte Einstellung allow_url_include"},
      {R"({"version":"7.4","values":{}})", "PHP-Version ist nicht installiert"},
  };
  for (const auto& c : refused) {
    auto [r, log] = logged("phpconf.set", c.params);
    EXPECT_EQ(r.err.text(), c.error) << c.params;
    EXPECT_EQ(log.find("[test]"), std::string::npos) << "nothing written: " << log;
  }
}

TEST_F(PHPConfActions, ExtensionsAreCataloguePackages) {
  // Each row spoils one part: a name outside the catalogue, a catalogue name with more text behind
  // it, and a version that is not installed.
  for (const char* bad : {R"({"version":"8.3","name":"evil","install":true})",
                          R"({"version":"8.3","name":"redis; rm -rf /","install":true})",
                          R"({"version":"7.4","name":"redis","install":true})"}) {
    auto [r, log] = logged("phpext.set", bad);
    EXPECT_EQ(r.err.text(), "ungültige Erweiterung oder Version") << bad;
    EXPECT_EQ(log.find("[test]"), std::string::npos);
  }
  for (const bool install : {true, false}) {
    // The capture spans the whole job and not just the call, because the job may still be running
    // when the call returns.
    testing::internal::CaptureStderr();
    auto r = callAction("phpext.set", std::string(R"({"version":"8.3","name":"xdebug","install":)") + (install ? "true" : "false") + "}");
    ASSERT_FALSE(r.err) << r.err.text();
    json::Object o;
    std::string id;
    // An error converts to true, so the second Unmarshal runs only if the reply parsed. It decodes
    // the raw "job" member into a plain string without its JSON quotes.
    ASSERT_FALSE(json::Unmarshal(r.value.text, o) || json::Unmarshal(o.members()["job"].text, id));
    agent::Job job;
    // 500 rounds with pauses of 10 ms bound the wait at roughly five seconds plus the calls. A job
    // still running then falls through to the status check, which fails.
    for (int i = 0; i < 500; ++i) {
      auto got = callAction("job.get", R"({"id":")" + id + R"("})");
      if (!got.err && !json::Unmarshal(got.value.text, job) && job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(job.Status, "done") << job.Error;
    EXPECT_EQ(job.Type, "phpext.set");
    EXPECT_EQ(job.Title, install ? "php8.3-xdebug installieren" : "php8.3-xdebug entfernen");
    // The package name joins version and extension: 8.3 and xdebug give php8.3-xdebug. The newline
    // in the expected text makes sure that no further package follows.
    EXPECT_NE(log.find(std::string("[test] apt-get -o DPkg::Lock::Timeout=300 ") + (install ? "install" : "remove") +
                       " -y -q php8.3-xdebug\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[test] systemctl reload php8.3-fpm\n"), std::string::npos) << log;
  }
}

}  // namespace
