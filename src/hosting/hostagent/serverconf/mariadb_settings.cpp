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

// Options an own line may not set, by what they do (names with "_"; a name
// also stands for every option it begins, since MariaDB takes an
// unambiguous beginning for the whole name):
// - where the server keeps, writes and reads its files: datadir, basedir,
//   tmpdir, socket, pid_file, log_error, general_log_file,
//   slow_query_log_file and its newer name log_slow_query_file, log_bin,
//   log_bin_index, log_basename, relay_log, relay_log_index,
//   relay_log_info_file, master_info_file, log_tc, log_ddl_recovery,
//   chroot, language (the old name of lc_messages_dir), the certificate and
//   key files ssl_ca, ssl_capath, ssl_cert, ssl_crl, ssl_crlpath, ssl_key,
//   lc_messages_dir, character_sets_dir, the InnoDB and Aria file places
//   innodb_data_home_dir, innodb_data_file_path, innodb_temp_data_file_path,
//   innodb_log_group_home_dir, innodb_undo_directory, innodb_tmpdir,
//   innodb_buffer_pool_filename, aria_log_dir_path, the audit and key
//   plugins' server_audit_file_path and file_key_management_filename, and
//   every other option ending in _file, _dir, _directory, _path or
//   _filename;
// - SQL it runs with full rights at start: init_file; where SQL may read
//   and write files: secure_file_priv;
// - libraries and plugins it loads: plugin_dir, plugin_load,
//   plugin_load_add, plugin_maturity (all plugin_*);
// - the cluster layer, which loads wsrep_provider and runs
//   wsrep_notify_cmd and the wsrep_sst_method scripts: all wsrep_*;
// - logins: skip_grant_tables (every login unchecked; grant_tables for its
//   other spellings), old_passwords and secure_auth (weak password hashes);
// - whom it runs as: user;
// - the debug trace, which writes to a file it names: debug, debug_*;
// - sql_mode: modes such as NO_BACKSLASH_ESCAPES change how the panel's
//   quoted SQL is read.
const char* const kDeniedOptions[] = {
    // files and folders
    "datadir", "basedir", "tmpdir", "socket", "pid_file", "log_error", "general_log_file", "slow_query_log_file",
    "log_slow_query_file", "log_bin", "log_bin_index", "log_basename", "relay_log", "relay_log_index",
    "relay_log_info_file", "master_info_file", "log_tc", "log_ddl_recovery", "chroot", "language", "ssl_ca",
    "ssl_capath", "ssl_cert", "ssl_crl", "ssl_crlpath", "ssl_key", "lc_messages_dir", "character_sets_dir",
    "innodb_data_home_dir", "innodb_data_file_path", "innodb_temp_data_file_path", "innodb_log_group_home_dir",
    "innodb_undo_directory", "innodb_tmpdir", "innodb_buffer_pool_filename", "aria_log_dir_path",
    "server_audit_file_path", "file_key_management_filename",
    // SQL at start, files through SQL
    "init_file", "secure_file_priv",
    // logins, identity, trace, quoting
    "skip_grant_tables", "grant_tables", "old_passwords", "secure_auth", "user", "debug", "sql_mode"};

// Every option that begins so.
const char* const kDeniedFamilies[] = {"plugin_", "wsrep_", "debug_"};

// Options naming a file or folder end so.
const char* const kPathEndings[] = {"_file", "_dir", "_directory", "_path", "_filename"};

// Whole option names that happen to begin a denied one: MariaDB takes the
// exact name before a beginning.
const char* const kOwnOptions[] = {"general_log", "slow_query_log", "log_slow_query", "ssl", "lc_messages", "old"};

// What MariaDB puts before an option: loose- ignores an unknown one,
// skip-, disable- and enable- switch it, maximum- sets its upper bound.
// They are tried only when the whole name is no option, may follow each
// other, and MariaDB compares them without regard to case.
const char* const kModifiers[] = {"loose_", "maximum_", "skip_", "enable_", "disable_"};

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool endsWith(std::string_view s, std::string_view e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Whether the option name, read as one whole option, is denied.
bool nameDenied(std::string_view name) {
  for (const char* own : kOwnOptions) {
    if (name == own) return false;
  }
  for (const char* d : kDeniedOptions) {
    if (startsWith(d, name)) return true;  // the whole name or its beginning
  }
  for (const char* f : kDeniedFamilies) {
    const std::string_view family(f);
    if (startsWith(name, family) || startsWith(family, name)) return true;
  }
  for (const char* e : kPathEndings) {
    if (endsWith(name, e)) return true;
  }
  return false;
}

// Every option the name can set, as MariaDB reads it: the name itself, the
// part after a first dot (a named cache's option), and what is left after
// each modifier in front.
bool anyReadingDenied(std::string_view name, int depth) {
  if (name.empty() || depth > 8) return !name.empty();
  if (nameDenied(name)) return true;
  if (const size_t dot = name.find('.'); dot != std::string_view::npos && anyReadingDenied(name.substr(dot + 1), depth + 1)) {
    return true;
  }
  for (const char* m : kModifiers) {
    if (startsWith(name, m) && anyReadingDenied(name.substr(std::string_view(m).size()), depth + 1)) return true;
  }
  return false;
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

struct DBSetRequest {
  std::map<std::string, std::string> Values;
  std::string Extra;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("values", &DBSetRequest::Values), json::field("extra", &DBSetRequest::Extra)};
  }
};

struct DBGetReply {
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
  return agent::Reply(DBGetReply{&dbSettings(), current.values, current.extra, dbLive(), dbSnippetPath()});
}

base::Result<json::Raw> dbServerSet(const json::Raw& params) {
  DBSetRequest req;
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
  return anyReadingDenied(base::ReplaceAll(base::ToLower(key), "-", "_"), 0);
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
