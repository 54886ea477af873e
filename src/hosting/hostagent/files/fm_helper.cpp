/*
 * Turns one argument list into one file operation. The path is resolved lexically against the site
 * root first, then the operation name is checked, and only then is the site opened, so a bad
 * request fails before any descriptor exists. The opened site lives until the chosen operation
 * returns, and that operation's error is handed back unchanged.
 */
#include "hosting/hostagent/files/fm_helper.h"

#include "base/text.h"
#include "hosting/hostagent/files/fm_ops.h"

namespace hostagent {

base::Error FMHelper(const std::vector<std::string>& args) { return FMHelperIO(args, 0, 1); }

base::Error FMHelperIO(const std::vector<std::string>& args, int in, int out) {
  if (args.size() < 3) return base::Error("fm: zu wenige Argumente");
  const std::string& op = args[0];
  const std::string root = base::CleanPath(args[1]);
  // An invalid path is reported before an unknown operation.
  auto p = fmResolve(root, args[2]);
  if (p.err) return p.err;
  const std::string arg = args.size() > 3 ? args[3] : "";
  // An operation needs both an entry here and a branch below. The last return has no test of its
  // own: a name listed here without a branch would run as a download.
  static const char* const kOps[] = {"list",   "read", "write", "touch",  "mkdir",   "chmod",   "delete",
                                     "rename", "copy", "zip",   "search", "extract", "download"};
  bool known = false;
  for (const char* k : kOps) known = known || op == k;
  if (!known) return base::Error("fm: unbekannte Operation " + op);
  auto site = fm::Site::open(root);
  if (site.err) return site.err;
  const fm::Site& s = site.value;
  if (op == "list") return fm::list(s, p.value, out);
  if (op == "read") return fm::read(s, p.value, out);
  if (op == "write") return fm::write(s, p.value, in);
  if (op == "touch") return fm::touch(s, p.value);
  if (op == "mkdir") return fm::makeDir(s, p.value);
  if (op == "chmod") return fm::chmod(s, p.value, arg);
  if (op == "delete") return fm::remove(s, p.value);
  if (op == "rename") return fm::rename(s, p.value, arg);
  if (op == "copy") return fm::copy(s, p.value, arg);
  if (op == "zip") return fm::zip(s, p.value, arg);
  if (op == "search") return fm::search(s, p.value, arg, out);
  if (op == "extract") return fm::extract(s, p.value);
  return fm::download(s, p.value, out);
}

}  // namespace hostagent
