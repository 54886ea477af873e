/*
 * Checks two small sets of rules with tables of input and wanted output: how a package's file name
 * is cleaned for storing and for offering as a download, and which update addresses count as
 * configured.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "web/update/spool.h"
#include "web/update_info.h"

namespace {

// Both keep the part after the last slash. The upload name replaces a character outside its narrow
// set by one underscore, even the two bytes of ß; the download name keeps ß but turns ".." into
// "_".
TEST(UpdateNames, UploadAndDownloadNames) {
  struct Case {
    std::string in, upload, download;
  } cases[] = {
      {"Mein Update (1).zip", "Mein_Update__1_.zip", "Mein Update (1).zip"},
      {"../../x.zip", "x.zip", "x.zip"},
      {"C:\\Users\\a\\update-33.zip", "C__Users_a_update-33.zip", "C:_Users_a_update-33.zip"},
      {"a..b.zip", "a..b.zip", "a_b.zip"},
      {"straße.zip", "stra_e.zip", "straße.zip"},
      {"a\xff.zip", "a_.zip", "a\xff.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::cleanUploadName(c.in), c.upload) << c.in;
    EXPECT_EQ(web::cleanDownloadName(c.in), c.download) << c.in;
  }
}

TEST(VendorAddress, TrailingSlashesGoAndPlaceholdersCountAsNotConfigured) {
  ::setenv("PANEL_VENDOR_URL", "https://updates.tarvolo.de///", 1);
  EXPECT_EQ(web::vendorURL(), "https://updates.tarvolo.de");
  ::unsetenv("PANEL_VENDOR_URL");
  EXPECT_FALSE(web::vendorConfigured(web::vendorURL())) << "the built-in address never calls out";
  for (const char* placeholder : {"", "https://example.com", "https://vendor.example.com", "http://EXAMPLE.org:8080/x",
                                  "https://a.example.net", "https://tarvolo.example", "https://u@vendor.example.com."}) {
    EXPECT_FALSE(web::vendorConfigured(placeholder)) << placeholder;
  }
  // Near misses: example counts as a whole label, so example.community and myexample.com are real.
  for (const char* real : {"https://updates.tarvolo.de", "http://127.0.0.1:9000", "https://example.community",
                           "https://myexample.com", "https://[::1]:8080"}) {
    EXPECT_TRUE(web::vendorConfigured(real)) << real;
  }
}

}  // namespace
