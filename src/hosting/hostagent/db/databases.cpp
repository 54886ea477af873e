/*
 * Creates and deletes MariaDB databases with their users, changes passwords and reports sizes, by
 * composing SQL text and passing it to runSQL. Names are validated before they reach a statement,
 * because database names go between backticks as they stand. Creation runs in separate steps and
 * takes back its earlier ones when a later one fails; deletion writes a dump first and drops
 * nothing without it. The agent actions registered at the end decode JSON parameters, call these
 * functions and pass an error on as the reply. No state is kept between calls.
 */
#include "hosting/hostagent/db/databases.h"

#include <charconv>

#include "agent/registry.h"
#include "base/text.h"
#include "hosting/hostagent/db/db_server.h"
#include "hosting/hostagent/db/dbimport.h"
#include "hosting/hostagent/db/dump.h"
#include "hosting/hostagent/db/sql.h"
#include "paths/paths.h"

namespace hostagent {
namespace {

namespace json = base::json;

constexpr const char* kBadName =
    "Datenbankname: 2–48 Zeichen, Kleinbuchstaben, Ziffern und _ , beginnt mit einem Buchstaben";
constexpr const char* kBadUser =
    "Benutzername: 2–32 Zeichen, Kleinbuchstaben, Ziffern und _ , beginnt mit einem Buchstaben";

struct CreateRequest {
  std::string Name, User, Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &CreateRequest::Name), json::field("user", &CreateRequest::User),
                      json::field("password", &CreateRequest::Password)};
  }
};

struct DeleteRequest {
  std::string Name, User;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &DeleteRequest::Name), json::field("user", &DeleteRequest::User)};
  }
};

struct PasswordRequest {
  std::string User, Password;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("user", &PasswordRequest::User), json::field("password", &PasswordRequest::Password)};
  }
};

// Refuses a name or user that MariaDB already knows, before anything is made.
base::Error checkFree(const std::string& name, const std::string& user) {
  // Both counts come from one script, so the output holds two numbers: 0 and 1 mean that the
  // database name is free but the user is taken. The user query filters on the name alone, so an
  // account of that name for another host counts too.
  auto r = runSQL("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name=" + sqlString(name) +
                  "; SELECT COUNT(*) FROM mysql.user WHERE user=" + sqlString(user) + ";");
  if (r.err) return base::Error("MariaDB nicht erreichbar: " + r.err.text());
  const std::vector<std::string> counts = base::Fields(r.value);
  if (counts.size() != 2) return {};
  if (counts[0] != "0") return base::Error("Datenbank " + name + " existiert bereits");
  if (counts[1] != "0") return base::Error("Benutzer " + user + " existiert bereits");
  return {};
}

}  // namespace

base::Error checkDBPassword(const std::string& password) {
  if (password.size() < 10 || password.size() > 128) return base::Error("Passwort muss 10–128 Zeichen haben");
  // Bytes of multi-byte characters are all 0x80 or above, so a byte test
  // finds exactly the control characters.
  for (unsigned char c : password) {
    // The loop variable is unsigned because a signed char holding 0xC3 would be -61, fall below
    // 0x20 and make an umlaut look like a control character.
    if (c < 0x20 || c == 0x7f) return base::Error("Passwort enthält ungültige Zeichen");
  }
  return {};
}

base::Error createDatabase(const std::string& name, const std::string& user, const std::string& password) {
  if (!validDBName(name)) return base::Error(kBadName);
  if (!validDBUser(user)) return base::Error(kBadUser);
  if (base::Error e = checkDBPassword(password)) return e;
  if (!paths::DryRun()) {
    if (base::Error e = checkFree(name, user)) return e;
  }
  // One step at a time, so that a failure takes back exactly what this call
  // made: a database or user of the same name that appeared meanwhile (a
  // second creation at the same moment) makes its step fail and stays.
  if (auto r = runSQL("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"); r.err) {
    // Nothing has been made yet, so there is nothing to take back.
    return r.err;
  }
  const std::string dropDB = "DROP DATABASE IF EXISTS `" + name + "`;";
  // CREATE USER fails on an account that already exists. With IF NOT EXISTS it would succeed, and
  // the rollback after a failed GRANT would then drop an account this call did not make.
  if (auto r = runSQL("CREATE USER " + localUser(user) + " IDENTIFIED BY " + sqlString(password) + ";\n"); r.err) {
    (void)runSQL(dropDB + "\n");
    return r.err;
  }
  // The database name in a GRANT is a pattern in which _ stands for any one character: a plain
  // shop_1 would also cover shopx1. That is why the name goes through grantName here but not in
  // CREATE or DROP.
  if (auto r = runSQL("GRANT ALL PRIVILEGES ON `" + grantName(name) + "`.* TO " + localUser(user) +
                      ";\nFLUSH PRIVILEGES;\n");
      r.err) {
    (void)runSQL(dropDB + " DROP USER IF EXISTS " + localUser(user) + ";\n");
    // The outcome of the rollback is ignored, so the caller learns what stopped the creation.
    return r.err;
  }
  return {};
}

// The dump has to finish before the DROP is sent; a failed dump, or one stopped by dumpLimit,
// returns early and leaves database and user untouched. The returned path is the only pointer to
// the saved data that the caller gets.
base::Result<std::string> deleteDatabase(const std::string& name, const std::string& user,
                                         std::chrono::milliseconds dumpLimit) {
  if (!validDBName(name) || !validDBUser(user)) return base::Error("ungültiger Name");
  auto archive = dump(name, dumpLimit);
  if (archive.err) return archive.err;
  // IF EXISTS lets the deletion go through when the user is already gone.
  if (auto r = runSQL("DROP DATABASE IF EXISTS `" + name + "`;\nDROP USER IF EXISTS " + localUser(user) +
                      ";\nFLUSH PRIVILEGES;");
      r.err) {
    return r.err;
  }
  return archive.value;
}

base::Error setDBPassword(const std::string& user, const std::string& password) {
  if (!validDBUser(user)) return base::Error("ungültiger Benutzer");
  if (base::Error e = checkDBPassword(password)) return e;
  // ALTER USER fails for an unknown account, so this cannot create one by accident.
  return runSQL("ALTER USER " + localUser(user) + " IDENTIFIED BY " + sqlString(password) + ";\nFLUSH PRIVILEGES;")
      .err;
}

std::map<std::string, int64_t> dbSizes() {
  std::map<std::string, int64_t> sizes;
  if (paths::DryRun()) return sizes;
  // A view has no data length, so a schema made only of views sums to NULL, which COALESCE turns
  // into 0. A schema without tables yields no row and is missing from the map.
  auto r = runSQL(
      "SELECT table_schema, COALESCE(SUM(data_length+index_length),0) FROM information_schema.tables GROUP BY "
      "table_schema;");
  if (r.err) return sizes;
  for (const auto& line : base::Split(r.value, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    if (f.size() != 2) continue;
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), n);
    // The whole field must be a number: 16384 is kept, while 12.5 stops at the point and becomes
    // 0, as does a value too large for int64_t.
    if (ec != std::errc() || end != f[1].data() + f[1].size()) n = 0;
    sizes[f[0]] = n;
  }
  return sizes;
}

void registerDBActions() {
  registerDBServerActions();  // db.status, db.setup
  registerImportAction();     // db.import
  agent::Register("db.create", [](const json::Raw& params) -> base::Result<json::Raw> {
    CreateRequest req;
    if (base::Error e = agent::Decode(params, req)) return e;
    if (base::Error e = createDatabase(req.Name, req.User, req.Password)) return e;
    return agent::NoResult();
  });
  agent::Register("db.delete", [](const json::Raw& params) -> base::Result<json::Raw> {
    DeleteRequest req;
    if (base::Error e = agent::Decode(params, req)) return e;
    // No limit is passed, so the default kDumpLimit applies.
    auto archive = deleteDatabase(req.Name, req.User);
    if (archive.err) return archive.err;
    return agent::Reply(json::Object().set("archive", archive.value));
  });
  agent::Register("db.password", [](const json::Raw& params) -> base::Result<json::Raw> {
    PasswordRequest req;
    if (base::Error e = agent::Decode(params, req)) return e;
    if (base::Error e = setDBPassword(req.User, req.Password)) return e;
    return agent::NoResult();
  });
  agent::Register("db.sizes", [](const json::Raw&) { return agent::Reply(dbSizes()); });
}

}  // namespace hostagent
