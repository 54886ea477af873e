// The vendor's news: fetched every half hour, kept in the store with a read
// state per user, and the two routes of the news view.
#include <chrono>
#include <set>
#include <thread>

#include "base/identity.h"
#include "web/helpers.h"
#include "web/server.h"
#include "web/vendor/vendor_get.h"

namespace web {
namespace {

namespace json = base::json;

struct NewsFeed {
  std::vector<store::NewsItem> News;
  static constexpr auto jsonFields() { return std::tuple{json::field("news", &NewsFeed::News)}; }
};

// One item as the front end sees it: without the edition it was meant
// for, with the current user's read state.
struct NewsView {
  std::string ID;
  base::Time Created;
  base::Time Updated;
  std::string Kind;
  std::string Prio;
  std::string Title;
  std::string Text;
  bool Resolved = false;
  base::Time ResolvedAt;
  bool Read = false;
  std::string ImageID;

  static constexpr auto jsonFields() {
    using V = NewsView;
    return std::tuple{json::field("id", &V::ID),         json::field("created", &V::Created),
                      json::field("updated", &V::Updated), json::field("kind", &V::Kind),
                      json::field("prio", &V::Prio),     json::field("title", &V::Title),
                      json::field("text", &V::Text),     json::field("resolved", &V::Resolved),
                      json::field("resolved_at", &V::ResolvedAt), json::field("read", &V::Read),
                      json::field("image_id", &V::ImageID)};
  }
};

struct NewsReply {
  std::vector<NewsView> Items;
  int64_t Unread = 0;
  std::vector<NewsView> Popup;
  std::string Site;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("items", &NewsReply::Items), json::field("unread", &NewsReply::Unread),
                      json::field("popup", &NewsReply::Popup), json::field("site", &NewsReply::Site)};
  }
};

struct ReadRequest {
  std::string ID;
  bool All = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &ReadRequest::ID), json::field("all", &ReadRequest::All)};
  }
};

std::string readKey(const std::string& user, const std::string& id) { return user + "|" + id; }

NewsReply newsFor(store::Store& st, const std::string& user) {
  NewsReply reply;
  reply.Site = vendorURL();
  st.View([&](const store::Data& d) {
    for (const auto& item : d.News) {
      const std::string state = item.State();
      auto mark = d.NewsRead.find(readKey(user, item.ID));
      NewsView v{item.ID,   item.Created,  item.Updated,    item.Kind, item.Prio, item.Title, item.Text,
                 item.Resolved, item.ResolvedAt, mark != d.NewsRead.end() && mark->second == state, item.ImageID};
      if (!v.Read) {
        ++reply.Unread;
        if (item.Prio == "high") reply.Popup.push_back(v);
      }
      reply.Items.push_back(std::move(v));
    }
  });
  return reply;
}

}  // namespace

base::Error Server::fetchNews() {
  NewsFeed feed;
  if (base::Error e = vendorGet("/api/v1/news?product=" + base::Edition(), feed)) return e;
  return st_.Update([&](store::Data& d) {
    std::set<std::string> received;
    for (const auto& item : feed.News) received.insert(item.ID);
    d.News = std::move(feed.News);
    // A mark of an item the vendor no longer lists goes with it; keys not
    // of the form user|id are not ours to judge.
    std::erase_if(d.NewsRead, [&](const auto& entry) {
      const size_t bar = entry.first.find('|');
      return bar != std::string::npos && !received.count(entry.first.substr(bar + 1));
    });
    return base::Error();
  });
}

void Server::getNews(Request& r, Response& w) { writeJSON(w, 200, newsFor(st_, currentUser(r))); }

void Server::readNews(Request& r, Response& w) {
  ReadRequest req;
  if (base::Error e = readJSON(r, req)) return fail(w, 400, e.text());
  const std::string user = currentUser(r);
  if (base::Error e = st_.Update([&](store::Data& d) {
        for (const auto& item : d.News) {
          if (req.All || item.ID == req.ID) d.NewsRead[readKey(user, item.ID)] = item.State();
        }
        return base::Error();
      })) {
    return fail(w, 500, e.text());
  }
  writeJSON(w, 200, newsFor(st_, user));
}

void Server::newsPass() {
  (void)fetchNews();  // the vendor may be away for a while; what was fetched stays
  (void)fetchBackgrounds();
}

}  // namespace web
