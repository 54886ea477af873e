/*
 * Checks a cron job and brings its command into the form that is stored and run. Both tasks split
 * PHP commands with phpWords, so the script that is checked is picked the same way as the one that
 * runs. ValidCron leaves the job unchanged and NormalizeCronCommand refuses nothing, so a caller
 * needs the check as well.
 */
#include "hosting/hostagent/cron/cron_job.h"

#include <vector>

#include "base/text.h"
#include "hosting/hostagent/patterns.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

constexpr size_t kMaxCommand = 1000;

// Works on code points, not bytes: "ß" is C3 9F in UTF-8, and a byte test would take the 9F for a
// control character.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = base::DecodeRune(s, i, len);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    i += len;
  }
  return false;
}

// The words of a PHP command without a leading PHP program word (never the
// only word: "php8.3" alone is the script) and, with the site folder's
// prefix given, without it.
std::vector<std::string> phpWords(std::string_view command, const std::string& sitePrefix) {
  std::vector<std::string> words = base::Fields(command);
  if (words.size() > 1 && matches(patterns().cronPHPWord, words[0])) words.erase(words.begin());
  if (words.empty()) return words;
  std::string& script = words[0];
  if (!sitePrefix.empty()) {
    // The prefix comes without its leading slash, so both spellings match: with "srv/a.de/",
    // "/srv/a.de/bin/x.php" and "srv/a.de/bin/x.php" become "bin/x.php".
    const std::string_view bare = std::string_view(script).substr(script.rfind('/', 0) == 0 ? 1 : 0);
    if (bare.rfind(sitePrefix, 0) == 0) script = std::string(bare.substr(sitePrefix.size()));
  }
  if (script.rfind("./", 0) == 0) script.erase(0, 2);
  return words;
}

}  // namespace

std::string NormalizeCronCommand(std::string_view site, std::string_view type, std::string_view command) {
  const std::string_view trimmed = base::TrimSpace(command);
  if (type != "php") return std::string(trimmed);
  std::string prefix = base::CleanPath(paths::Join(paths::WWW(), std::string(site)));
  if (!prefix.empty() && prefix[0] == '/') prefix.erase(0, 1);
  // The added slash keeps a.de from matching a folder such as a.de-old.
  return base::Join(phpWords(trimmed, prefix + "/"), " ");
}

base::Error ValidCron(const CronJob& job) {
  if (!matches(patterns().cronID, job.ID)) return base::Error("ungültige Cronjob-ID");
  if (base::Error e = ValidSchedule(job.Schedule)) return e;
  const std::string_view command = base::TrimSpace(job.Command);
  if (command.empty() || command.size() > kMaxCommand) {
    return base::Error("Befehl fehlt oder ist zu lang (max. 1000 Zeichen)");
  }
  if (hasControl(command)) return base::Error("Befehl darf keine Zeilenumbrüche oder Steuerzeichen enthalten");
  if (job.Type == "cmd") return {};
  if (job.Type == "php") {
    // With no prefix given, an absolute path stays whole for the check against the web root.
    const std::vector<std::string> words = phpWords(command, "");
    const std::string script = words.empty() ? "" : words[0];
    const std::string webRoot = base::CleanPath(paths::WWW()) + "/";
    if (script.find("..") != std::string::npos || (script.rfind("/", 0) == 0 && script.rfind(webRoot, 0) != 0)) {
      return base::Error("PHP-Skript bitte relativ zum Domain-Ordner angeben, z. B. public/bin/cron.php");
    }
    return {};
  }
  if (job.Type == "url") {
    if (!matches(patterns().cronURL, command)) {
      return base::Error("ungültige URL (http:// oder https://, ohne Leerzeichen und Anführungszeichen)");
    }
    return {};
  }
  // Must stay an error: cronCommand runs any type other than php and url as plain shell text.
  return base::Error("unbekannter Cronjob-Typ");
}

}  // namespace hostagent
