// stats/server.json: loaded at start, written every few samples.
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/times.h"
#include "paths/paths.h"
#include "stats/sampler.h"

namespace stats {

void Sampler::Load() {
  const std::string path = HistoryPath();
  auto content = base::ReadFile(path);
  if (content.err) {
    if (!base::IsNotExist(content.err)) {
      base::Logf("Statistik: Verlauf nicht lesbar ({}), die Aufzeichnung beginnt neu", content.err.text());
    }
    return;
  }
  History loaded;
  if (base::Error e = base::json::Unmarshal(content.value, loaded)) {
    // Set the damaged file aside rather than overwrite it at the next save,
    // so that it can still be looked at; the sampler starts afresh.
    const std::string aside =
        path + ".corrupt-" + base::Time::FromUnix(clock_.Unix()).Format("%Y%m%d-%H%M%S");
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      base::Logf("Statistik: {} ist beschädigt ({}), beiseitegelegt als {}; die Aufzeichnung beginnt neu", path,
                 e.text(), base::Base(aside));
    } else {
      base::Logf("Statistik: {} ist beschädigt ({}) und ließ sich nicht beiseitelegen; die Aufzeichnung beginnt neu",
                 path, e.text());
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  history_ = std::move(loaded);
}

void Sampler::Save() {
  std::string content;
  {
    std::lock_guard<std::mutex> lock(mu_);
    content = base::json::Marshal(history_);
  }
  const std::string path = HistoryPath();
  (void)base::MkdirAll(base::Dir(path), 0750);
  base::Error e = base::WriteFileAtomic(path, path + ".tmp", content, 0640);
  if (e && !saveFailing_) base::Logf("Statistik: Verlauf nicht gespeichert: {}", e.text());
  if (!e && saveFailing_) base::Logf("Statistik: Verlauf wieder gespeichert");
  saveFailing_ = static_cast<bool>(e);
}

}  // namespace stats
