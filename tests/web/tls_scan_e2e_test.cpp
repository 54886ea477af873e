// The panel's TLS as an outside scanner sees it: testssl.sh (Debian's
// package) against a real `kovra serve` on loopback. It once found the CBC
// suites of TLS 1.2 offered in the client's order (Lucky13 "potentially").
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "base/process.h"
#include "support/panel_process.h"

namespace {

struct Finding {
  std::string ID, Severity, Text;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("id", &Finding::ID), base::json::field("severity", &Finding::Severity),
                      base::json::field("finding", &Finding::Text)};
  }
};

TEST(TLSScan, TLS12OffersOnlyAEADSuitesWithForwardSecrecyInTheServersOrder) {
  testenv::PanelProcess panel;
  testenv::TempDir out;
  const std::string report = out.sub("testssl.json");
  base::ProcessOptions opts;
  opts.timeout = std::chrono::minutes(10);
  // Cipher categories, the server's order with every suite it offers per
  // protocol, and the Lucky13 check; no name lookups, no questions.
  base::ProcessResult r = base::RunProcess(
      "testssl", {"--quiet", "--color", "0", "--warnings", "off", "--nodns", "none", "--jsonfile", report, "-s", "-P",
                  "-L", "127.0.0.1:" + std::to_string(panel.port())},
      opts);
  ASSERT_TRUE(r.started) << r.failure << " (scripts/setup installs testssl.sh)";
  ASSERT_EQ(r.failure, "") << r.output;
  std::vector<Finding> findings;
  ASSERT_FALSE(base::json::Unmarshal(testenv::ReadText(report), findings)) << testenv::ReadText(report);
  std::map<std::string, Finding> byID;
  for (const Finding& f : findings) byID[f.ID] = f;
  auto finding = [&](const std::string& id) { return byID.count(id) ? byID[id].Text : "<" + id + " fehlt>"; };

  EXPECT_EQ(finding("cipherlist_AVERAGE"), "not offered") << "the CBC suites";
  EXPECT_EQ(finding("cipherlist_3DES_IDEA"), "not offered");
  EXPECT_EQ(finding("cipherlist_LOW"), "not offered");
  EXPECT_EQ(finding("cipherlist_STRONG"), "offered");
  EXPECT_EQ(finding("cipher_order"), "server");
  EXPECT_EQ(finding("cipherorder_TLSv1_2"),
            "ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_EQ(finding("cipherorder_TLSv1_3"), "TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 TLS_AES_128_GCM_SHA256")
      << "TLS 1.3 keeps the library's suites";
  EXPECT_EQ(finding("LUCKY13"), "not vulnerable");
  for (const Finding& f : findings) {
    EXPECT_TRUE(f.Severity == "OK" || f.Severity == "INFO" || f.ID == "engine_problem")
        << f.ID << " " << f.Severity << ": " << f.Text;
  }
}

}  // namespace
