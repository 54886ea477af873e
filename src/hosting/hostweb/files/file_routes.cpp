/*
 * Serves the file manager of a site by turning each HTTP request into an agent call and the
 * agent's answer into a reply. Small operations go through fmCall, which hands back raw JSON.
 * Content for the site goes through writeVia: it is copied into a spool file under a new token,
 * and the agent is then told the token and the target path. Downloads run the other way: the agent
 * names a spool file, and sendSpooled streams and removes it. The helpers write the error reply
 * themselves, so a handler that gets nothing back from them just returns.
 */
#include "hosting/hostweb/files/file_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "agent/call.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/files/spools.h"
#include "hosting/hostweb/files/spool_write.h"
#include "hosting/hostweb/h.h"
#include "paths/paths.h"
#include "web/helpers.h"
#include "web/multipart.h"

namespace hostweb {
namespace {

namespace json = base::json;

// The size_t in the second limit is needed: 2 << 30 is 2,147,483,648, one more than a 32-bit int
// can hold.
constexpr size_t kSaveBodyLimit = 3 << 20;
constexpr size_t kUploadBodyLimit = size_t{2} << 30;

struct OpBody {
  std::string Op, Path, Arg;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("op", &OpBody::Op), json::field("path", &OpBody::Path),
                      json::field("arg", &OpBody::Arg)};
  }
};

struct SaveBody {
  std::string Path, Content;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("path", &SaveBody::Path), json::field("content", &SaveBody::Content)};
  }
};

// "/" + path cleaned, without slashes at either end.
std::string shownPath(const std::string& path) {
  // The "/" in front roots the path before cleaning, so "a/b/" becomes "/a/b" and is shown as
  // "a/b". The site folder itself comes out as an empty string.
  return std::string(base::Trim(base::CleanPath("/" + path), "/"));
}

// Holds only the server pointer, so copies are cheap and every handler works on the same server.
// The methods are const and keep no state between requests.
struct Files {
  web::Server* s;

  // The agent's raw reply of an fm operation; on failure the error reply is written.
  std::optional<json::Raw> fmCall(web::Request& r, web::Response& w, const std::string& op, const std::string& path,
                                  const std::string& arg) const {
    // The site must be in the store before the agent hears of the request; its stored name is what
    // goes into the call.
    auto site = h{s}.find(r.param("name"));
    if (!site) {
      web::Fail(w, 404, "Domain nicht gefunden");
      return std::nullopt;
    }
    const json::Raw params =
        json::ToRaw(json::Object().set("domain", site->Name).set("op", op).set("path", path).set("arg", arg));
    json::Raw reply;
    if (base::Error e = agent::CallRaw("fm", &params, &reply)) {
      web::Fail(w, 400, e.text());
      return std::nullopt;
    }
    return reply;
  }

  // Spools the content and has the agent write it to path in the site.
  bool writeVia(web::Request& r, web::Response& w, const std::string& path, const SpoolSource& content) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) {
      web::Fail(w, 404, "Domain nicht gefunden");
      return false;
    }
    // The agent gets only this token, not a path, so the name of the file and the value of "tmp"
    // below have to stay the same.
    const std::string token = tmpName();
    const std::string spool = paths::Join(uploadsDir(), token);
    // O_EXCL makes the open fail if the name exists already, so a token that came up twice cannot
    // overwrite another request's content. Mode 0600 gives group and others no access.
    const int fd = ::open(spool.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      web::Fail(w, 500, base::ErrnoError("open", spool, errno).text());
      return false;
    }
    SpoolCopy copied = copyToSpool(fd, content);
    // A failed close counts as a failed write, but only after a good copy; otherwise it would
    // replace the first and more telling error. errno is saved at once because later calls may
    // change it.
    if (::close(fd) != 0 && copied.status == 0) {
      const int err = errno;
      copied = {spoolWriteStatus(err), spoolWriteError(err)};
    }
    // From here on each failure removes the spool file before answering, so nothing is left behind
    // for content that never reached the site.
    if (copied.status != 0) {
      ::unlink(spool.c_str());
      web::Fail(w, copied.status, copied.error);
      return false;
    }
    const json::Raw params = json::ToRaw(json::Object().set("domain", site->Name).set("path", path).set("tmp", token));
    if (base::Error e = agent::CallRaw("fm.write", &params, nullptr)) {
      ::unlink(spool.c_str());
      web::Fail(w, 400, e.text());
      return false;
    }
    return true;
  }

  void list(web::Request& r, web::Response& w) const {
    const std::string path = r.query("path");
    auto reply = fmCall(r, w, "list", path, "");
    if (!reply) return;
    // The agent's entries are put in as the JSON they already are, without being parsed, next to
    // the cleaned form of the path that was asked for.
    web::WriteJSON(w, 200, json::Object().set("path", shownPath(path)).setRaw("entries", *reply));
  }

  void read(web::Request& r, web::Response& w) const {
    auto reply = fmCall(r, w, "read", r.query("path"), "");
    if (!reply) return;
    web::writeJSONText(w, 200, reply->text);
  }

  void op(web::Request& r, web::Response& w) const {
    OpBody body;
    if (base::Error e = web::ReadJSON(r, body)) return web::Fail(w, 400, "ungültige Anfrage");
    const auto known = fileOps().find(body.Op);
    // Keys of fileOps are the list of what may be passed on; other names never reach the agent.
    // "list" and "read" are refused by name too, so they stay confined to their own routes even if
    // the map gains them.
    if (known == fileOps().end() || body.Op == "list" || body.Op == "read") {
      return web::Fail(w, 400, "unbekannte Aktion");
    }
    auto reply = fmCall(r, w, body.Op, body.Path, body.Arg);
    if (!reply) return;
    // Search is the one operation here whose result matters to the caller, so the agent's JSON is
    // passed through unchanged with a newline after it. The others answer just {"ok": true}.
    if (body.Op == "search") {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(200);
      (void)w.write(reply->text);
      (void)w.write("\n");
      return;
    }
    // Only these two leave an activity entry, put together from the site, the path as sent and the
    // verb of the map, such as "Dateimanager example.org: alt gelöscht".
    if (body.Op == "delete" || body.Op == "extract") {
      s->LogAct(web::CurrentUser(r), "Dateimanager " + r.param("name") + ": " + body.Path + " " + known->second);
    }
    web::WriteJSON(w, 200, json::Object().set("ok", true));
  }

  void save(web::Request& r, web::Response& w) const {
    const std::string invalid = "ungültige Anfrage (max. 2 MB)";
    auto text = r.readAll();
    if (text.err) return web::Fail(w, 400, invalid);
    SaveBody body;
    if (json::UnmarshalFirst(text.value, body)) return web::Fail(w, 400, invalid);
    text.value.clear();
    size_t at = 0;
    const std::string& content = body.Content;
    // Hands out the content piece by piece, with at as the position reached. 300,000 bytes and a
    // buffer of 262,144 give 262,144, then 37,856, then 0, which ends the copy. Empty content
    // gives 0 at once, and the agent is still called with an empty spool file. Capturing by
    // reference is fine because writeVia finishes with the source before it returns.
    const bool ok = writeVia(r, w, body.Path, [&](char* buf, size_t n) -> base::Result<size_t> {
      const size_t k = std::min(n, content.size() - at);
      std::memcpy(buf, content.data() + at, k);
      at += k;
      return k;
    });
    if (ok) web::WriteJSON(w, 200, json::Object().set("ok", true));
  }

  void upload(web::Request& r, web::Response& w) const {
    auto boundary = web::MultipartBoundary(r);
    if (boundary.err) return web::Fail(w, 400, "ungültiger Upload");
    const std::string folder = r.query("path");
    web::MultipartReader parts(r, boundary.value);
    // Counts the files the agent has accepted. Parts are handled strictly one after the other,
    // since they come from a single request stream.
    int written = 0;
    for (;;) {
      auto part = parts.next();
      if (part.err) return web::Fail(w, 400, "Upload abgebrochen (max. 2 GB)");
      if (!part.value) break;
      if (part.value->name != "file") continue;
      // Some clients send a whole path as the file name. Backslashes become slashes first, so that
      // "C:\bilder\a.png" is cut to "a.png" as well.
      std::string name = base::ReplaceAll(part.value->filename, "\\", "/");
      name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
      // What is left may name no file at all, as with "bilder/" or ".."; such a part is passed
      // over and does not count as uploaded.
      if (name.empty() || name == "." || name == "..") continue;
      // Cleaning also removes the doubled slash that an empty folder causes: "/" + "" + "/" +
      // "a.png" becomes "/a.png".
      const std::string target = base::CleanPath("/" + folder + "/" + name);
      // The part is read straight into the spool copy, so a large file is never held in memory
      // whole. On false the error reply is already written, and a second one must not follow.
      if (!writeVia(r, w, target, [&](char* buf, size_t n) { return parts.read(buf, n); })) return;
      ++written;
    }
    if (written > 0) {
      s->LogAct(web::CurrentUser(r), "Dateimanager " + r.param("name") + ": " + std::to_string(written) +
                                         " Datei(en) hochgeladen nach /" +
                                         std::string(base::Trim(folder, "/")));
    }
    web::WriteJSON(w, 200, json::Object().set("uploaded", written));
  }

  void download(web::Request& r, web::Response& w) const {
    auto site = h{s}.find(r.param("name"));
    if (!site) return web::Fail(w, 404, "Domain nicht gefunden");
    const std::string path = r.query("path");
    const json::Raw params = json::ToRaw(json::Object().set("domain", site->Name).set("path", path));
    struct Reply {
      std::string File;
      static constexpr auto jsonFields() { return std::tuple{json::field("file", &Reply::File)}; }
    } reply;
    json::Raw raw;
    if (base::Error e = agent::CallRaw("fm.download", &params, &raw)) return web::Fail(w, 400, e.text());
    if (json::Unmarshal(raw.text, reply)) return web::Fail(w, 500, "ungültige Antwort des Agenten");
    // The name offered to the browser is the last element of the path, with ".zip" added for a
    // folder: "docs/bilder" with dir=1 gives "bilder.zip". The site folder has no name of its own,
    // so it takes the site's, as in "example.org.zip".
    std::string name = base::Base(base::CleanPath("/" + path));
    if (r.query("dir") == "1") name += ".zip";
    if (name == "/" || name == "/.zip" || name == ".zip") name = site->Name + ".zip";
    sendSpooled(w, reply.File, name, "application/octet-stream");
  }
};

}  // namespace

const std::map<std::string, std::string>& fileOps() {
  // Built on the first call and kept for the life of the process, so the returned reference and
  // iterators into it stay valid. A new entry here also opens that operation to the op route.
  static const std::map<std::string, std::string> ops = {
      {"mkdir", "Ordner angelegt"}, {"touch", "Datei angelegt"}, {"rename", "umbenannt"},
      {"delete", "gelöscht"},       {"chmod", "Rechte geändert"}, {"extract", "entpackt"},
      {"copy", "kopiert"},          {"zip", "gepackt"},           {"search", ""}};
  return ops;
}

std::string tmpName() { return hostagent::spoolToken(); }

void sendSpooled(web::Response& w, const std::string& token, const std::string& name, const std::string& contentType) {
  // The token comes from the agent's reply and is about to become a path that gets deleted.
  // Cutting it to its last element and checking its form keeps both open and unlink inside the
  // downloads folder.
  const std::string base = base::Base(token);
  if (!hostagent::validToken(base)) return web::Fail(w, 500, "ungültige Antwort des Agenten");
  const std::string spool = paths::Join(hostagent::fmDir("downloads"), base);
  const int fd = ::open(spool.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Saved before the unlink, which may set errno itself and would then falsify the error text.
  const int openErr = errno;
  ::unlink(spool.c_str());  // gone whatever happens next; the open descriptor keeps the content
  if (fd < 0) return web::Fail(w, 500, base::ErrnoError("open", spool, openErr).text());
  // Closes the descriptor on every way out, including a client that goes away in the middle.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  w.header().set("Content-Type", contentType);
  // Quotes are dropped from the name because it stands between quotes in the header; one inside
  // would end it early.
  w.header().set("Content-Disposition", "attachment; filename=\"" + base::ReplaceAll(name, "\"", "") + "\"");
  w.header().set("Cache-Control", "no-store");
  // A length is promised only when fstat worked and the file is a regular one.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) w.header().set("Content-Length", std::to_string(st.st_size));
  w.writeHeader(200);
  char buf[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file. A read error ends the loop the same way, as status 200 is
    // already out and can no longer be changed.
    if (n <= 0) break;
    if (w.write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
}

std::string uploadsDir() {
  // A failure to make the folder is not reported here; it shows when writeVia cannot open its file
  // in it.
  const std::string dir = hostagent::fmDir("uploads");
  (void)base::MkdirAll(dir, 0750);
  return dir;
}

void fileRoutes(web::Server& s, web::Router& r) {
  Files x{&s};
  // The handlers outlive this function, so x and method are captured by value; a reference to
  // either would dangle once the routes are registered.
  auto guarded = [&](void (Files::*method)(web::Request&, web::Response&) const) {
    return s.Auth([x, method](web::Request& req, web::Response& w) { (x.*method)(req, w); });
  };
  r.handle("GET /api/domains/{name}/files", guarded(&Files::list));
  r.handle("GET /api/domains/{name}/files/read", guarded(&Files::read));
  r.handle("POST /api/domains/{name}/files/op", guarded(&Files::op));
  r.handle("POST /api/domains/{name}/files/save", guarded(&Files::save), web::RouteOptions{kSaveBodyLimit});
  r.handle("POST /api/domains/{name}/files/upload", guarded(&Files::upload), web::RouteOptions{kUploadBodyLimit});
  r.handle("GET /api/domains/{name}/files/download", guarded(&Files::download));
}

}  // namespace hostweb
