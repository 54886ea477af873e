/*
 * Plays the HTTP interface of a DNS provider on a loopback port, in one of two dialects chosen by
 * kind_. A single thread takes connections one after another: handle reads a request, answer logs
 * it, checks the key and passes it to ionos or cloudflare, and handle sends the reply. Zones,
 * request log, override and management address are shared with the test's thread under mu_; the
 * routing and record helpers take no lock themselves and rely on the caller holding it. A change
 * to a record is also published to the management address when one is set.
 */
#include "support/fake_dns_provider.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/json.h"
#include "base/text.h"

namespace testenv {
namespace {

namespace json = base::json;

// A zone as both dialects list it, without its records.
struct ZoneOut {
  std::string ID, Name;
  static constexpr auto jsonFields() { return std::tuple{json::field("id", &ZoneOut::ID), json::field("name", &ZoneOut::Name)}; }
};

struct RecordOut {
  std::string ID, Name, Type = "TXT", Content;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &RecordOut::ID), json::field("name", &RecordOut::Name),
                      json::field("type", &RecordOut::Type), json::field("content", &RecordOut::Content)};
  }
};

// A record as a client posts it; it has no id, since newRecord gives one.
struct RecordIn {
  std::string Name, Type, Content;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &RecordIn::Name), json::field("type", &RecordIn::Type),
                      json::field("content", &RecordIn::Content)};
  }
};

FakeDNSProvider::Reply jsonReply(int status, const std::string& body) { return {status, body, {}}; }

// Only values are decoded, and the last of repeated keys wins. "/x?name=a%2Eb&all" gives name
// "a.b" and an empty "all"; a value that does not decode becomes empty as well.
std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  for (const auto& pair : base::Split(target.substr(q + 1), "&")) {
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    out[key] = base::PercentDecode(value).value_or("");
  }
  return out;
}

// Called with mu_ held, so the timeout also bounds how long a test's thread can wait for the lock:
// five seconds per post. A failed post is dropped.
void postJSON(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  if (!c) return;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps libcurl from using signals for its timeouts, which do not go together with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Discards the answer, which libcurl would otherwise print to stdout; returning s * n says that
  // all of it was taken. The plus turns the lambda into the plain function pointer that a variadic
  // call needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  (void)curl_easy_perform(c);
  curl_easy_cleanup(c);
}

}  // namespace

FakeDNSProvider::FakeDNSProvider(Kind kind, std::string key, std::vector<std::string> zones)
    : kind_(kind), key_(std::move(key)) {
  // Ids count from one: two zones become zone-1 and zone-2.
  for (size_t i = 0; i < zones.size(); ++i) zones_.push_back({"zone-" + std::to_string(i + 1), zones[i], {}});
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back.
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake DNS provider: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Last, since serve uses the listener at once and must find it listening.
  thread_ = std::thread([this] { serve(); });
}

// The shutdown wakes the blocked accept4, which fails and ends serve. The descriptor is closed
// only after the join, so that the thread cannot accept on a number that has been reused
// meanwhile. A request in progress is finished first.
FakeDNSProvider::~FakeDNSProvider() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string FakeDNSProvider::envEntry() const {
  return std::string(kind_ == Kind::IONOS ? "PANEL_TEST_IONOS_URL=" : "PANEL_TEST_CLOUDFLARE_URL=") + baseURL();
}

// A copy made under the lock, since the serving thread may append while the test reads.
std::vector<FakeDNSProvider::Request> FakeDNSProvider::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeDNSProvider::lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
  return out;
}

void FakeDNSProvider::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// An unknown zone and a zone without records both give an empty list.
std::vector<FakeDNSProvider::Record> FakeDNSProvider::records(const std::string& zone) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& z : zones_)
    if (z.name == zone) return z.records;
  return {};
}

// Goes the way of a posted record, publishing included, but leaves no entry in the request log. An
// unknown zone changes nothing.
void FakeDNSProvider::addRecord(const std::string& zone, const std::string& name, const std::string& content) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& z : zones_)
    if (z.name == zone) (void)newRecord(z, name, content);
}

// While a reply is set it comes before the key check and the routing, so no request changes a
// record; nullopt brings the normal answers back.
void FakeDNSProvider::answerAll(std::optional<Reply> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(reply);
}

// Takes effect with the next change: records already there are published only when a record of the
// same name is added or deleted.
void FakeDNSProvider::publishTo(const std::string& managementURL) {
  std::lock_guard<std::mutex> lock(mu_);
  management_ = managementURL;
}

void FakeDNSProvider::serve() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // the listener was shut down
    handle(fd);
    ::close(fd);
  }
}

// Reads until the head and the announced body are there, since a request may arrive in several
// pieces. One that stays incomplete gets no reply and is not logged.
void FakeDNSProvider::handle(int fd) {
  std::string data;
  char buf[8192];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  while (true) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::string head = base::ToLower(data.substr(0, headEnd));
        const size_t cl = head.find("\r\ncontent-length:");
        // 17 is the length of the text searched for, so the number starts right behind the colon;
        // stoul skips the space and stops at the line's end.
        want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17));
      }
    }
    // The 4 is the blank line: with headEnd at 120 and a body of 42 bytes, reading stops once 166
    // are there.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  const auto headLines = base::Split(data.substr(0, headEnd), "\r\n");
  const auto first = base::Split(headLines[0], " ");
  if (first.size() < 2) return;
  req.method = first[0];
  req.target = first[1];
  for (size_t i = 1; i < headLines.size(); ++i) {
    const size_t colon = headLines[i].find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lower case, so that answer finds "x-api-key" however the client wrote
    // it.
    req.headers[base::ToLower(headLines[i].substr(0, colon))] = std::string(base::TrimSpace(headLines[i].substr(colon + 1)));
  }
  req.body = data.substr(headEnd + 4, want);
  const Reply reply = answer(req);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  for (size_t done = 0; done < out.size();) {
    // send may take only a part, hence the loop. MSG_NOSIGNAL makes a closed peer an error here in
    // place of a SIGPIPE that would end the test.
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Logs before anything is decided, so refused and overridden requests show up in requests() too.
// The lock is held until the reply is ready, posts to the management address included, so a test
// never sees a change half made.
FakeDNSProvider::Reply FakeDNSProvider::answer(const Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(req);
  if (override_) return *override_;
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (kind_ == Kind::IONOS) {
    auto key = req.headers.find("x-api-key");
    if (key == req.headers.end() || key->second != key_) return jsonReply(401, R"([{"code":"UNAUTHORIZED"}])");
    return ionos(req, path);
  }
  auto auth = req.headers.find("authorization");
  if (auth == req.headers.end() || auth->second != "Bearer " + key_) {
    return jsonReply(403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})");
  }
  return cloudflare(req, path, queryOf(req.target));
}

FakeDNSProvider::Reply FakeDNSProvider::ionos(const Request& req, const std::string& path) {
  // The number of parts tells the routes apart: "/dns/v1/zones/zone-1/records/rec-3" has six, with
  // the zone's id in parts[3] and the record's in parts[5].
  const auto parts = base::Split(base::TrimLeft(path, "/"), "/");  // dns v1 zones [<id> [records [<rid>]]]
  if (parts.size() < 3 || parts[0] != "dns" || parts[1] != "v1" || parts[2] != "zones") return jsonReply(404, "[]");
  if (parts.size() == 3 && req.method == "GET") {
    std::vector<ZoneOut> out;
    for (const auto& z : zones_) out.push_back({z.id, z.name});
    return jsonReply(200, json::Marshal(out));
  }
  Zone* z = zoneByID(parts[3]);
  if (!z) return jsonReply(404, R"([{"code":"ZONE_NOT_FOUND"}])");
  if (parts.size() == 4 && req.method == "GET") {
    std::vector<RecordOut> out;
    for (const auto& r : z->records) out.push_back({r.id, r.name, "TXT", r.content});
    return jsonReply(200, json::Marshal(json::Object().set("id", z->id).set("name", z->name).set("records", out)));
  }
  if (parts.size() == 5 && parts[4] == "records" && req.method == "POST") {
    std::vector<RecordIn> in;
    // The body is an array here, so one request can create several records; an empty one is
    // refused.
    if (json::Unmarshal(req.body, in) || in.empty()) return jsonReply(400, R"([{"code":"INVALID_RECORD"}])");
    std::vector<RecordOut> out;
    for (const auto& r : in) out.push_back({newRecord(*z, r.Name, r.Content), r.Name, r.Type, r.Content});
    return jsonReply(201, json::Marshal(out));
  }
  if (parts.size() == 6 && parts[4] == "records" && req.method == "DELETE") {
    // An unknown id is no error: deleting a record twice is answered 200 both times.
    deleteRecord(*z, parts[5]);
    return jsonReply(200, "");
  }
  return jsonReply(404, "[]");
}

FakeDNSProvider::Reply FakeDNSProvider::cloudflare(const Request& req, const std::string& path,
                                                   const std::map<std::string, std::string>& query) {
  const auto parts = base::Split(base::TrimLeft(path, "/"), "/");  // client v4 zones [<id> dns_records [<rid>]]
  const auto list = [](const auto& items) {
    return jsonReply(200, json::Marshal(json::Object().set("success", true).set("result", items)));
  };
  if (parts.size() < 3 || parts[0] != "client" || parts[1] != "v4" || parts[2] != "zones") return jsonReply(404, "{}");
  if (parts.size() == 3 && req.method == "GET") {
    std::vector<ZoneOut> out;
    const auto name = query.find("name");
    const size_t perPage = query.count("per_page") ? std::stoul(query.at("per_page")) : 20;
    for (const auto& z : zones_) {
      // A name selects by exact match and ignores the page size. Without one the first perPage
      // zones are listed: of 25 zones, 20 when the query says nothing.
      if (name != query.end() ? z.name == name->second : out.size() < perPage) out.push_back({z.id, z.name});
    }
    return list(out);
  }
  Zone* z = zoneByID(parts[3]);
  // A single zone cannot be fetched in this dialect: a path of four parts ends here with 404.
  if (!z || parts.size() < 5 || parts[4] != "dns_records") return jsonReply(404, R"({"success":false})");
  if (parts.size() == 5 && req.method == "GET") {
    std::vector<RecordOut> out;
    for (const auto& r : z->records) {
      if (query.count("name") && r.name != query.at("name")) continue;
      out.push_back({r.id, r.name, "TXT", r.content});
    }
    return list(out);
  }
  if (parts.size() == 5 && req.method == "POST") {
    RecordIn in;
    // Takes one object, not an array, and no type but TXT.
    if (json::Unmarshal(req.body, in) || in.Type != "TXT") return jsonReply(400, R"({"success":false})");
    const std::string id = newRecord(*z, in.Name, in.Content);
    return jsonReply(200, json::Marshal(json::Object().set("success", true).set("result", RecordOut{id, in.Name, "TXT", in.Content})));
  }
  if (parts.size() == 6 && req.method == "DELETE") {
    deleteRecord(*z, parts[5]);
    return jsonReply(200, json::Marshal(json::Object().set("success", true)));
  }
  return jsonReply(404, R"({"success":false})");
}

// Points into zones_, so use it only while mu_ is held.
FakeDNSProvider::Zone* FakeDNSProvider::zoneByID(const std::string& id) {
  for (auto& z : zones_)
    if (z.id == id) return &z;
  return nullptr;
}

// The counter is shared by the zones, so an id is not repeated in another zone. The record is
// stored before publish, which reads the zone's list.
std::string FakeDNSProvider::newRecord(Zone& z, const std::string& name, const std::string& content) {
  const std::string id = "rec-" + std::to_string(nextID_++);
  z.records.push_back({id, name, content});
  publish(name, z);
  return id;
}

// The name is copied out because publish needs it after the record is gone. It stays empty when no
// id matched, and then nothing is posted.
void FakeDNSProvider::deleteRecord(Zone& z, const std::string& id) {
  std::string name;
  std::erase_if(z.records, [&](const Record& r) {
    if (r.id != id) return false;
    name = r.name;
    return true;
  });
  if (!name.empty()) publish(name, z);
}

// challtestsrv keeps a list of values per name and clears only all of them:
// the name's records are cleared and set again.
void FakeDNSProvider::publish(const std::string& name, const Zone& z) {
  if (management_.empty()) return;
  // The dot makes the name absolute: "a.test" is posted as "a.test.".
  const std::string host = name + ".";
  postJSON(management_ + "/clear-txt", json::Marshal(json::Object().set("host", host)));
  for (const auto& r : z.records) {
    if (r.name != name) continue;
    // Quotes around the content are dropped only for the post; records() still shows them.
    postJSON(management_ + "/set-txt", json::Marshal(json::Object().set("host", host).set("value", std::string(base::Trim(r.content, "\"")))));
  }
}

}  // namespace testenv
