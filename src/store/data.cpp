#include <algorithm>

#include "base/text.h"
#include "store/records.h"

namespace store {
namespace {

// Activity texts carry names and paths from requests. Unbounded, 300
// entries of a megabyte each would be rewritten with every change of the
// store; the texts the panel writes itself stay far below this.
constexpr size_t kMaxActivityText = 1024;

}  // namespace

void Data::Log(const std::string& user, const std::string& text) {
  store::Activity entry;
  entry.Time = base::Time::Now();
  entry.User = user;
  entry.Text = base::CutText(text, kMaxActivityText);
  Activity.insert(Activity.begin(), std::move(entry));
  if (Activity.size() > 300) Activity.resize(300);
}

void Data::PruneSessions() {
  const base::Time now = base::Time::Now();
  for (auto it = Sessions.begin(); it != Sessions.end();) {
    if (it->second.Expires.Before(now)) {
      it = Sessions.erase(it);
    } else {
      ++it;
    }
  }
}

int Data::FindDomain(const std::string& name) const {
  for (size_t i = 0; i < Domains.size(); ++i)
    if (Domains[i].Name == name) return static_cast<int>(i);
  return -1;
}

int Data::FindDB(const std::string& name) const {
  for (size_t i = 0; i < DBs.size(); ++i)
    if (DBs[i].Name == name) return static_cast<int>(i);
  return -1;
}

int Data::FindServer(const std::string& id) const {
  for (size_t i = 0; i < Servers.size(); ++i)
    if (Servers[i].ID == id) return static_cast<int>(i);
  return -1;
}

void Data::SortDomains() {
  // std::string compares bytes as unsigned char, which is the order wanted.
  std::stable_sort(Domains.begin(), Domains.end(),
                   [](const Domain& a, const Domain& b) { return a.Name < b.Name; });
}

}  // namespace store
