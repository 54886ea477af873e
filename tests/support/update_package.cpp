/*
 * Makes signed update packages in steps that a test can use singly or together. A spec becomes
 * manifest text, the text is signed through the openssl program, and both go into a zip beside the
 * payload. Since the entries exist as a plain list before they are written, a test can alter one
 * after signing. Failing openssl calls, and a zip that cannot be opened, throw.
 */
#include "support/update_package.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/testenv.h"

namespace testenv {

std::string TestUpdateKey() { return KOVRA_TEST_UPDATE_KEY; }
std::string TestKeyBinary() { return KOVRA_TESTKEY_BINARY; }
std::string NextLevelBinary() { return KOVRA_NEXT_BINARY; }
std::string NextLevelVersion() { return KOVRA_NEXT_VERSION; }
int64_t NextLevel() { return KOVRA_NEXT_LEVEL; }

void NewEd25519Key(const std::string& path) {
  auto made = base::RunProcess("openssl", {"genpkey", "-algorithm", "ed25519", "-out", path});
  if (!made.failure.empty()) throw std::runtime_error("openssl genpkey: " + made.output);
}

std::string PublicKeyOf(const std::string& keyPem) {
  base::ProcessOptions opts;
  // Standard error stays apart because output holds binary DER, which a warning mixed in would
  // spoil.
  opts.mergeStderr = false;
  auto der = base::RunProcess("openssl", {"pkey", "-in", keyPem, "-pubout", "-outform", "DER"}, opts);
  if (!der.failure.empty() || der.output.size() < 32) throw std::runtime_error("openssl pkey: " + der.errors);
  // The DER form of an Ed25519 public key is 44 bytes: a 12-byte header, then the raw 32-byte key.
  // Only that tail is kept, which makes 44 base64 characters.
  return base::Base64Encode(der.output.substr(der.output.size() - 32));
}

std::string SignEd25519(const std::string& keyPem, const std::string& message) {
  // The message goes through a file in a folder that is removed when this function returns or
  // throws.
  TempDir dir;
  WriteText(dir.sub("message"), message);
  base::ProcessOptions opts;
  opts.mergeStderr = false;
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  auto sig = base::RunProcess("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", keyPem, "-in", dir.sub("message")},
                              opts);
  // An Ed25519 signature is exactly 64 bytes; any other length counts as a failure.
  if (!sig.failure.empty() || sig.output.size() != 64) throw std::runtime_error("openssl pkeyutl: " + sig.errors);
  return base::Base64Encode(sig.output);
}

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("zip: " + path);
  }
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // The size belongs to the entry's header and must be set before that is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(a, entry);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string ManifestJSON(const PackageSpec& spec) {
  namespace json = base::json;
  std::vector<json::Object> files;
  for (const auto& [p, content] : spec.files) {
    // The hash is taken from the content in the spec, so a payload entry changed later no longer
    // matches the manifest.
    files.push_back(json::Object().set("path", p).set("sha256", base::SHA256Hex(content)));
  }
  // created is put between quotes as raw JSON without escaping, so it must not hold quotes,
  // backslashes or control characters.
  return json::Marshal(json::Object()
                           .set("name", spec.name)
                           .set("type", spec.type)
                           .set("version", spec.version)
                           .set("level", spec.level)
                           .set("requires_level", spec.requiresLevel)
                           .setRaw("created", json::Raw("\"" + spec.created + "\""))
                           .set("notes", spec.notes)
                           .set("files", files));
}

std::vector<ZipEntry> PackageEntries(const PackageSpec& spec, const std::string& keyPem) {
  // The text is made once, so that the bytes signed are the very bytes stored as manifest.json.
  const std::string manifest = ManifestJSON(spec);
  std::vector<ZipEntry> entries = {{"manifest.json", manifest}, {"manifest.sig", SignEd25519(keyPem, manifest)}};
  // The manifest lists "bin/kovra-amd64" while the zip holds it as "payload/bin/kovra-amd64".
  for (const auto& [p, content] : spec.files) entries.push_back({"payload/" + p, content});
  return entries;
}

void WritePackage(const std::string& path, const PackageSpec& spec, const std::string& keyPem) {
  WriteZip(path, PackageEntries(spec, keyPem));
}

}  // namespace testenv
