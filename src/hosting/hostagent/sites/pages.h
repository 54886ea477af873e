// The two pages of a hosting server's web server: the welcome page that
// every new site starts with, and the default page with nginx's catch-all
// site for host names that have no site in the panel; plus the set-up step
// that installs the default site and the log-rotation files.
#pragma once

#include <string>
#include <string_view>

#include "agent/runner.h"
#include "base/error.h"

namespace hostagent {

// What both page templates are filled with. Style is trusted style sheet
// text and goes into the style element as it is; everything else is escaped.
struct pageData {
  std::string Domain;  // empty for the default page
  std::string Brand;
  std::string Style;
};

// An HTML page template ("d" default page, "w" welcome page).
struct PageTemplate {
  const char* name;
  void (*execute)(std::string& out, const pageData& p);
};
extern const PageTemplate defaultPage;
extern const PageTemplate welcomePage;

// The shared style sheet of both pages.
const std::string& pageStyle();

// Text escaped for HTML text and attribute values.
std::string htmlEscape(std::string_view text);

std::string renderPage(const PageTemplate& tpl, const pageData& p);

// The welcome page of a site.
std::string welcomeHTML(std::string_view domain);

// <PANEL_WWW or /var/www>/.kovra-default
std::string defaultRoot();

// The default site, its page and the log-rotation files; progress and the
// output of the commands go to out. nginx is reloaded through systemd where
// it runs, else with `nginx -s reload`; an nginx that does not run (and
// no systemd) takes the site at its next start, which is no failure.
base::Error SetupWeb(agent::Writer& out);

// The contents of /etc/logrotate.d/kovra-cron and kovra-web.
std::string logrotateCron();
std::string logrotateWeb();
// The content of /etc/nginx/sites-available/kovra-default.conf.
std::string defaultSiteConf();

// Progress straight to standard output (the setup-web command).
class StdoutWriter : public agent::Writer {
 public:
  void write(std::string_view data) override;
};

// Registers web.default.
void registerPageActions();

}  // namespace hostagent
