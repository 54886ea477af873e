#include "hosting/hostagent/php/archive_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/identity.h"
#include "base/sha256.h"
#include "base/text.h"
#include "hosting/hostagent/net/download.h"

namespace hostagent {

base::Result<CheckedDownload> downloadChecked(const std::string& url, const std::string& want, const std::string& tmpDir) {
  std::string name = base::Base(url.substr(0, url.find_first_of("?#")));
  if (name.empty() || name == "/" || name == "." || name == "..") name = "download";
  // A folder of its own, and the file created there exclusively: nobody can
  // have put a file or a link at the name before, and nobody but root can
  // change the file until dpkg has read it.
  std::string tmpl = tmpDir + "/" + base::ProgramName + "-php-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("mkdtemp", tmpl, errno);
  CheckedDownload d{tmpl, tmpl + "/" + name};
  const int fd = ::open(d.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    removeDownload(d);
    return base::ErrnoError("open", d.file, err);
  }
  ::close(fd);
  base::Error err = httpGet(url, d.file);
  if (!err) {
    auto content = base::ReadFile(d.file);
    if (content.err) {
      err = content.err;
    } else if (const std::string got = base::SHA256Hex(content.value); !want.empty() && got != base::ToLower(want)) {
      err = base::Error("SHA-256 stimmt nicht (erwartet " + want + ", erhalten " + got + ")");
    }
  }
  if (err) {
    removeDownload(d);
    return err;
  }
  return d;
}

void removeDownload(const CheckedDownload& d) {
  (void)::unlink(d.file.c_str());
  (void)::rmdir(d.dir.c_str());
}

}  // namespace hostagent
