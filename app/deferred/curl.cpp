// libcurl's functions the program calls, forwarded to the library opened on first use. The names
// of the three functions that take a trailing argument are in brackets: the header makes them
// macros.

#include <curl/curl.h>

#include "deferred_library.hpp"

#include <cstdarg>

extern "C" {

CURLcode curl_global_init(long flags) {
  OMBRIX_DEFERRED(curl, curl_global_init);
  return real(flags);
}

CURL* curl_easy_init() {
  OMBRIX_DEFERRED(curl, curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* handle) {
  OMBRIX_DEFERRED(curl, curl_easy_cleanup);
  real(handle);
}

void curl_easy_reset(CURL* handle) {
  OMBRIX_DEFERRED(curl, curl_easy_reset);
  real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  OMBRIX_DEFERRED(curl, curl_easy_perform);
  return real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  OMBRIX_DEFERRED(curl, curl_easy_strerror);
  return real(code);
}

// One argument follows the option, of the type the option's number range names: the library
// reads it the same way.
CURLcode (curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  OMBRIX_DEFERRED(curl, curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(handle, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(handle, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(handle, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(handle, option, va_arg(ap, curl_off_t));
  else
    rc = real(handle, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// Every information item is written through one pointer.
CURLcode (curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  OMBRIX_DEFERRED(curl, curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = real(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLSH* curl_share_init() {
  OMBRIX_DEFERRED(curl, curl_share_init);
  return real();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  OMBRIX_DEFERRED(curl, curl_share_cleanup);
  return real(share);
}

// What to share is an int, the lock functions are functions, the user data a pointer.
CURLSHcode (curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  OMBRIX_DEFERRED(curl, curl_share_setopt);
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = real(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = real(share, option, va_arg(ap, void (*)()));
      break;
    default:
      rc = real(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  OMBRIX_DEFERRED(curl, curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  OMBRIX_DEFERRED(curl, curl_slist_free_all);
  real(list);
}

void curl_free(void* p) {
  OMBRIX_DEFERRED(curl, curl_free);
  real(p);
}

CURLU* curl_url() {
  OMBRIX_DEFERRED(curl, curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  OMBRIX_DEFERRED(curl, curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  OMBRIX_DEFERRED(curl, curl_url_get);
  return real(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  OMBRIX_DEFERRED(curl, curl_url_set);
  return real(url, what, part, flags);
}

}  // extern "C"
