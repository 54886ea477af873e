/*
 * Decides whether a new webmail really works, first from Roundcube's database settings on disk and
 * then from the page its site delivers. checkWebmail polls loopbackPage and leaves the judgement
 * of each answer to isRoundcubeLogin, until the login page appears, an answer is final or the time
 * is up.
 */
#include "hosting/hostagent/mail/webmail_check.h"

#include <re2/re2.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "hosting/hostagent/mail/webmail.h"
#include "hosting/hostagent/net/download.h"
#include "paths/paths.h"

namespace hostagent {

std::string roundcubeDBType(std::string_view debianDB) {
  // (?m) lets ^ match at each line's start, so a line commented out with // does not count.
  // $dbtype='sqlite3'; gives "sqlite3"; an empty value looks the same as no match.
  static const RE2 re(R"((?m)^\s*\$dbtype\s*=\s*['"]([^'"]*)['"]\s*;)");
  std::string type;
  if (!RE2::PartialMatch(debianDB, re, &type)) return "";
  return type;
}

bool isRoundcubeLogin(long status, std::string_view body) {
  // The user field of Roundcube's login form, the same in every skin.
  return status == 200 && body.find("id=\"rcmloginuser\"") != std::string_view::npos;
}

base::Error checkWebmail(agent::Writer& log, std::chrono::milliseconds patience) {
  const std::string url = "https://127.0.0.1:" + std::to_string(kWebmailPort) + "/";
  if (paths::DryRun()) {
    base::Logf("[test] prüfe {}", url);
    return {};
  }
  // Tested before the loop, so a missing database is reported at once instead of after the waiting
  // time.
  auto db = base::ReadFile(kRoundcubeDatabase);
  if (db.err || roundcubeDBType(db.value).empty()) {
    return base::Error(std::string("Roundcube ist ohne Datenbank installiert (") + kRoundcubeDatabase +
                       " fehlt oder nennt keine) – mit „dpkg-reconfigure roundcube-core“ eine SQLite-Datenbank "
                       "einrichten und die Webmail erneut installieren");
  }
  log.write("Prüfe die Anmeldeseite unter " + url + " …\n");
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::string seen;
  while (true) {
    auto page = loopbackPage(kWebmailPort, "/", std::chrono::seconds(20));
    if (!page.err && isRoundcubeLogin(page.value.status, page.value.body)) return {};
    // Kept for the final message, which names the last answer seen.
    seen = page.err ? "keine Antwort: " + page.err.text() : "HTTP " + std::to_string(page.value.status);
    // No answer yet, or nginx without its PHP-FPM pool: the reloads are
    // still under way. Anything else is Roundcube's own answer.
    const long status = page.err ? 0 : page.value.status;
    const bool settling = status == 0 || status == 502 || status == 503 || status == 504;
    // The deadline is tested after a request, so there is at least one even with no patience. A
    // request begun just before it may still take its 20 seconds: one minute can become about 80
    // seconds.
    if (!settling || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return base::Error("die Webmail zeigt unter " + url + " nicht die Anmeldeseite von Roundcube (" + seen +
                     ") – Roundcube-Installation prüfen, Fehler stehen in /var/log/roundcube/errors.log");
}

}  // namespace hostagent
