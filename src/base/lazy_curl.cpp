// libcurl, loaded at its first use.
//
// libcurl as Debian builds it pulls in about thirty libraries (GnuTLS and
// p11-kit, Kerberos, LDAP, SASL, SSH, RTMP, …) whose loading and start-up
// cost each process about 4 MiB of memory, while most of this program's
// processes never make an outside request: the agent, the helper modes, the
// web process for most of its life. So the program is not linked against
// libcurl. These definitions of libcurl's functions load it on the first
// call and pass every call on; code includes <curl/curl.h> and calls
// libcurl as usual. A function missing here shows as an undefined reference
// when the program is linked: add it to the list below.
#define CURL_DISABLE_TYPECHECK  // the header's checking macros would rename the definitions below
#include <curl/curl.h>

#include <cstdarg>

#include "base/lazy_library.h"

namespace {

void* curlLibrary() {
  static void* lib = base::OpenLazyLibrary("libcurl.so.4");
  return lib;
}

template <class Fn>
Fn resolve(const char* name) {
  return base::LazySymbol<Fn>(curlLibrary(), name);
}

// What a caller sees when libcurl cannot be loaded.
constexpr const char* kCurlMissing = "libcurl nicht verfügbar";

}  // namespace

#define KOVRA_CURL_FORWARD(ret, name, params, args, missing) \
  KOVRA_LAZY_FORWARD(curlLibrary(), ret, name, params, args, missing)
#define KOVRA_CURL_FORWARD_VOID(name, params, args) KOVRA_LAZY_FORWARD_VOID(curlLibrary(), name, params, args)

KOVRA_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD_VOID(curl_global_cleanup, (void), ())
KOVRA_CURL_FORWARD(char*, curl_version, (void), (), const_cast<char*>(kCurlMissing))
KOVRA_CURL_FORWARD(curl_version_info_data*, curl_version_info, (CURLversion v), (v), nullptr)

KOVRA_CURL_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
KOVRA_CURL_FORWARD(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD_VOID(curl_easy_cleanup, (CURL * h), (h))
KOVRA_CURL_FORWARD(CURL*, curl_easy_duphandle, (CURL * h), (h), nullptr)
KOVRA_CURL_FORWARD_VOID(curl_easy_reset, (CURL * h), (h))
KOVRA_CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * h, int mask), (h, mask), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode c), (c), kCurlMissing)
KOVRA_CURL_FORWARD(char*, curl_easy_escape, (CURL * h, const char* s, int n), (h, s, n), nullptr)
KOVRA_CURL_FORWARD(char*, curl_easy_unescape, (CURL * h, const char* s, int n, int* out), (h, s, n, out), nullptr)
KOVRA_CURL_FORWARD_VOID(curl_free, (void* p), (p))

KOVRA_CURL_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s), nullptr)
KOVRA_CURL_FORWARD_VOID(curl_slist_free_all, (curl_slist * list), (list))

KOVRA_CURL_FORWARD(curl_mime*, curl_mime_init, (CURL * h), (h), nullptr)
KOVRA_CURL_FORWARD_VOID(curl_mime_free, (curl_mime * m), (m))
KOVRA_CURL_FORWARD(curl_mimepart*, curl_mime_addpart, (curl_mime * m), (m), nullptr)
KOVRA_CURL_FORWARD(CURLcode, curl_mime_name, (curl_mimepart * p, const char* s), (p, s), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD(CURLcode, curl_mime_filename, (curl_mimepart * p, const char* s), (p, s), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD(CURLcode, curl_mime_type, (curl_mimepart * p, const char* s), (p, s), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD(CURLcode, curl_mime_data, (curl_mimepart * p, const char* d, size_t n), (p, d, n), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD(CURLcode, curl_mime_filedata, (curl_mimepart * p, const char* f), (p, f), CURLE_FAILED_INIT)
KOVRA_CURL_FORWARD(CURLcode, curl_mime_headers, (curl_mimepart * p, curl_slist* h, int own), (p, h, own),
                   CURLE_FAILED_INIT)

KOVRA_CURL_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
KOVRA_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
KOVRA_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
KOVRA_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_INTERNAL_ERROR)
KOVRA_CURL_FORWARD(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd* fds, unsigned n, int ms, int* numfds),
                   (m, fds, n, ms, numfds), CURLM_INTERNAL_ERROR)
KOVRA_CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
KOVRA_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)
KOVRA_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
KOVRA_CURL_FORWARD(const char*, curl_multi_strerror, (CURLMcode c), (c), kCurlMissing)

KOVRA_CURL_FORWARD(CURLU*, curl_url, (void), (), nullptr)
KOVRA_CURL_FORWARD_VOID(curl_url_cleanup, (CURLU * u), (u))
KOVRA_CURL_FORWARD(CURLU*, curl_url_dup, (CURLU * u), (u), nullptr)
KOVRA_CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned flags),
                   (u, what, part, flags), CURLUE_OUT_OF_MEMORY)
KOVRA_CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned flags),
                   (u, what, part, flags), CURLUE_OUT_OF_MEMORY)
KOVRA_CURL_FORWARD(const char*, curl_url_strerror, (CURLUcode c), (c), kCurlMissing)

// The variadic setters take exactly one more argument, whose type the
// option's number tells (curl.h: CURLOPTTYPE_*): read as that type and
// passed on as it.
template <class Code, class Handle, class Option>
Code passOption(Code (*real)(Handle*, Option, ...), Handle* h, Option option, va_list ap) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return real(h, option, va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return real(h, option, va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return real(h, option, va_arg(ap, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return real(h, option, va_arg(ap, curl_off_t));
  return real(h, option, va_arg(ap, curl_blob*));
}

extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  static const Fn real = resolve<Fn>("curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = passOption(real, h, option, ap);
  va_end(ap);
  return rc;
}

extern "C" CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  using Fn = CURLMcode (*)(CURLM*, CURLMoption, ...);
  static const Fn real = resolve<Fn>("curl_multi_setopt");
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = passOption(real, m, option, ap);
  va_end(ap);
  return rc;
}

// Every kind of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Fn = CURLcode (*)(CURL*, CURLINFO, ...);
  static const Fn real = resolve<Fn>("curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(h, info, out);
}
