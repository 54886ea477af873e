// Login backgrounds: the vendor's pictures mirrored into the data
// directory's branding folder, and the public route that serves one of them
// at random to the login page.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>

#include "base/files.h"
#include "base/identity.h"
#include "paths/paths.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/update/vendor_http.h"
#include "web/vendor/image_type.h"
#include "web/vendor/vendor_get.h"

namespace web {
namespace {

namespace json = base::json;

constexpr size_t kPictureLimit = 8u << 20;
// Read a little beyond the limit, so that a picture over it shows as such.
constexpr size_t kPictureReadLimit = 9u << 20;

struct Background {
  std::string ID;
  std::string URL;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Background::ID), json::field("url", &Background::URL)};
  }
};

struct BackgroundList {
  std::vector<Background> Backgrounds;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("backgrounds", &BackgroundList::Backgrounds)};
  }
};

// Sixteen lower-case hexadecimal digits: nothing else names a picture, so
// no id can reach outside the folder.
bool validPictureID(const std::string& id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string bgDir() { return paths::Join(paths::Data(), "branding"); }

// The names in the folder; empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// One picture from the vendor into the folder, when it is one.
void fetchPicture(const std::string& dir, const std::string& id) {
  std::string bytes;
  VendorReply reply = vendorGet(vendorURL() + "/media/bg/" + id, std::chrono::seconds(30),
                                [&](long status, std::string_view piece) {
                                  if (status != 200) return false;
                                  bytes.append(piece.substr(0, kPictureReadLimit - bytes.size()));
                                  return bytes.size() < kPictureReadLimit;
                                });
  if (reply.transport || reply.status != 200 || bytes.size() > kPictureLimit) return;
  const std::string type = imageType(bytes);
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") return;
  // Written beside it and renamed into place: the login page, which reads
  // the folder at any moment, never gets half a picture. The temporary
  // name is no id, so a leftover goes with the next clean-up.
  const std::string target = paths::Join(dir, id);
  const std::string partial = paths::Join(dir, "." + id + ".part");
  if (base::WriteFileAtomic(target, partial, bytes, 0640)) ::unlink(partial.c_str());
}

std::string randomPick(const std::vector<std::string>& names) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
  return names[pick(rng)];
}

}  // namespace

base::Error Server::fetchBackgrounds() {
  BackgroundList list;
  if (base::Error e = vendorGet("/api/v1/backgrounds?product=" + base::Edition(), list)) return e;
  const std::string dir = bgDir();
  if (base::Error e = base::MkdirAll(dir, 0750)) return e;
  std::set<std::string> wanted;
  for (const auto& bg : list.Backgrounds) {
    if (!validPictureID(bg.ID)) continue;
    wanted.insert(bg.ID);
    struct stat st;
    if (::lstat(paths::Join(dir, bg.ID).c_str(), &st) != 0) fetchPicture(dir, bg.ID);
  }
  // The folder mirrors the vendor's list.
  for (const auto& name : folderEntries(dir)) {
    if (!wanted.count(name)) base::RemoveAll(paths::Join(dir, name));
  }
  return {};
}

void Server::loginBackground(Request& r, Response& w) {
  const std::string dir = bgDir();
  std::vector<std::string> pictures;
  for (auto& name : folderEntries(dir)) {
    if (validPictureID(name)) pictures.push_back(std::move(name));
  }
  if (pictures.empty()) return PlainError(w, 404, "404 page not found");
  std::string name = randomPick(pictures);
  if (const std::string asked = r.query("id"); validPictureID(asked)) name = asked;
  auto bytes = base::ReadFile(paths::Join(dir, name));
  if (bytes.err) return PlainError(w, 404, "404 page not found");
  const std::string type = imageType(bytes.value);
  w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
  w.header().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  (void)w.write(bytes.value);
}

}  // namespace web
