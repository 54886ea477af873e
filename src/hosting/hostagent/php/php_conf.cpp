/*
 * Reads and changes the panel's ini snippet of one PHP version, and adds or removes optional
 * extensions as packages. Each action decodes its request and checks that the version is
 * installed; phpConfGet then gathers a reply from the snippet and the module list, phpConfSet goes
 * through phpSet, and phpExtSet starts a job. phpSet builds the text before it touches a file,
 * keeps the old files, writes the new ones, tests them and reloads PHP-FPM. When writing, testing
 * or reloading fails, the kept files are put back.
 */
#include "hosting/hostagent/php/php_conf.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/system/apt.h"
#include "base/files.h"
#include "base/identity.h"
#include "base/process.h"
#include "base/text.h"
#include "hosting/hostagent/patterns.h"
#include "hosting/hostagent/php/php_packages.h"
#include "hosting/hostagent/php/php_versions.h"
#include "hosting/hostagent/serverconf/setting.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

// Keys an own line may not set: what PHP loads and runs, and the limits
// that keep sites apart. Whatever names code to load at start runs in the
// FPM master and in the agent's own php-fpm -t, both root, so a file of a
// site named there would run as root:
//   extension, zend_extension, extension_dir  libraries loaded into PHP
//   opcache.preload, opcache.preload_user     a script run at start, and as whom
//   ffi.preload                               C headers whose FFI_LIB loads a library
//   apc.preload_path                          cache files unserialised at start
//   opcache.file_cache                        compiled scripts PHP runs without the source
//   auto_prepend_file, auto_append_file       a script run before or after every other
//   sendmail_path                             a command PHP runs for mail()
//   include_path                              where include and require look
//   open_basedir, disable_functions, ffi.enable  the limits that keep sites apart
const char* const kDeniedDirectives[] = {"extension",         "zend_extension",       "extension_dir",
                               "opcache.preload",   "opcache.preload_user", "ffi.preload",
                               "apc.preload_path",  "opcache.file_cache",   "auto_prepend_file",
                               "auto_append_file",  "sendmail_path",        "include_path",
                               "open_basedir",      "disable_functions",    "ffi.enable"};

// The version becomes part of paths, package names and unit names, so the actions call this before
// they use it. It must have the right form and also be among the versions found on the system.
bool installedVersion(const std::string& v) {
  if (!matches(patterns().phpVersion, v)) return false;
  const auto all = phpVersions();
  return std::find(all.begin(), all.end(), v) != all.end();
}

// Uses lstat, so a link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The state of a file before a change. No content means there was nothing to read, and putBack
// then removes the file; an empty string is an empty file, which is written back as such.
struct Saved {
  std::string path;
  std::optional<std::string> content;
};

// Failures are ignored here: the callers already hold the error that made them roll back, and that
// is the one they return.
void putBack(const std::vector<Saved>& saved) {
  for (const auto& s : saved) {
    if (s.content) {
      (void)agent::WriteFile(s.path, *s.content, 0644);
    } else {
      agent::RemoveFile(s.path);
    }
  }
}

std::string reloadUnit(const std::string& v) { return "php" + v + "-fpm"; }

struct GetRequest {
  std::string Version;
  static constexpr auto jsonFields() { return std::tuple{json::field("version", &GetRequest::Version)}; }
};

// CLI is a state, not just a wish to write: false makes phpSet remove a command line snippet that
// exists.
struct PHPSetRequest {
  std::string Version;
  std::map<std::string, std::string> Values;
  std::string Extra;
  bool CLI = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("version", &PHPSetRequest::Version), json::field("values", &PHPSetRequest::Values),
                      json::field("extra", &PHPSetRequest::Extra), json::field("cli", &PHPSetRequest::CLI)};
  }
};

struct ExtRequest {
  std::string Version, Name;
  bool Install = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("version", &ExtRequest::Version), json::field("name", &ExtRequest::Name),
                      json::field("install", &ExtRequest::Install)};
  }
};

struct ExtensionState {
  std::string Name, Hint;
  bool Installed = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &ExtensionState::Name), json::field("hint", &ExtensionState::Hint),
                      json::field("installed", &ExtensionState::Installed)};
  }
};

// Encoded by hand, because "settings" is no member: it is taken from phpConfSettings() while the
// reply is written.
struct PHPGetReply {
  std::map<std::string, std::string> Values;
  std::string Extra;
  bool CLI = false;
  std::vector<std::string> Modules;
  std::vector<ExtensionState> Extensions;
  std::string File;
  void jsonEncode(json::Writer& w) const {
    w.beginObject();
    w.key("settings");
    json::Encode(w, phpConfSettings());
    w.key("values");
    json::Encode(w, Values);
    w.key("extra");
    w.string(Extra);
    w.key("cli");
    w.boolean(CLI);
    w.key("modules");
    json::Encode(w, Modules);
    w.key("extensions");
    json::Encode(w, Extensions);
    w.key("file");
    w.string(File);
    w.endObject();
  }
};

base::Result<json::Raw> phpConfGet(const json::Raw& params) {
  GetRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!installedVersion(req.Version)) return base::Error("PHP-Version ist nicht installiert");
  PHPGetReply r;
  r.File = phpSnippetPath(req.Version, "fpm");
  const SnippetContent current = readSnippet(r.File);
  r.Values = current.values;
  r.Extra = current.extra;
  // The FPM snippet supplies the values, and the other one is checked just for being there: phpSet
  // writes the same text to both.
  r.CLI = exists(phpSnippetPath(req.Version, "cli"));
  r.Modules = phpModules(req.Version);
  for (const auto& x : phpExtensions()) {
    // "Installed" means loaded by the command line PHP, as phpModules reports it, not that dpkg
    // has the package. The comparison is exact and phpModules gives lower-case names, so the
    // catalogue's names must be lower-case too. If the module list cannot be read, every extension
    // shows as not installed.
    const bool loaded = std::find(r.Modules.begin(), r.Modules.end(), x.Name) != r.Modules.end();
    r.Extensions.push_back({x.Name, x.Hint, loaded});
  }
  return agent::Reply(r);
}

// Writes nowhere but into the discarded text.
class Discard : public agent::Writer {
 public:
  void write(std::string_view) override {}
};

base::Result<json::Raw> phpConfSet(const json::Raw& params) {
  PHPSetRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  if (!installedVersion(req.Version)) return base::Error("PHP-Version ist nicht installiert");
  // This action answers directly instead of starting a job, so there is no job log for the output
  // of the reload; an error still reaches the caller through the reply.
  Discard log;
  if (base::Error e = phpSet(log, req.Version, req.Values, req.Extra, req.CLI)) return e;
  return agent::Reply(json::Object().set("ok", true));
}

base::Result<json::Raw> phpExtSet(const json::Raw& params) {
  ExtRequest req;
  if (base::Error e = agent::Decode(params, req)) return e;
  const auto& all = phpExtensions();
  // The name must be in the catalogue, so a request cannot make apt install or remove some other
  // package. Version 8.2 with "redis" gives php8.2-redis.
  const bool known = std::any_of(all.begin(), all.end(), [&](const PHPExtension& x) { return x.Name == req.Name; });
  if (!known || !installedVersion(req.Version)) return base::Error("ungültige Erweiterung oder Version");
  const std::string package = "php" + req.Version + "-" + req.Name;
  const std::string v = req.Version;
  const bool install = req.Install;
  const std::string title = package + (install ? " installieren" : " entfernen");
  // The job gets copies of the values, because req ends with this function while the job may still
  // be running.
  return agent::JobReply(agent::StartJob("phpext.set", title, [package, v, install](agent::Writer& log) {
    auto apt = agent::AptGet(log, {install ? "install" : "remove", "-y", "-q", package}, {.cLocale = true});
    if (apt.err) return base::Result<json::Raw>(apt.err);
    // Running FPM workers keep the modules they started with, so the package change takes effect
    // for sites with this reload. It is skipped when apt failed.
    if (auto r = agent::Run(&log, {}, "systemctl", {"reload", reloadUnit(v)}); r.err) return base::Result<json::Raw>(r.err);
    return agent::NoResult();
  }));
}

}  // namespace

// Name serves twice, as the end of the package name and as the module name looked up in php -m, so
// a new entry must fit both. The list is built on the first call and never freed, which keeps
// references to it valid until the process ends.
const std::vector<PHPExtension>& phpExtensions() {
  static const auto* list = new std::vector<PHPExtension>{
      {"imagick", "Bildbearbeitung (ImageMagick)"},
      {"redis", "Redis-Cache"},
      {"apcu", "Speicher-Cache"},
      {"memcached", "Memcached-Cache"},
      {"sqlite3", "SQLite-Datenbanken"},
      {"pgsql", "PostgreSQL"},
      {"ldap", "LDAP / Active Directory"},
      {"gmp", "große Zahlen"},
      {"imap", "E-Mail-Postfächer"},
      {"xdebug", "Fehlersuche – nicht im Livebetrieb"},
      {"igbinary", "schnelle Serialisierung"},
      {"msgpack", "MessagePack"},
      {"tidy", "HTML aufräumen"},
      {"xsl", "XSLT"},
      {"bz2", "bzip2"},
      {"sodium", "Verschlüsselung"},
  };
  return *list;
}

// Compares whole names without regard to case: "OPCACHE.Preload" is denied, "opcache.enable" is
// not.
bool phpKeyDenied(std::string_view key) {
  for (const char* d : kDeniedDirectives) {
    if (base::EqualFold(key, d)) return true;
  }
  return false;
}

base::Result<std::string> phpBuild(const std::map<std::string, std::string>& values, std::string_view extra) {
  static const SnippetFormat* format = new SnippetFormat{
      {std::string("; verwaltet von ") + base::ProgramName + " – PHP-Einstellungen für den ganzen Server",
       "; einzelne Domains können diese Werte überschreiben"},
      &phpConfSettings(),
      "; --- eigene Einstellungen ---",
      phpKeyDenied,
      [](const Setting& s, std::string_view value) {
        // Text values are put in double quotes, because characters such as ";" or "(" have a
        // meaning of their own in an ini file. A text value Europe/Berlin is written as
        // "Europe/Berlin", while the other kinds stay bare.
        return s.Kind == "text" ? "\"" + std::string(value) + "\"" : std::string(value);
      },
  };
  return buildSnippet(values, extra, *format);
}

// Drops blank lines and headings such as [PHP Modules], so the sections run together. A module
// listed under two headings stays in the result twice.
std::vector<std::string> parseModules(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(output, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '[') continue;
    out.push_back(base::ToLower(base::ReplaceAll(line, " ", "_")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> phpModules(const std::string& version) {
  if (paths::DryRun()) {
    return {"bcmath", "curl", "gd", "intl", "mbstring", "mysqli", "opcache", "pdo_mysql", "redis", "soap", "xml", "zip"};
  }
  // Only the list: PHP's start-up complaints go to standard error.
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  opts.timeout = std::chrono::seconds(30);
  auto ran = base::RunProcess("php" + version, {"-m"}, opts);
  // A PHP that cannot be run yields an empty list rather than an error, so phpConfGet still
  // answers with the settings.
  if (!ran.failure.empty()) return {};
  return parseModules(ran.output);
}

// Looks for the path between " in " and " on line ", the form in which PHP reports a place in a
// file. Messages about other files are left out, and an empty result means no complaint about the
// snippet.
std::string snippetComplaints(std::string_view output, const std::string& snippet) {
  std::vector<std::string> lines;
  for (const auto& line : base::Split(output, "\n")) {
    if (line.find(" in " + snippet + " on line ") != std::string::npos) lines.emplace_back(base::TrimSpace(line));
  }
  return base::Join(lines, "\n");
}

base::Error phpSet(agent::Writer& log, const std::string& version, const std::map<std::string, std::string>& values,
                   std::string_view extra, bool cli) {
  // Built before any file is touched, so refused values or lines need no rollback.
  auto text = phpBuild(values, extra);
  if (text.err) return text.err;
  std::vector<std::string> targets = {"fpm"};
  std::vector<Saved> saved;
  if (cli) {
    targets.push_back("cli");
  } else if (const std::string path = phpSnippetPath(version, "cli"); exists(path)) {
    // Kept for a rollback too: a refused change leaves both files as they were.
    auto old = base::ReadFile(path);
    if (!old.err) saved.push_back({path, old.value});
    agent::RemoveFile(path);
  }
  for (const auto& t : targets) {
    const std::string path = phpSnippetPath(version, t);
    auto old = base::ReadFile(path);
    // Saved before the write, so that putBack also covers the file whose own write fails. A target
    // that could not be read is saved without content.
    saved.push_back({path, old.err ? std::nullopt : std::optional<std::string>(old.value)});
    if (base::Error e = agent::WriteFile(path, text.value, 0644)) {
      putBack(saved);  // no half-saved pair: the files already written go back too
      return e;
    }
  }
  // PHP-FPM reads the snippet from its real place, so the test can only come after the writes. The
  // running service keeps its old settings until the reload.
  if (!paths::DryRun()) {
    auto test = base::RunProcess("php-fpm" + version, {"-t"});
    const std::string output(base::TrimSpace(test.output));
    const std::string complaints = snippetComplaints(output, phpSnippetPath(version, "fpm"));
    if (!test.failure.empty() || !complaints.empty()) {
      putBack(saved);
      // The most telling text wins: the complaints when the test itself succeeded, otherwise its
      // whole output, and the bare failure when there was no output.
      return base::Errorf("PHP {} lehnt die Einstellungen ab: {}", version,
                          test.failure.empty() ? complaints : (output.empty() ? test.failure : output));
    }
  }
  auto reload = agent::Run(&log, {}, "systemctl", {"reload", reloadUnit(version)});
  if (!reload.err) return {};
  // The files go back first and the second reload follows, so that PHP-FPM is asked to take up the
  // previous settings. The error returned is that of the first reload.
  putBack(saved);
  (void)agent::Run(&log, {}, "systemctl", {"reload", reloadUnit(version)});
  return reload.err;
}

void registerPHPConfActions() {
  agent::Register("phpconf.get", phpConfGet);
  agent::Register("phpconf.set", phpConfSet);
  agent::Register("phpext.set", phpExtSet);
}

}  // namespace hostagent
