// The records of store.json. The file format must stay readable across
// versions of the program, so member names and order are fixed here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/times.h"

namespace store {

namespace json = base::json;
using base::Time;

// A login. Hash, Salt and Iter belong together: a check derives the key again from Salt and Iter,
// so changing one of them alone locks the user out.
struct User {
  std::string Name;
  std::string Role;
  // Base64 of the 32-byte derived key, compared as text.
  std::string Hash;
  // Base64 of the 16 random bytes; it is decoded before the derivation.
  std::string Salt;
  // The 0 of a record without a count is refused by hashPassword, so no password matches it.
  int64_t Iter = 0;
  Time Created;

  static constexpr auto jsonFields() {
    // Each entry ties a key of the file to a member. A new member needs its own entry here to
    // become one of the record's fields.
    return std::tuple{json::field("name", &User::Name), json::field("role", &User::Role),
                      json::field("hash", &User::Hash), json::field("salt", &User::Salt),
                      json::field("iter", &User::Iter), json::field("created", &User::Created)};
  }
};

// One entry of Data::Sessions; the map key is not repeated in the record.
struct Session {
  std::string User;
  // PruneSessions removes the session once this lies before the current time; a time equal to now
  // still stays.
  Time Expires;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("user", &Session::User), json::field("expires", &Session::Expires)};
  }
};

// One line of the activity log, made by Data::Log, which sets the time itself and cuts Text to
// kMaxActivityText.
struct Activity {
  // Written as base::Time because the member takes the name Time inside this struct and hides the
  // type.
  base::Time Time;
  std::string User;
  std::string Text;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("time", &Activity::Time), json::field("user", &Activity::User),
                      json::field("text", &Activity::Text)};
  }
};

struct Forward {
  std::string URL;
  int64_t Code = 0;
  bool KeepPath = false;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("url", &Forward::URL), json::field("code", &Forward::Code),
                      json::field("keep_path", &Forward::KeepPath)};
  }
  // Compares all members, so a member added later takes part without further code.
  bool operator==(const Forward&) const = default;
};

struct Redirect {
  std::string From;
  std::string To;
  int64_t Code = 0;
  bool Sub = false;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("from", &Redirect::From), json::field("to", &Redirect::To),
                      json::field("code", &Redirect::Code), json::field("sub", &Redirect::Sub)};
  }
  bool operator==(const Redirect&) const = default;
};

// An entry of Domain::Accounts. SFTP and FTP are separate flags, both off by default, so one
// account can have both, one or neither.
struct FTPAccount {
  std::string Name;
  std::string Folder;
  bool SFTP = false;
  bool FTP = false;
  Time Created;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &FTPAccount::Name), json::field("folder", &FTPAccount::Folder),
                      json::field("sftp", &FTPAccount::SFTP), json::field("ftp", &FTPAccount::FTP),
                      json::field("created", &FTPAccount::Created)};
  }
};

// A site and its settings. Keys listed with omitEmpty are left out while the member is empty or
// false, which keeps the record of a plain site short; those listed with field are written in any
// case.
struct Domain {
  // The lookup key: FindDomain compares it byte for byte, so case matters, and SortDomains orders
  // by it.
  std::string Name;
  std::string PHP;
  bool WWW = false;
  bool SSL = false;
  Time SSLDate;
  bool Wildcard = false;
  std::string CertName;
  std::string SysUser;
  Time Created;
  std::map<std::string, std::string> PHPSettings;
  std::string PHPExtra;
  std::string NginxExtra;
  // False by default and then absent from the file, like the other No flags.
  bool NoHarden = false;
  std::vector<std::string> AllowFuncs;
  std::string DocRoot;
  bool SFTP = false;
  bool FTP = false;
  std::vector<FTPAccount> Accounts;
  bool NoBackup = false;
  bool NoHTTPSRedirect = false;
  bool NoHSTS = false;
  std::string Canonical;
  // Qualified, because the member hides the type store::Forward. An optional tells a domain
  // without a forward from one whose forward has empty fields.
  std::optional<store::Forward> Forward;
  std::vector<Redirect> Redirects;

  static constexpr auto jsonFields() {
    using D = Domain;
    return std::tuple{json::field("name", &D::Name),
                      json::field("php", &D::PHP),
                      json::field("www", &D::WWW),
                      json::field("ssl", &D::SSL),
                      json::field("ssl_date", &D::SSLDate),
                      json::omitEmpty("wildcard", &D::Wildcard),
                      json::omitEmpty("cert_name", &D::CertName),
                      json::field("sys_user", &D::SysUser),
                      json::field("created", &D::Created),
                      json::omitEmpty("php_settings", &D::PHPSettings),
                      json::omitEmpty("php_extra", &D::PHPExtra),
                      json::omitEmpty("nginx_extra", &D::NginxExtra),
                      json::omitEmpty("no_harden", &D::NoHarden),
                      json::omitEmpty("allow_funcs", &D::AllowFuncs),
                      json::omitEmpty("docroot", &D::DocRoot),
                      json::omitEmpty("sftp", &D::SFTP),
                      json::omitEmpty("ftp", &D::FTP),
                      json::omitEmpty("ftp_accounts", &D::Accounts),
                      json::omitEmpty("no_backup", &D::NoBackup),
                      json::omitEmpty("no_https_redirect", &D::NoHTTPSRedirect),
                      json::omitEmpty("no_hsts", &D::NoHSTS),
                      json::omitEmpty("canonical", &D::Canonical),
                      json::omitEmpty("forward", &D::Forward),
                      json::omitEmpty("redirects", &D::Redirects)};
  }
};

struct Database {
  std::string Name;
  std::string User;
  // Text, not the Domain record, and left out of the file when empty: a database need not name a
  // domain.
  std::string Domain;
  Time Created;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Database::Name), json::field("user", &Database::User),
                      json::omitEmpty("domain", &Database::Domain), json::field("created", &Database::Created)};
  }
};

// Plain data: the struct takes any text for Schedule and Type and checks neither. A new record is
// off until Enabled is set.
struct Cron {
  std::string ID;
  std::string Domain;
  std::string Schedule;
  std::string Type;
  std::string Command;
  bool Enabled = false;
  Time Created;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Cron::ID),           json::field("domain", &Cron::Domain),
                      json::field("schedule", &Cron::Schedule), json::field("type", &Cron::Type),
                      json::field("command", &Cron::Command), json::field("enabled", &Cron::Enabled),
                      json::field("created", &Cron::Created)};
  }
};

// Held once in Data, not in a list. All keys are written, so an empty contact appears as an object
// with empty strings.
struct Contact {
  std::string Name, Company, Email, Phone, Street, Zip, City, Country;

  static constexpr auto jsonFields() {
    using C = Contact;
    return std::tuple{json::field("name", &C::Name),       json::field("company", &C::Company),
                      json::field("email", &C::Email),     json::field("phone", &C::Phone),
                      json::field("street", &C::Street),   json::field("zip", &C::Zip),
                      json::field("city", &C::City),       json::field("country", &C::Country)};
  }
};

// A news entry. Its state is not stored but worked out by State from Kind and Resolved, so the two
// cannot disagree.
struct NewsItem {
  std::string ID;
  Time Created;
  Time Updated;
  std::string Product;
  std::string Kind;
  std::string Prio;
  std::string Title;
  std::string Text;
  // Counts only together with the kind "problem": for another kind State returns "open" even when
  // this is true.
  bool Resolved = false;
  Time ResolvedAt;
  std::string ImageID;

  // "resolved" for a resolved problem, else "open".
  std::string State() const { return Kind == "problem" && Resolved ? "resolved" : "open"; }

  static constexpr auto jsonFields() {
    using N = NewsItem;
    return std::tuple{json::field("id", &N::ID),
                      json::field("created", &N::Created),
                      json::field("updated", &N::Updated),
                      json::field("product", &N::Product),
                      json::field("kind", &N::Kind),
                      json::field("prio", &N::Prio),
                      json::field("title", &N::Title),
                      json::field("text", &N::Text),
                      json::omitEmpty("resolved", &N::Resolved),
                      json::field("resolved_at", &N::ResolvedAt),
                      json::omitEmpty("image_id", &N::ImageID)};
  }
};

// Kept so that a document written by the game edition loads unchanged.
struct GameServer {
  std::string ID;
  std::string Name;
  std::string Game;
  std::string Version;
  int64_t Port = 0;
  int64_t RAM = 0;
  Time Created;

  static constexpr auto jsonFields() {
    using G = GameServer;
    return std::tuple{json::field("id", &G::ID),           json::field("name", &G::Name),
                      json::field("game", &G::Game),       json::field("version", &G::Version),
                      json::field("port", &G::Port),       json::field("ram", &G::RAM),
                      json::field("created", &G::Created)};
  }
};

// The whole document.
struct Data {
  int64_t Schema = 0;
  std::vector<User> Users;
  std::map<std::string, Session> Sessions;
  // Sorted only when SortDomains is called; an index from FindDomain holds until the vector is
  // changed or sorted.
  std::vector<Domain> Domains;
  std::vector<GameServer> Servers;
  std::vector<Database> DBs;
  std::vector<Cron> Crons;
  std::vector<store::Activity> Activity;
  std::map<std::string, std::string> Settings;
  store::Contact Contact;
  std::vector<NewsItem> News;
  std::map<std::string, std::string> NewsRead;

  static constexpr auto jsonFields() {
    using D = Data;
    // NullWhenEmpty marks the lists whose key stays in the file with null when they are empty,
    // while omitEmpty drops the key.
    return std::tuple{json::field("schema", &D::Schema),
                      json::field("users", &D::Users, json::NullWhenEmpty),
                      json::field("sessions", &D::Sessions),
                      json::field("domains", &D::Domains, json::NullWhenEmpty),
                      json::omitEmpty("servers", &D::Servers),
                      json::omitEmpty("databases", &D::DBs),
                      json::omitEmpty("crons", &D::Crons),
                      json::field("activity", &D::Activity, json::NullWhenEmpty),
                      json::field("settings", &D::Settings),
                      json::field("contact", &D::Contact),
                      json::omitEmpty("news", &D::News),
                      json::omitEmpty("news_read", &D::NewsRead)};
  }

  // These do not lock and do not save: call them inside View or Update.
  base::Error SetPassword(const std::string& name, const std::string& role, const std::string& password);
  // The user record inside the document, or nullptr.
  User* CheckPassword(const std::string& name, const std::string& password);
  // Puts the entry at the front and keeps 300: with 300 present, the new one pushes out the last,
  // which is the oldest.
  void Log(const std::string& user, const std::string& text);
  // Goes on from the iterator erase returns, since erasing makes the old one invalid.
  void PruneSessions();
  // Index of the first exact match, or -1, found by walking the vector; test for -1 before using
  // it as an index.
  int FindDomain(const std::string& name) const;
  int FindDB(const std::string& name) const;
  int FindServer(const std::string& id) const;
  // Byte order puts upper case before lower: "Zoo" comes before "abc". Domains with equal names
  // keep their order.
  void SortDomains();
};

}  // namespace store
