// The preview picture of a site's start page: a headless browser, run as
// the unprivileged user nobody against this server, takes a screenshot that
// is scaled to 640 x 400 and kept as <data>/shots/<domain>.jpg for the web
// side to serve. Actions shot.status and shot.take; shot.setup installs a
// browser (shot_setup.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "hosting/hostagent/shots/picture.h"

namespace hostagent {

// The browsers looked for, in order of preference.
const std::vector<std::string>& rendererPaths();
// The first of paths that exists and is not a folder; "" when none does.
std::string shotRenderer(const std::vector<std::string>& paths = rendererPaths());

// <data>/shots/<domain>.jpg
std::string shotFile(const std::string& domain);

// Stores the picture as domain's JPEG (quality 82) in the pictures folder,
// which the web user owns: written under a fresh name without following
// links, handed to the panel user, renamed into place.
base::Error writeShot(const std::string& domain, const Picture& p);

// The command line for the renderer at path; out is the PNG to write.
std::vector<std::string> shotArgs(const std::string& renderer, const std::string& domain, const std::string& url,
                                  const std::string& tmp, const std::string& out);

// How the browser is run; the action uses the defaults.
struct ShotRun {
  std::vector<std::string> renderers = rendererPaths();  // the first that exists is run
  std::chrono::milliseconds limit{45 * 1000};  // then the whole process group is killed
  uid_t uid = 65534;                          // nobody
  gid_t gid = 65534;
};

// The body of shot.take outside test mode.
base::Error takeShot(const std::string& domain, bool ssl, const ShotRun& run = {});

// Registers shot.status, shot.take and shot.setup.
void registerShotActions();

}  // namespace hostagent
