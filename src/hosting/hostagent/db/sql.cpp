/*
 * Builds quoted SQL text and hands it to the command-line client as one string on standard input.
 * Statements are put together with sqlString, localUser and grantName, and runSQL sets the mode
 * prefix in front, on which that quoting depends. runSQL itself does not pass the sandbox option,
 * which is for text from elsewhere.
 */
#include "hosting/hostagent/db/sql.h"

#include "agent/runner.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/patterns.h"

namespace hostagent {

// The list is wrapped in commas so that the name matches as a whole entry, first and last place
// included: "A,NO_BACKSLASH_ESCAPES,B" becomes ",A,B," and TRIM leaves "A,B".
const std::string_view kSQLModePrefix =
    "SET SESSION sql_mode=TRIM(BOTH ',' FROM REPLACE(CONCAT(',',@@SESSION.sql_mode,','),"
    "',NO_BACKSLASH_ESCAPES,',','));\n";

std::string sqlString(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

namespace {

std::string resolved(const char* preferred, const char* fallback) {
  std::string path = base::LookPath(preferred);
  return path.empty() ? fallback : path;
}

}  // namespace

std::string sqlClient() { return resolved("mariadb", "mysql"); }
std::string sqlDumpProgram() { return resolved("mariadb-dump", "mysqldump"); }

base::Result<std::string> runSQL(const std::string& sql) {
  std::string text(kSQLModePrefix);
  text += sql;
  return agent::RunInput(text, sqlClient(), {"--batch", "--skip-column-names"});
}

const char* const kClientSandbox = "--sandbox";

std::vector<std::string> sandboxedClientEnv() { return {"EDITOR=true", "VISUAL=true"}; }

std::string sandboxRefusal(std::string_view clientErrors) {
  if (clientErrors.find("Not allowed in the sandbox mode") == std::string_view::npos) return "";
  return "die Datei enthält Befehle des MariaDB-Programms (etwa \\!, \\. oder \\T) – sie werden aus "
         "Sicherheitsgründen nicht ausgeführt, der Import wurde abgebrochen";
}

std::string lastLine(std::string_view text) {
  // Trimmed first, so a final line feed does not make the last line empty.
  std::string_view t = base::TrimSpace(text);
  const size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

bool validDBName(const std::string& name) { return matches(patterns().dbName, name); }
bool validDBUser(const std::string& user) { return matches(patterns().dbUser, user); }

// "my_db" becomes "my\_db"; unescaped, the grant would reach "myxdb" as well.
std::string grantName(const std::string& name) { return base::ReplaceAll(name, "_", "\\_"); }

std::string localUser(const std::string& user) { return sqlString(user) + "@'localhost'"; }

}  // namespace hostagent
