/*
 * Supplies the certificate and key for HTTPS as PEM texts. loadOrCreateCert first tries the pair
 * on disk; if loading fails for whatever reason, it generates a self-signed one, moves the old
 * files aside, writes the new ones and reads them back through loadX509KeyPair, so both paths end
 * in the same check. The generated certificate names the host, localhost and the addresses from
 * localIPs. OpenSSL objects are mostly held in owning pointers, and failures pass through
 * sslError, which also empties the thread's error queue.
 */
#include "web/cert.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/files.h"
#include "base/identity.h"
#include "base/log.h"
#include "paths/paths.h"

namespace web {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// OpenSSL's reason for the last failure; the queue is emptied so it cannot
// be mistaken later for a failure of the TLS layer on this thread.
std::string sslError() {
  unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf[0] ? std::string(buf) : std::string("unbekannter Fehler");
}

// An encrypted key would make OpenSSL ask on the terminal; refuse instead.
int noPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the string's own memory without copying it, so text must outlive the BIO.
BIOPtr memBIO(const std::string& text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's buffer, hence the copy into a string before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string hostName() {
  char buf[256] = "";
  // The last byte stays out of reach and zero, so even a truncated name is terminated. An empty
  // result makes the certificate go without CN and host DNS entry.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Error addExtension(X509* x, int nid, void* value, bool critical) {
  // Encodes value into the certificate without taking it over, so the caller still frees it.
  // X509V3_ADD_DEFAULT fails if the extension is already there.
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return base::Error("Zertifikat: Erweiterung nicht gesetzt: " + sslError());
  }
  return {};
}

struct NewPair {
  std::string certPEM, keyPEM;
};

base::Result<NewPair> makeSelfSigned() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error("Schlüssel erzeugen: " + sslError());

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return base::Error("Zertifikat: " + sslError());

  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Error("Zufallszahl: " + sslError());
  // BN_bin2bn reads the first byte as the most significant one, so clearing its two top bits (0xff
  // becomes 0x3f) leaves 62 random bits and a positive number.
  serial[0] &= 0x3f;  // uniform in [0, 2^62)
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    return base::Error("Zertifikat: Seriennummer: " + sslError());
  }

  const std::string host = hostName();
  // This pointer belongs to the certificate: entries added through it change the subject directly,
  // and it must not be freed.
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string org = base::ProductName;
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  if (!host.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                               -1, 0);
  }
  // Issuer equal to subject is what marks the certificate as self-signed. The name is copied here,
  // so its entries must be complete before this call.
  if (X509_set_issuer_name(x.get(), name) != 1) return base::Error("Zertifikat: " + sslError());

  const time_t now = ::time(nullptr);
  struct tm later;
  ::localtime_r(&now, &later);
  // Ten calendar years at the same local clock time; tm_isdst = -1 lets mktime work out whether
  // summer time applies on that day. 29 February becomes 1 March, since ten years after a leap
  // year is never one.
  later.tm_year += 10;
  later.tm_isdst = -1;
  const time_t until = ::mktime(&later);
  // Starting an hour back keeps the certificate valid for clients whose clock runs up to an hour
  // behind.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), until)) {
    return base::Error("Zertifikat: Gültigkeit: " + sslError());
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return base::Error("Zertifikat: " + sslError());

  {
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set_bit(usage, 0, 1);  // digitalSignature
    // The error is held until usage is freed, so the early return does not leak it; the next two
    // blocks do the same.
    base::Error e = addExtension(x.get(), NID_key_usage, usage, true);
    ASN1_BIT_STRING_free(usage);
    if (e) return e;
  }
  {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
    base::Error e = addExtension(x.get(), NID_ext_key_usage, eku, false);
    // OBJ_nid2obj returned a pointer to OpenSSL's static table; ASN1_OBJECT_free leaves such
    // entries alone.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    if (e) return e;
  }
  {
    GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
    // Ownership moves inward: g takes over s and sans takes over g, so the one GENERAL_NAMES_free
    // below releases everything.
    auto addDNS = [&](const std::string& dns) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(sans, g);
    };
    if (!host.empty()) addDNS(host);  // an empty DNS name would make the certificate invalid
    addDNS("localhost");
    for (const auto& ip : localIPs()) {
      ASN1_OCTET_STRING* o = a2i_IPADDRESS(ip.c_str());
      if (!o) {
        // An address that does not parse is merely left out, and its error must not linger in the
        // queue for a later sslError to report.
        ERR_clear_error();
        continue;
      }
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_IPADD, o);
      sk_GENERAL_NAME_push(sans, g);
    }
    base::Error e = addExtension(x.get(), NID_subject_alt_name, sans, false);
    GENERAL_NAMES_free(sans);
    if (e) return e;
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, so success is any positive value.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return base::Error("Zertifikat signieren: " + sslError());

  NewPair out;
  BIOPtr certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1) return base::Error("Zertifikat: " + sslError());
  out.certPEM = bioText(certBio.get());

  // SEC 1 form ("EC PRIVATE KEY"), as the files have always held it.
  unsigned char* der = nullptr;
  size_t derLen = 0;
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  // A null enc skips the encoding and is accepted by the free below, so both failures end in the
  // same check.
  const bool encoded = enc && OSSL_ENCODER_to_data(enc, &der, &derLen) == 1;
  OSSL_ENCODER_CTX_free(enc);
  if (!encoded) return base::Error("Schlüssel speichern: " + sslError());
  BIOPtr keyBio(BIO_new(BIO_s_mem()));
  const bool written = keyBio && PEM_write_bio(keyBio.get(), "EC PRIVATE KEY", "", der, static_cast<long>(derLen)) > 0;
  // der holds the bare private key, so it is overwritten before being released, whether or not the
  // PEM was written.
  OPENSSL_clear_free(der, derLen);
  if (!written) return base::Error("Schlüssel speichern: " + sslError());
  out.keyPEM = bioText(keyBio.get());
  return out;
}

// Keeps a file that is about to be replaced under name.bak.
base::Error keepOld(const std::string& path) {
  if (!base::FileExists(path)) return {};
  // rename replaces an earlier .bak, so only the latest predecessor is kept.
  if (::rename(path.c_str(), (path + ".bak").c_str()) != 0) return base::ErrnoError("rename", path, errno);
  return {};
}

}  // namespace

base::Result<TLSPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certText = base::ReadFile(certFile);
  if (certText.err) return certText.err;
  auto keyText = base::ReadFile(keyFile);
  if (keyText.err) return keyText.err;

  BIOPtr certBio = memBIO(certText.value);
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return base::Error("tls: kein Zertifikat in " + certFile + ": " + sslError());
  // Further blocks are the chain; each must be a certificate too.
  while (true) {
    // Reading goes on where the previous block ended. The parsed certificate is dropped at once;
    // only its readability matters.
    X509Ptr more(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (more) continue;
    // Peeking leaves the queue intact for sslError below. "No start line" means that no further
    // block follows, the normal end of the file.
    unsigned long err = ERR_peek_last_error();
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;
    }
    return base::Error("tls: ungültige Kette in " + certFile + ": " + sslError());
  }

  BIOPtr keyBio = memBIO(keyText.value);
  PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return base::Error("tls: kein privater Schlüssel in " + keyFile + ": " + sslError());
  // Compares the public key in the leaf with that of the private key, so the leaf must be the
  // first certificate in the file, ahead of its chain.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("tls: der private Schlüssel passt nicht zum Zertifikat");
  }
  // Returns the texts as read, so the chain blocks stay in certPEM.
  return TLSPair{std::move(certText.value), std::move(keyText.value)};
}

base::Result<TLSPair> loadOrCreateCert() {
  const std::string dir = paths::Join(paths::Etc(), "tls");
  const std::string certFile = paths::Join(dir, "cert.pem");
  const std::string keyFile = paths::Join(dir, "key.pem");
  auto loaded = loadX509KeyPair(certFile, keyFile);
  if (loaded.ok()) return loaded;

  base::Logf("Erzeuge selbstsigniertes Zertifikat in {}", dir);
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  auto pair = makeSelfSigned();
  if (pair.err) return pair.err;
  // Whatever stood there may be an administrator's pair that only failed to
  // load for now (a wrong file mode, a key from another renewal): keep it.
  if (base::Error e = keepOld(certFile)) return e;
  if (base::Error e = keepOld(keyFile)) return e;
  if (base::Error e = base::WriteFileAtomic(certFile, certFile + ".tmp", pair.value.certPEM, 0644)) return e;
  // The key is readable by its owner only, unlike the certificate with 0644.
  if (base::Error e = base::WriteFileAtomic(keyFile, keyFile + ".tmp", pair.value.keyPEM, 0600)) return e;
  return loadX509KeyPair(certFile, keyFile);
}

std::vector<std::string> localIPs() {
  // Seeded up front, so the list is never empty, even when the interfaces cannot be read.
  std::vector<std::string> out{"127.0.0.1"};
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127) continue;
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // inet_ntop writes no zone, so a link-local address appears as plain fe80::… without its
    // interface.
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace web
