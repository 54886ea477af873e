/*
 * Checks what the web server shows for new and unknown domains, and the files that set this up.
 * The page and style tests search the generated HTML and CSS for the parts that matter, while the
 * nginx and logrotate files are compared whole. SetupWeb is then run twice: in test mode, where it
 * writes the commands to the given writer without running them and the web.default action returns
 * the same text as its log, and outside it with temporary folders, where the missing panel
 * certificate stops it after the default page.
 */
#include "hosting/hostagent/sites/pages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/registry.h"
#include "base/files.h"
#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/hostagent_env.h"
#include "hosting/hostagent/init.h"
#include "support/testenv.h"
#include "support/text_writer.h"

namespace {

using StringWriter = testenv::TextWriter;

TEST(Pages, WelcomePageEscapesTheDomain) {
  // Not a valid domain name: the page has to escape by itself and not rely on an earlier check of
  // the name.
  const std::string page = hostagent::welcomeHTML("a<b>&\"'+.test");
  const std::string esc = "a&lt;b&gt;&amp;&#34;&#39;&#43;.test";
  EXPECT_NE(page.find("<title>" + esc + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + esc + "</h1>"), std::string::npos);
  // One unescaped occurrence anywhere in the page would be enough to fail this.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"robots\" content=\"noindex\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(page.find("Website eingerichtet"), std::string::npos);
  EXPECT_NE(page.find("<footer>Bereitgestellt mit Tarvolo</footer>"), std::string::npos);
  EXPECT_NE(page.find("<style>" + hostagent::pageStyle() + "</style>"), std::string::npos);
}

TEST(Pages, DefaultPageIsOneStaticFileForEveryHost) {
  const std::string page = hostagent::renderPage(hostagent::defaultPage, {"", "Tarvolo", hostagent::pageStyle()});
  EXPECT_NE(page.find("<title>Domain nicht eingerichtet</title>"), std::string::npos);
  EXPECT_NE(page.find("Noch nicht eingerichtet"), std::string::npos);
  EXPECT_NE(page.find("<h1>Diese Domain ist hier noch nicht eingerichtet</h1>"), std::string::npos);
  // The text that stands in the chip until the script puts the visited host name there.
  EXPECT_NE(page.find("id=\"host\">diese Domain</span>"), std::string::npos);
  // The host name replaces the chip's text, never its markup.
  EXPECT_NE(page.find(".textContent=h"), std::string::npos);
  // Setting textContent keeps a host name plain text; through innerHTML it could bring in markup
  // of its own.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_NE(page.find("„Domains &amp; Websites“"), std::string::npos);
  EXPECT_NE(page.find("Bereitgestellt mit Tarvolo"), std::string::npos);
}

TEST(Pages, StyleSheetIsSmallAndHasTheTagColoursAndADarkVariant) {
  const std::string& css = hostagent::pageStyle();
  // The style sheet is embedded in the pages themselves, so its size is added to each page sent.
  EXPECT_LT(css.size(), 1024u);
  for (const char* part : {"#f4f5f7", "620px", "14px", "40px", "30px", "#e3f4e8", "#1a6b32", "#fff4d6", "#8a5300",
                           "prefers-color-scheme:dark", "#0f1115", "#171a21", "#262b35", "monospace"}) {
    EXPECT_NE(css.find(part), std::string::npos) << part;
  }
}

class SetupWebTest : public hostagent_test::TestMode {};

TEST_F(SetupWebTest, DefaultSiteFileAndRotationFiles) {
  ::setenv("PANEL_ETC", "/etc/kovra-test", 1);
  EXPECT_EQ(hostagent::defaultRoot(), "/srv/www/.kovra-default");
  EXPECT_EQ(hostagent::acmeRoot(), "/srv/www/.kovra-acme");
  // The ^~ location takes ACME challenges out of the catch-all, so a certificate can be requested
  // for a domain that has no site yet. Other paths get the one index.html. The HTTPS server needs
  // a certificate for names it does not know and uses the panel's, found below PANEL_ETC.
  EXPECT_EQ(hostagent::defaultSiteConf(), R"X(# verwaltet von kovra – Standardseite für nicht eingerichtete Domains
server {
    listen 80 default_server;
    listen [::]:80 default_server;
    server_name _;
    root /srv/www/.kovra-default;
    location ^~ /.well-known/acme-challenge/ { root /srv/www/.kovra-acme; default_type "text/plain"; }
    location / { try_files /index.html =404; }
    access_log off;
}
server {
    listen 443 ssl default_server;
    listen [::]:443 ssl default_server;
    server_name _;
    ssl_certificate /etc/kovra-test/tls/cert.pem;
    ssl_certificate_key /etc/kovra-test/tls/key.pem;
    root /srv/www/.kovra-default;
    location / { try_files /index.html =404; }
    access_log off;
}
)X");
  ::unsetenv("PANEL_ETC");
  // The patterns name /var/www whatever the www root is.
  EXPECT_EQ(hostagent::logrotateCron(), R"X(# verwaltet von kovra – Ausgaben der Cronjobs
/var/www/*/logs/cron-*.log {
    su root root
    weekly
    rotate 4
    size 1M
    missingok
    notifempty
    compress
    delaycompress
    copytruncate
}
)X");
  // maxsize lets a log over 500M rotate before its day is up, provided logrotate runs more often
  // than daily. copytruncate empties the file in place, so a server that holds it open goes on
  // writing to the same file.
  EXPECT_EQ(hostagent::logrotateWeb(), R"X(# verwaltet von kovra – Website-Logs
/var/www/*/logs/access.log /var/www/*/logs/error.log /var/www/*/logs/php-error.log {
    su root root
    daily
    rotate 30
    maxsize 500M
    missingok
    notifempty
    compress
    delaycompress
    copytruncate
}
)X");
}

TEST_F(SetupWebTest, TestModeRunsThroughWithoutTouchingAnything) {
  StringWriter out;
  ASSERT_FALSE(hostagent::SetupWeb(out));
  EXPECT_EQ(out.text, "$ nginx -t\n$ systemctl reload nginx\nStandardseite für nicht eingerichtete Domains ist aktiv.\n");

  hostagent::Init();
  // The handler is called directly through the looked-up pointer, so Init() has to have registered
  // it first.
  const agent::Handler* h = agent::Lookup("web.default");
  ASSERT_NE(h, nullptr);
  auto r = (*h)(base::json::Raw());
  ASSERT_FALSE(r.err);
  // In this raw string \n stays a backslash and an n, the way JSON writes the line feeds of the
  // log.
  EXPECT_EQ(r.value.text,
            R"({"log":"$ nginx -t\n$ systemctl reload nginx\nStandardseite für nicht eingerichtete Domains ist aktiv.\n"})");
}

// A plain TEST without the test mode fixture: here the default page is really written, below
// temporary folders.
TEST(SetupWebReal, MissingPanelCertificateStopsAfterTheDefaultPage) {
  testenv::TempDir dir;
  ::unsetenv("PANEL_DRYRUN");
  ::setenv("PANEL_WWW", dir.sub("www").c_str(), 1);
  ::setenv("PANEL_ETC", dir.sub("etc").c_str(), 1);
  // The nginx path is a fixed one on the machine running the test and may already exist there, so
  // its state before and after is compared instead of expecting it to be absent.
  const bool siteFileBefore = base::FileExists("/etc/nginx/sites-available/kovra-default.conf");
  StringWriter out;
  base::Error e = hostagent::SetupWeb(out);
  ::unsetenv("PANEL_WWW");
  ::unsetenv("PANEL_ETC");
  // The variables are already unset at this point, because a failing ASSERT leaves the function at
  // once and later tests would inherit the temporary paths.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Panel-Zertifikat fehlt (" + dir.sub("etc") +
                          "/tls/cert.pem) – Panel einmal starten und erneut versuchen");
  struct stat st;
  ASSERT_EQ(::stat(dir.sub("www/.kovra-default/index.html").c_str(), &st), 0);
  // Readable for everyone, as the folder below is open to everyone, so that a web server under
  // another user can deliver the page.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.sub("www/.kovra-default").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(testenv::ReadText(dir.sub("www/.kovra-default/index.html")).find("Domain nicht eingerichtet"),
            std::string::npos);
  EXPECT_EQ(base::FileExists("/etc/nginx/sites-available/kovra-default.conf"), siteFileBefore);
  // No command was announced: the run ended before the nginx check and reload.
  EXPECT_EQ(out.text, "");
}

}  // namespace
