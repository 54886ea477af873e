// The agent's small state files cut short by hand: the change that would
// rewrite one (and the read that would show it as empty) is refused with
// the file's name, and the file keeps its bytes. A missing file is empty.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/identity.h"
#include "hosting/hostagent/init.h"
#include "support/agent_call.h"
#include "support/testenv.h"

namespace {

class DamagedStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetEdition("hosting", "8443");
    ::setenv("PANEL_DATA", dir.sub("data").c_str(), 1);
    ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
    ::setenv("PANEL_LOG", dir.sub("log").c_str(), 1);
    ::setenv("PANEL_DRYRUN", "1", 1);
    for (const char* d : {"data", "etc", "log"}) ::mkdir(dir.sub(d).c_str(), 0755);
    agent::Init();
    hostagent::Init();
  }
  void TearDown() override {
    for (const char* v : {"PANEL_DATA", "PANEL_ETC", "PANEL_LOG", "PANEL_DRYRUN"}) ::unsetenv(v);
  }
  testenv::TempDir dir;
};

TEST_F(DamagedStateFiles, AreRefusedAndKept) {
  struct Case {
    std::string file, damaged;
    std::string read, change, params;
  } cases[] = {
      {"etc/extra-ips.json", "{\n \"eth0\": [\n  \"192.0.2.10/32\",\n  \"192.0", "net.list", "net.extra",
       R"({"iface":"eth0","addrs":["192.0.2.20"]})"},
      {"etc/dns-api.json", "{\n \"domains\": {},\n \"providers\": {\n  \"ionos\": {\n   \"key\": \"abc", "dnsapi.get",
       "dnsapi.set", R"({"provider":"cloudflare","key":"cf-token-0123456789abcdef"})"},
      {"data/firewall-test.json", R"({"active":true,"rules":["22/tcp|ALLOW|Anywhere|SSH","9000/u)", "fw.status",
       "fw.add", R"({"action":"allow","port":"9100","comment":"neu"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.sub(c.file);
    testenv::WriteText(path, c.damaged, 0600);
    for (const auto& [action, params] : {std::pair{c.read, std::string()}, std::pair{c.change, c.params}}) {
      auto r = testenv::callAction(action, params);
      EXPECT_NE(r.err.text().find(path + " ist beschädigt"), std::string::npos)
          << action << ": " << (r.err ? r.err.text() : r.value.text);
    }
    EXPECT_EQ(testenv::ReadText(path), c.damaged) << "the file keeps its bytes";

    // Without the file there is nothing stored yet, and the change writes it.
    ::unlink(path.c_str());
    auto made = testenv::callAction(c.change, c.params);
    EXPECT_FALSE(made.err) << made.err.text();
    EXPECT_FALSE(testenv::callAction(c.read, "").err);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_NE(::stat((path + ".tmp-kovra").c_str(), &st), 0) << "written under a temporary name and renamed";
  }
}

}  // namespace
