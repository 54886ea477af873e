// A stand-in for a DNS provider's HTTP interface on loopback (plain HTTP,
// one request per connection): IONOS's hosting DNS API v1 or Cloudflare's
// API v4 as far as the panel uses them, with zones and TXT records in memory,
// the one key it accepts, and every request recorded. When told, every
// record change is passed on to pebble-challtestsrv, whose DNS server the
// ACME authority and the challenge hook ask.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testenv {

class FakeDNSProvider {
 public:
  enum class Kind { IONOS, Cloudflare };

  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Record {
    std::string id, name, content;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  // zones: the account's zone names as the provider reports them.
  FakeDNSProvider(Kind kind, std::string key, std::vector<std::string> zones);
  ~FakeDNSProvider();
  FakeDNSProvider(const FakeDNSProvider&) = delete;
  FakeDNSProvider& operator=(const FakeDNSProvider&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "PANEL_TEST_IONOS_URL=…" or "PANEL_TEST_CLOUDFLARE_URL=…".
  std::string envEntry() const;

  // Requests as they came; "METHOD target" of each.
  std::vector<Request> requests() const;
  std::vector<std::string> lines() const;
  void clearRequests();

  // The TXT records of a zone (by its name as given).
  std::vector<Record> records(const std::string& zone) const;
  void addRecord(const std::string& zone, const std::string& name, const std::string& content);

  // Every request answered with this instead (nullopt: the interface again).
  void answerAll(std::optional<Reply> reply);
  // Record changes go to pebble-challtestsrv's management interface too.
  void publishTo(const std::string& managementURL);

 private:
  struct Zone {
    std::string id, name;
    std::vector<Record> records;
  };

  void serve();
  void handle(int fd);
  Reply answer(const Request& req);
  Reply ionos(const Request& req, const std::string& path);
  Reply cloudflare(const Request& req, const std::string& path, const std::map<std::string, std::string>& query);
  Zone* zoneByID(const std::string& id);
  std::string newRecord(Zone& z, const std::string& name, const std::string& content);
  void deleteRecord(Zone& z, const std::string& id);
  void publish(const std::string& name, const Zone& z);

  Kind kind_;
  std::string key_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Zone> zones_;
  std::vector<Request> requests_;
  std::optional<Reply> override_;
  std::string management_;
  int nextID_ = 1;
  std::thread thread_;
};

}  // namespace testenv
