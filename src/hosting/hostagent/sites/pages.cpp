/*
 * Builds the placeholder pages and sets up the nginx site that answers for names no other site
 * claims. renderPage() lets a template's function append to one string; the welcome page of a new
 * site and the default page share head, foot and style this way. SetupWeb() writes the default
 * page and its site file, clears sites-enabled/default out of the way, links the new site and has
 * nginx test the result. A failed test takes the new link away and puts the former default back; a
 * passed one leads to log rotation and a reload. The steps on the nginx configuration run under
 * webConfigLock(), shared with the code that applies and deletes sites.
 */
#include "hosting/hostagent/sites/pages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "agent/registry.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/json.h"
#include "base/log.h"
#include "hosting/hostagent/certs/acme_root.h"
#include "hosting/hostagent/sites/domains.h"
#include "hosting/hostagent/sites/nginx_state.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

const char* const kSitesAvailable = "/etc/nginx/sites-available/";
const char* const kSitesEnabled = "/etc/nginx/sites-enabled/";

// Title and style go in as they are, so a title made from outside text must be escaped by the
// caller, as executeWelcome() does. The body and main elements stay open: pageFoot() closes main,
// and the page's own function closes the body, which leaves room for a script between the two.
void pageHead(std::string& out, const std::string& title, const pageData& p) {
  out += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"robots\" content=\"noindex\">\n";
  out += "<title>" + title + "</title>\n";
  out += "<style>" + p.Style + "</style>\n</head>\n<body>\n<main class=\"card\">\n";
}

void pageFoot(std::string& out, const pageData& p) {
  out += "<footer>Bereitgestellt mit " + htmlEscape(p.Brand) + "</footer>\n</main>\n";
}

// One stored file answers for every domain that is not set up, so the name cannot be written in
// here; the script fills it in from the browser's address. Without scripts the words "diese
// Domain" stay and the sentence still reads well. The script comes after the element it looks up,
// which therefore exists when it runs.
void executeDefault(std::string& out, const pageData& p) {
  pageHead(out, "Domain nicht eingerichtet", p);
  out += "<span class=\"tag wait\">Noch nicht eingerichtet</span>\n";
  out += "<h1>Diese Domain ist hier noch nicht eingerichtet</h1>\n";
  out += "<p>Die Adresse <span class=\"chip\" id=\"host\">diese Domain</span> zeigt bereits auf diesen Server, "
         "ist im Panel aber noch nicht angelegt.</p>\n";
  out += "<p class=\"hint\">Für den Inhaber: Legen Sie die Domain im Panel unter „Domains &amp; Websites“ an – "
         "danach wird die neue Website hier sofort angezeigt.</p>\n";
  pageFoot(out, p);
  // The host name goes in as text, never as markup.
  out += "<script>var h=location.hostname;if(h)document.getElementById(\"host\").textContent=h;</script>\n";
  out += "</body>\n</html>\n";
}

void executeWelcome(std::string& out, const pageData& p) {
  const std::string domain = htmlEscape(p.Domain);
  pageHead(out, domain, p);
  out += "<span class=\"tag ok\">Website eingerichtet</span>\n";
  out += "<h1>" + domain + "</h1>\n";
  out += "<p>Diese Website ist eingerichtet und bereit. Ihre Inhalte erscheinen hier in Kürze.</p>\n";
  out += "<p class=\"hint\">Für den Inhaber: Laden Sie Ihre Dateien in den Ordner <span class=\"chip\">public</span> "
         "der Domain hoch. Diese Seite (<span class=\"chip\">index.html</span>) darf ersetzt werden.</p>\n";
  pageFoot(out, p);
  out += "</body>\n</html>\n";
}

void writeLine(agent::Writer& out, const std::string& text) { out.write(text + "\n"); }

// What stood at sites-enabled/default before the panel's default site took
// its place, so that a failed test can put it back.
struct EnabledDefault {
  // With distribution, target is the link's own text; with moved, it is the path the entry was
  // renamed to. none means there is nothing to put back, also after a rename that failed.
  enum Kind { none, distribution, moved } kind = none;
  std::string target;  // the link's target, or where the entry went
};

// A name beside the distribution's sites that nginx does not load (it
// includes sites-enabled/* only); an earlier one is never overwritten.
std::string asideName() {
  const std::string first = std::string(kSitesAvailable) + "default." + base::ProgramName + "-disabled";
  std::string name = first;
  // Counts from 2: when the plain name is taken the next tries end in .2, then .3, until one is
  // free.
  for (int n = 2; base::EntryExists(name); ++n) name = first + "." + std::to_string(n);
  return name;
}

// The distribution's link simply goes. Anything else of that name, a file
// an administrator wrote or a link to a site of theirs, would be lost that
// way; it is moved out of nginx's reach instead.
EnabledDefault disableDefault(agent::Writer& out, const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone is still found and handled.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the length comes from its result. A failed call gives
    // an empty target, which matches neither spelling below, and the link is moved aside instead
    // of removed.
    const std::string target(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // The same link may be written with an absolute or a relative target; the text is compared,
    // not the file it leads to.
    if (target == std::string(kSitesAvailable) + "default" || target == "../sites-available/default") {
      agent::RemoveFile(path);
      return {EnabledDefault::distribution, target};
    }
  } else if (!S_ISREG(st.st_mode)) {
    return {};  // not ours to judge: nginx -t will
  }
  const std::string aside = asideName();
  if (paths::DryRun()) {
    base::Logf("[test] verschiebe {} nach {}", path, aside);
    return {};
  }
  // A failed rename is reported but does not end the setup. The entry then stays enabled, and if
  // it claims default_server on the same address too, the nginx test in SetupWeb() fails.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const base::Error e = base::ErrnoError("rename", path, errno);
    base::Logf("{}", e.text());
    writeLine(out, e.text());
    return {};
  }
  const std::string moved = "Eigene Standardseite " + path + " nach " + aside + " verschoben.";
  base::Logf("{}", moved);
  writeLine(out, moved);
  return {EnabledDefault::moved, aside};
}

// Reverses disableDefault(). The link is made again from its recorded text, so a relative target
// stays relative. Results are ignored because the caller is already returning the error of the
// failed test.
void enableDefault(const EnabledDefault& was, const std::string& path) {
  if (was.kind == EnabledDefault::distribution) {
    (void)::symlink(was.target.c_str(), path.c_str());
  } else if (was.kind == EnabledDefault::moved) {
    (void)::rename(was.target.c_str(), path.c_str());
  }
}

}  // namespace

const PageTemplate defaultPage{"d", executeDefault};
const PageTemplate welcomePage{"w", executeWelcome};

const std::string& pageStyle() {
  // Built on first use and never freed, so the reference handed out stays valid until the process
  // ends.
  static const std::string* css = new std::string(
      "*{box-sizing:border-box}"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:20px;"
      "font:16px/1.6 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;background:#f4f5f7;color:#1f2430}"
      ".card{max-width:620px;width:100%;background:#fff;border:1px solid #e2e5ea;border-radius:14px;padding:40px}"
      ".tag{display:inline-block;padding:2px 12px;border-radius:999px;font-size:13px;font-weight:600}"
      ".ok{background:#e3f4e8;color:#1a6b32}.wait{background:#fff4d6;color:#8a5300}"
      "h1{font-size:30px;line-height:1.25;margin:14px 0 10px;overflow-wrap:anywhere}"
      ".chip{font-family:ui-monospace,Menlo,Consolas,monospace;background:#eef0f3;padding:1px 6px;border-radius:6px}"
      ".hint{color:#5b6472}"
      "footer{margin-top:28px;padding-top:12px;border-top:1px solid #e2e5ea;font-size:13px;color:#7b8390}"
      "@media(prefers-color-scheme:dark){body{background:#0f1115;color:#e3e6eb}"
      ".card{background:#171a21;border-color:#262b35}.chip{background:#262b35}.hint{color:#a8b0bc}"
      "footer{border-color:#262b35;color:#8c94a1}}");
  return *css;
}

// Works in one pass over the input, so the "&" of a replacement is not escaped again: a<b&c
// becomes a&lt;b&amp;c. With both kinds of quotes replaced, the result also fits inside a quoted
// attribute. A zero byte becomes U+FFFD, and the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string renderPage(const PageTemplate& tpl, const pageData& p) {
  std::string out;
  // Only saves reallocations; a longer page simply grows the string.
  out.reserve(3072);
  tpl.execute(out, p);
  return out;
}

// Takes the plain domain: executeWelcome() escapes it, and escaping here as well would show
// entities to the visitor.
std::string welcomeHTML(std::string_view domain) {
  return renderPage(welcomePage, pageData{std::string(domain), base::ProductName, pageStyle()});
}

std::string defaultRoot() { return paths::Join(paths::WWW(), std::string(".") + base::ProgramName + "-default"); }

std::string defaultSiteConf() {
  const std::string root = defaultRoot();
  const std::string etc = paths::Etc();
  std::string c;
  c += std::string("# verwaltet von ") + base::ProgramName + " – Standardseite für nicht eingerichtete Domains\n";
  c += "server {\n";
  // nginx sends a request here when its host name matches no server_name of another site on this
  // address and port.
  c += "    listen 80 default_server;\n";
  c += "    listen [::]:80 default_server;\n";
  c += "    server_name _;\n";
  c += "    root " + root + ";\n";
  // The ^~ prefix keeps challenge files apart from the catch-all below, which would answer a
  // missing one with the page instead of a 404.
  c += "    location ^~ /.well-known/acme-challenge/ { root " + acmeRoot() + "; default_type \"text/plain\"; }\n";
  // Whatever path is asked for, the answer is index.html; 404 comes only when that file itself is
  // missing.
  c += "    location / { try_files /index.html =404; }\n";
  c += "    access_log off;\n";
  c += "}\n";
  c += "server {\n";
  c += "    listen 443 ssl default_server;\n";
  c += "    listen [::]:443 ssl default_server;\n";
  c += "    server_name _;\n";
  // A TLS server needs some certificate to answer at all, so unknown names get the panel's own,
  // and browsers will warn where it does not cover the name.
  c += "    ssl_certificate " + etc + "/tls/cert.pem;\n";
  c += "    ssl_certificate_key " + etc + "/tls/key.pem;\n";
  c += "    root " + root + ";\n";
  c += "    location / { try_files /index.html =404; }\n";
  c += "    access_log off;\n";
  c += "}\n";
  return c;
}

// Site folders are writable by their users, so logrotate refuses them
// unless it is told which user does the rotation.
std::string logrotateCron() {
  return std::string("# verwaltet von ") + base::ProgramName +
         " – Ausgaben der Cronjobs\n"
         "/var/www/*/logs/cron-*.log {\n"
         "    su root root\n"
         "    weekly\n"
         "    rotate 4\n"
         "    size 1M\n"
         "    missingok\n"
         "    notifempty\n"
         "    compress\n"
         "    delaycompress\n"
         "    copytruncate\n"
         "}\n";
}

// copytruncate copies the log and empties the original in place, so the file keeps the owner and
// mode secureLogFolder() gave it, and nginx and PHP go on writing without a reopen. Lines written
// between copy and truncation are lost. maxsize lets a log beyond 500M rotate before its day is
// over, provided logrotate itself runs that often.
std::string logrotateWeb() {
  return std::string("# verwaltet von ") + base::ProgramName +
         " – Website-Logs\n"
         "/var/www/*/logs/access.log /var/www/*/logs/error.log /var/www/*/logs/php-error.log {\n"
         "    su root root\n"
         "    daily\n"
         "    rotate 30\n"
         "    maxsize 500M\n"
         "    missingok\n"
         "    notifempty\n"
         "    compress\n"
         "    delaycompress\n"
         "    copytruncate\n"
         "}\n";
}

// The caller must not hold webConfigLock(): it is taken here, is not recursive, and stays held
// until the return, reload included. Running this again is fine for an existing link, which is
// kept and not counted as new.
base::Error SetupWeb(agent::Writer& out) {
  const bool dry = paths::DryRun();
  const std::string root = defaultRoot();
  const std::string page = renderPage(defaultPage, pageData{"", base::ProductName, pageStyle()});
  if (base::Error e = agent::WriteFile(root + "/index.html", page, 0644)) return e;
  // nginx's workers do not run as root and must be able to enter the folder to serve the page.
  if (!dry) (void)::chmod(root.c_str(), 0755);

  const std::string cert = paths::Etc() + "/tls/cert.pem";
  struct stat st;
  // nginx refuses a configuration whose certificate file is missing. Checking first gives a
  // message that says what to do, and no nginx file has been touched yet.
  if (!dry && ::stat(cert.c_str(), &st) != 0) {
    return base::Errorf("Panel-Zertifikat fehlt ({}) – Panel einmal starten und erneut versuchen", cert);
  }

  std::lock_guard<std::mutex> lock(webConfigLock());
  const std::string name = std::string(base::ProgramName) + "-default.conf";
  const std::string siteFile = kSitesAvailable + name;
  const std::string link = kSitesEnabled + name;
  if (base::Error e = agent::WriteFile(siteFile, defaultSiteConf(), 0644)) return e;

  const std::string distDefault = std::string(kSitesEnabled) + "default";
  // Has to happen before the test: nginx rejects two default servers on the same address and port,
  // and the distribution's default site normally claims port 80 as well.
  const EnabledDefault enabled = disableDefault(out, distDefault);

  bool linked = false;
  // linked is true only if this call made the link, so a failed test leaves one from an earlier
  // run in place.
  if (!dry && !base::EntryExists(link)) linked = ::symlink(siteFile.c_str(), link.c_str()) == 0;

  if (auto test = agent::Run(&out, {}, "nginx", {"-t"}); test.err) {
    // Put the server back as it was: only a link made here goes again.
    if (linked) agent::RemoveFile(link);
    if (!dry) enableDefault(enabled, distDefault);
    return base::Error("Standardseite nicht aktiviert: " + test.err.text());
  }
  // The log rotation does not depend on nginx: it is in place even when
  // the reload below fails.
  (void)agent::WriteFile(std::string("/etc/logrotate.d/") + base::ProgramName + "-cron", logrotateCron(), 0644);
  (void)agent::WriteFile(std::string("/etc/logrotate.d/") + base::ProgramName + "-web", logrotateWeb(), 0644);
  // The configuration passed the test and stays; a server that did not take
  // it in still answers with what it served before, so this is no success.
  // Without systemd nothing would reload nginx for us: a running one is told
  // itself, and one that does not run reads the site at its next start.
  const bool managed = dry || systemdRuns();
  if (!managed && !nginxRuns()) {
    writeLine(out, "Standardseite für nicht eingerichtete Domains ist eingerichtet; nginx läuft nicht und "
                   "übernimmt sie beim nächsten Start.");
    return {};
  }
  // Test mode counts as managed and so takes the systemctl way. The other way finds nginx through
  // its pid file, which is why nginxRuns() was asked first.
  auto reload = managed ? agent::Run(&out, {}, "systemctl", {"reload", "nginx"})
                        : agent::Run(&out, {}, "nginx", {"-s", "reload"});
  if (reload.err) return base::Error("Standardseite nicht aktiviert – nginx nicht neu geladen: " + reload.err.text());
  writeLine(out, "Standardseite für nicht eingerichtete Domains ist aktiv.");
  return {};
}

void StdoutWriter::write(std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), stdout);
  // Flushed on every write so that progress shows at once even when stdout is a pipe.
  std::fflush(stdout);
}

void registerPageActions() {
  // The collected lines go back only on success; after a failure the reply is the error alone.
  agent::Register("web.default", [](const base::json::Raw&) -> base::Result<base::json::Raw> {
    agent::TextWriter log;
    if (base::Error e = SetupWeb(log)) return e;
    return agent::Reply(base::json::Object().set("log", log.text));
  });
}

}  // namespace hostagent
