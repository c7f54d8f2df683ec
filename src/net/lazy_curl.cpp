// libcurl, and the thirty libraries it brings (two TLS stacks, Kerberos, LDAP, SSH, ...), load
// the first time a request needs them, so a command that makes none starts without paying for
// them. kv_net links no libcurl: these definitions of the libcurl functions the HTTP client
// calls open the library on first use and forward to it. A libcurl function used anywhere else
// needs its line here (the link says which is missing).
#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/shared_library.h"

namespace kv::net {
namespace {

// The ABI the headers describe, under the name the system's loader knows it by.
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <class F>
F lazyCurl(const char* name) {
  auto fn = platform::LibraryFunction(kCurlLibrary, name);
  if (!fn) {
    // As the system's loader would have refused to start the program without it.
    std::fprintf(stderr, "error while loading shared libraries: %s\n", fn.error().What().c_str());
    std::_Exit(127);
  }
  return reinterpret_cast<F>(*fn);
}

}  // namespace
}  // namespace kv::net

// The names are in parentheses: curl.h defines the variadic ones as macros as well.
#define KV_LAZY_CURL(ret, name, params, args)                       \
  ret(name) params {                                                \
    static const auto fn = kv::net::lazyCurl<ret(*) params>(#name); \
    return fn args;                                                 \
  }

KV_LAZY_CURL(CURLcode, curl_global_init, (long flags), (flags))
KV_LAZY_CURL(CURL*, curl_easy_init, (), ())
KV_LAZY_CURL(void, curl_easy_cleanup, (CURL * curl), (curl))
KV_LAZY_CURL(void, curl_easy_reset, (CURL * curl), (curl))
KV_LAZY_CURL(const char*, curl_easy_strerror, (CURLcode code), (code))
KV_LAZY_CURL(CURLM*, curl_multi_init, (), ())
KV_LAZY_CURL(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
KV_LAZY_CURL(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
KV_LAZY_CURL(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
KV_LAZY_CURL(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
KV_LAZY_CURL(CURLMcode, curl_multi_poll,
             (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
              int timeout_ms, int* ret),
             (multi, extra_fds, extra_nfds, timeout_ms, ret))
KV_LAZY_CURL(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
KV_LAZY_CURL(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
KV_LAZY_CURL(const char*, curl_multi_strerror, (CURLMcode code), (code))
KV_LAZY_CURL(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data),
             (list, data))
KV_LAZY_CURL(void, curl_slist_free_all, (struct curl_slist * list), (list))
KV_LAZY_CURL(CURLU*, curl_url, (), ())
KV_LAZY_CURL(void, curl_url_cleanup, (CURLU * url), (url))
KV_LAZY_CURL(CURLUcode, curl_url_set,
             (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
             (url, what, part, flags))
KV_LAZY_CURL(CURLUcode, curl_url_get,
             (CURLU * url, CURLUPart what, char** part, unsigned int flags),
             (url, what, part, flags))
KV_LAZY_CURL(void, curl_free, (void* p), (p))

#undef KV_LAZY_CURL

// Each option's number says the type of its one argument (libcurl reads it by the same rule).
#define KV_LAZY_CURL_OPTION(ret, name, handle_type, option_type)                              \
  ret(name)(handle_type * handle, option_type option, ...) {                                  \
    static const auto fn = kv::net::lazyCurl<ret (*)(handle_type*, option_type, ...)>(#name); \
    va_list ap;                                                                               \
    va_start(ap, option);                                                                     \
    ret rc;                                                                                   \
    if (option < CURLOPTTYPE_OBJECTPOINT) {                                                   \
      rc = fn(handle, option, va_arg(ap, long));                                              \
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {                                          \
      rc = fn(handle, option, va_arg(ap, void*));                                             \
    } else if (option < CURLOPTTYPE_OFF_T) {                                                  \
      rc = fn(handle, option, va_arg(ap, void (*)()));                                        \
    } else if (option < CURLOPTTYPE_BLOB) {                                                   \
      rc = fn(handle, option, va_arg(ap, curl_off_t));                                        \
    } else {                                                                                  \
      rc = fn(handle, option, va_arg(ap, void*));                                             \
    }                                                                                         \
    va_end(ap);                                                                               \
    return rc;                                                                                \
  }

KV_LAZY_CURL_OPTION(CURLcode, curl_easy_setopt, CURL, CURLoption)
KV_LAZY_CURL_OPTION(CURLMcode, curl_multi_setopt, CURLM, CURLMoption)

#undef KV_LAZY_CURL_OPTION

// Every CURLINFO answer goes through a pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  static const auto fn = kv::net::lazyCurl<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  CURLcode rc = fn(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
