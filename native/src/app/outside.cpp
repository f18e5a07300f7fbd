/*
 * Resolves the settings of the outside services and runs single blocking HTTP requests through
 * libcurl. http_call checks the address first, then lets collect_bounded gather the answer into
 * the result's own body, and reports the outcome in HttpAnswer. Each call makes and frees its own
 * curl handle; only libcurl's global set-up is shared.
 */
#include "outside.hpp"

#include "framework/origin.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#ifndef TAVRO_PLATFORM_URL
#define TAVRO_PLATFORM_URL ""
#endif
#ifndef TAVRO_PLATFORM_PUBKEY
#define TAVRO_PLATFORM_PUBKEY ""
#endif
#ifndef TAVRO_ANALYTICS_URL
#define TAVRO_ANALYTICS_URL ""
#endif
#ifndef TAVRO_ANALYTICS_KEY
#define TAVRO_ANALYTICS_KEY ""
#endif

namespace tavro {

namespace {

std::string env_or(const char* name, const char* built_in) {
  // A variable that is set but empty counts as set and replaces the built-in value.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(built_in);
}

}  // namespace

std::size_t collect_bounded(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* c = static_cast<BoundedBody*>(ud);
  // Reaching the limit exactly is allowed: with a limit of 10 and 8 bytes held, a chunk of 2 is
  // kept and a chunk of 3 is refused whole. Returning 0 for a non-empty chunk makes libcurl abort
  // the transfer.
  if (c->body->size() + size * n > c->limit) {
    c->too_large = true;
    return 0;
  }
  c->body->append(p, size * n);
  return size * n;
}

std::string platform_base() { return env_or("TAVRO_PLATFORM_URL", TAVRO_PLATFORM_URL); }

std::string platform_public_key() {
#ifdef TAVRO_TEST_HOOKS
  // Tests sign their callbacks with a key of their own.
  if (const char* k = std::getenv("TAVRO_PLATFORM_PUBKEY")) return k;
#endif
  return TAVRO_PLATFORM_PUBKEY;
}

AnalyticsSettings analytics_settings() {
  return {env_or("TAVRO_ANALYTICS_URL", TAVRO_ANALYTICS_URL), env_or("TAVRO_ANALYTICS_KEY", TAVRO_ANALYTICS_KEY)};
}

bool loopback_url(const std::string& url) { return fw::loopback_url(url); }

bool transport_allowed(const std::string& url) {
  auto starts = [&](const char* p) { return url.rfind(p, 0) == 0; };
  return starts("https://") || (starts("http://") && loopback_url(url));
}

std::string answer_too_large(std::size_t limit) {
  return "the answer is larger than " + std::to_string(limit) + " bytes";
}

HttpAnswer http_call(const std::string& url, const std::optional<std::string>& body, long timeout_ms,
                     std::size_t max_answer_bytes) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer a;
  if (!transport_allowed(url)) {
    a.error = "address refused (https, or http on a loopback address only)";
    return a;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    a.error = "out of memory";
    return a;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" to larger posts and
    // waiting for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so the body must outlive
    // curl_easy_perform. The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback_url(url) ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  BoundedBody sink{&a.body, max_answer_bytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_bounded);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because the abort from collect_bounded otherwise shows up only as a general
  // write error.
  if (sink.too_large) {
    a.error = answer_too_large(max_answer_bytes);
    a.body.clear();
  } else if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    // Redirects are not followed, so a 302 arrives here and counts as ok. A 404 is a failure but
    // keeps its body, unlike the other failures, which clear it.
    a.ok = a.status < 400;
    if (!a.ok) a.error = "HTTP status " + std::to_string(a.status);
  } else {
    a.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!a.error.empty() && (a.error.back() == '\n' || a.error.back() == ' ')) a.error.pop_back();
    a.body.clear();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

}  // namespace tavro
