#include "hosting/hostagent/serverconf/mariadb_settings.h"

#include <chrono>
#include <thread>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/serverconf/setting.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

// Keys an own line may not set: where the server keeps its data, runs and
// writes, whom it runs as, what it loads and executes at start.
const char* const kDenied[] = {"datadir",          "socket",           "user",
                               "plugin-load",      "plugin_load",      "plugin-load-add",
                               "init-file",        "init_file",        "secure-file-priv",
                               "secure_file_priv", "general_log_file", "slow_query_log_file",
                               "log-error",        "pid-file",         "tmpdir",
                               "sql_mode"};

// Whole option names that happen to begin a denied one.
const char* const kOwnOptions[] = {"general_log", "slow_query_log"};

const char* const kModifiers[] = {"loose_", "maximum_", "skip_", "enable_", "disable_"};

std::string normalKey(std::string_view key) {
  std::string k = base::ReplaceAll(base::ToLower(key), "-", "_");
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const char* m : kModifiers) {
      const std::string_view mod(m);
      if (k.size() > mod.size() && k.compare(0, mod.size(), mod) == 0) {
        k.erase(0, mod.size());
        stripped = true;
      }
    }
  }
  return k;
}

const char* const kLiveQuery =
    "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('version','max_connections','innodb_buffer_pool_size',"
    "'innodb_log_file_size','max_allowed_packet','tmp_table_size','max_heap_table_size','table_open_cache',"
    "'wait_timeout','slow_query_log','long_query_time','bind_address');SHOW GLOBAL STATUS WHERE Variable_name IN "
    "('Uptime','Threads_connected','Max_used_connections','Questions','Slow_queries','Aborted_connects');";

std::map<std::string, std::string> sampleLive() {
  return {{"version", "11.4.5-MariaDB"},     {"Uptime", "93600"},
          {"Threads_connected", "4"},        {"Max_used_connections", "17"},
          {"Questions", "1834221"},          {"Slow_queries", "3"},
          {"max_connections", "151"},        {"innodb_buffer_pool_size", "134217728"},
          {"max_allowed_packet", "16777216"}};
}

// The restart and the look whether MariaDB runs afterwards.
bool restartAndCheck(agent::Writer& log) {
  if (agent::Run(&log, {}, "systemctl", {"restart", "mariadb"}).err) return false;
  if (paths::DryRun()) return true;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return base::RunProcess("systemctl", {"is-active", "--quiet", "mariadb"}).failure.empty();
}

struct SetRequest {
  std::map<std::string, std::string> Values;
  std::string Extra;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("values", &SetRequest::Values), json::field("extra", &SetRequest::Extra)};
  }
};

struct GetReply {
  const std::vector<Setting>* Settings;
  std::map<std::string, std::string> Values;
  std::string Extra;
  std::map<std::string, std::string> Live;
  std::string File;
  void jsonEncode(json::Writer& w) const {
    w.beginObject();
    w.key("settings");
    json::Encode(w, *Settings);
    w.key("values");
    json::Encode(w, Values);
    w.key("extra");
    w.string(Extra);
    w.key("live");
    json::Encode(w, Live);
    w.key("file");
    w.string(File);
    w.endObject();
  }
};

base::Result<json::Raw> dbServerGet(const json::Raw&) {
  const SnippetContent current = readSnippet(dbSnippetPath());
  return agent::Reply(GetReply{&dbSettings(), current.values, current.extra, dbLive(), dbSnippetPath()});
}

base::Result<json::Raw> dbServerSet(const json::Raw& params) {
  SetRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  auto text = dbBuild(req.Values, req.Extra);
  if (text.err) return text.err;
  const std::string id = agent::StartJob("dbserver.set", "Datenbankserver-Einstellungen",
                                         [text = text.value](agent::Writer& log) -> base::Result<json::Raw> {
                                           if (base::Error e = dbSet(log, text)) return e;
                                           return agent::NoResult();
                                         });
  return agent::JobReply(id);
}

}  // namespace

std::string dbSnippetPath() { return std::string("/etc/mysql/mariadb.conf.d/90-") + base::ProgramName + ".cnf"; }

bool dbKeyDenied(std::string_view key) {
  const std::string k = normalKey(key);
  for (const char* own : kOwnOptions) {
    if (k == own) return false;
  }
  for (const char* d : kDenied) {
    const std::string denied = normalKey(d);
    if (denied.compare(0, k.size(), k) == 0) return true;  // the whole name or its beginning
  }
  return false;
}

std::map<std::string, std::string> parseLive(std::string_view output) {
  std::map<std::string, std::string> out;
  for (const auto& line : base::Split(output, "\n")) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::map<std::string, std::string> dbLive() {
  if (paths::DryRun()) return sampleLive();
  const std::string client = base::LookPath("mariadb").empty() ? "mysql" : "mariadb";
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  // A server that accepts connections but does not answer must not hold the page.
  opts.timeout = std::chrono::seconds(15);
  auto ran = base::RunProcess(client, {"--batch", "--skip-column-names", "-e", kLiveQuery}, opts);
  if (!ran.failure.empty()) return {};
  return parseLive(ran.output);
}

base::Result<std::string> dbBuild(const std::map<std::string, std::string>& values, std::string_view extra) {
  static const SnippetFormat* format = new SnippetFormat{
      {std::string("# verwaltet von ") + base::ProgramName + " – Änderungen im Panel unter Datenbankserver",
       "[mysqld]"},
      &dbSettings(),
      "# --- eigene Einstellungen ---",
      dbKeyDenied,
      [](const Setting&, std::string_view value) { return base::ToUpper(value); },
  };
  return buildSnippet(values, extra, *format);
}

base::Error dbSet(agent::Writer& log, const std::string& text) {
  const std::string path = dbSnippetPath();
  auto old = base::ReadFile(path);
  if (base::Error e = agent::WriteFile(path, text, 0644)) return e;
  log.write("Neue Einstellungen in " + path + " geschrieben, starte MariaDB neu …\n");
  if (restartAndCheck(log)) {
    log.write("MariaDB läuft mit den neuen Einstellungen.\n");
    return {};
  }
  log.write("MariaDB startet nicht – alte Einstellungen werden wiederhergestellt …\n");
  if (!old.err) {
    (void)agent::WriteFile(path, old.value, 0644);
  } else {
    agent::RemoveFile(path);
  }
  (void)restartAndCheck(log);
  auto journal = base::RunProcess("journalctl", {"-u", "mariadb", "-n", "8", "--no-pager", "-o", "cat"});
  return base::Error("MariaDB hat die Einstellungen nicht akzeptiert, alte Werte sind wieder aktiv.\n" +
                     std::string(base::TrimSpace(journal.output)));
}

void registerMariaDBSettingActions() {
  agent::Register("dbserver.get", dbServerGet);
  agent::Register("dbserver.set", dbServerSet);
}

}  // namespace hostagent
