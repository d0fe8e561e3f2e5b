/*
 * Sends one HTTP request through libcurl, which curl() opens with dlopen and resolves into a table
 * of function pointers on first use; later calls reuse that table or its stored error text.
 * perform() checks the headers and builds a fresh easy handle. It sets the handle's options from
 * the Request, streams the body through collect() (which enforces the byte bound) and, when asked,
 * through report_progress() (which can cancel). It then turns libcurl's result into an Outcome.
 * The table is shared by the whole process, while each perform() owns its handle, header list,
 * error buffer and body state.
 */
#include "lib/http/http.h"

#include <dlfcn.h>

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace velmaris::http {
namespace {

// The entry points of libcurl that this client uses, resolved once.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string error;  // why libcurl is unusable; empty when it is ready
};

// Guards the single load attempt; a failed load is not retried, and its error text stays in the
// table for every later call.
std::once_flag loading;
// Set as soon as dlopen succeeds, before any entry point is resolved, so curl_loaded() reports the
// load even when a later step leaves an error.
std::atomic<bool> loaded{false};

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Loaded and initialised on first use, never unloaded (a request may still run at exit).
const Curl& curl() {
  static Curl* c = new Curl();
  // Concurrent first callers block here until the lambda finishes, so each caller sees either a
  // complete table or its error.
  std::call_once(loading, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      c->error = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
      return;
    }
    loaded.store(true);
    // The && chain stops at the first missing symbol and leaves the later pointers null; the error
    // text then makes perform() return before any of them is used.
    const bool all = resolve(lib, "curl_global_init", c->global_init) &&
                     resolve(lib, "curl_easy_init", c->easy_init) &&
                     resolve(lib, "curl_easy_setopt", c->easy_setopt) &&
                     resolve(lib, "curl_easy_perform", c->easy_perform) &&
                     resolve(lib, "curl_easy_getinfo", c->easy_getinfo) &&
                     resolve(lib, "curl_easy_cleanup", c->easy_cleanup) &&
                     resolve(lib, "curl_easy_strerror", c->easy_strerror) &&
                     resolve(lib, "curl_slist_append", c->slist_append) &&
                     resolve(lib, "curl_slist_free_all", c->slist_free_all);
    if (!all) {
      c->error = "cannot load libcurl: missing entry points";
      return;
    }
    // Runs once per process inside call_once, so curl_global_init never runs alongside another
    // libcurl call.
    if (CURLcode code = c->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      c->error = std::string("cannot initialise libcurl: ") + c->easy_strerror(code);
    }
  });
  return *c;
}

// The body as it arrives, within the request's bound.
struct Body {
  std::string* out;
  std::size_t max_bytes;
  bool too_large = false;
};

// The libcurl write callback receives size * count bytes per call, and returning fewer than n
// aborts the transfer. With max_bytes 999 and a 1000-byte body, the chunk that would pass 999 is
// refused whole, and none of it is appended.
size_t collect(char* data, size_t size, size_t count, void* target) {
  Body& body = *static_cast<Body*>(target);
  const std::size_t n = size * count;
  if (body.max_bytes != 0 && body.out->size() + n > body.max_bytes) {
    body.too_large = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  body.out->append(data, n);
  return n;
}

// A nonzero return makes libcurl abort the transfer; the upload counts are ignored, so received
// and total are the download's.
int report_progress(void* target, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const std::function<bool(std::uint64_t, std::uint64_t)>*>(target);
  return progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total)) ? 0 : 1;
}

}  // namespace

bool curl_loaded() { return loaded.load(); }

Outcome perform(const Request& request) {
  const Curl& c = curl();
  if (!c.error.empty()) return {std::nullopt, c.error, false};

  // easy_cleanup frees the handle on every return path below, the early error returns included.
  std::unique_ptr<CURL, void (*)(CURL*)> handle(c.easy_init(), c.easy_cleanup);
  if (!handle) return {std::nullopt, "cannot create a libcurl handle", false};
  CURL* h = handle.get();

  // A line break or NUL in a header would end the header early and make the rest of the text
  // a header (or a request) of its own.
  for (const Header& header : request.headers) {
    // The length-3 string_view keeps NUL in the set; a plain "\r\n\0" pointer would end at the NUL
    // and test only CR and LF.
    if ((header.name + header.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return {std::nullopt, "header " + header.name + " holds a line break or NUL", false};
    }
  }

  curl_slist* header_list = nullptr;
  for (const Header& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    header_list = c.slist_append(header_list, line.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(header_list, c.slist_free_all);

  Response response;
  // libcurl writes its detailed message here during easy_perform; the buffer lives until this call
  // returns.
  char error_text[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters when several threads call
  // perform().
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  Body body{&response.body, request.max_body_bytes};
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (request.https_only) c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  if (!request.ca_file.empty()) c.easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.stall_timeout.count() > 0) {
    // Less than 1 byte per second for stall_timeout seconds aborts with CURLE_OPERATION_TIMEDOUT
    // and an "Operation too slow" message, which the error handling below tells apart from the
    // overall timeout.
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  if (request.progress) {
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &report_progress);
    // Passes the std::function itself; report_progress casts the pointer back, so its type there
    // must match Request::progress.
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &request.progress);
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (headers) c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.follow_redirects) {
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  }
  if (request.method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; request.body stays alive until perform() returns because
    // the request is held by reference.
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (CURLcode code = c.easy_perform(h); code != CURLE_OK) {
    // Checked first because the refused chunk surfaces as a write error, and libcurl's text for
    // that would otherwise replace the bound message.
    if (body.too_large) {
      return {std::nullopt, "response larger than " + std::to_string(request.max_body_bytes) + " bytes", false};
    }
    // Both time-outs share one code; a set stall_timeout and the message prefix identify the
    // low-speed abort. With stall_timeout 1s the text is "timed out: no data for 1 s".
    if (code == CURLE_OPERATION_TIMEDOUT && request.stall_timeout.count() > 0 &&
        std::string_view(error_text).starts_with("Operation too slow")) {
      return {std::nullopt, "timed out: no data for " + std::to_string(request.stall_timeout.count()) + " s", true};
    }
    // Prefers the detailed buffer text and falls back to libcurl's generic text for the code when
    // the buffer stayed empty.
    return {std::nullopt, error_text[0] != '\0' ? std::string(error_text) : c.easy_strerror(code),
            code == CURLE_OPERATION_TIMEDOUT};
  }
  // Any status, 4xx and 5xx included, counts as a response; only a transfer that fails makes an
  // error.
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return {std::move(response), {}, false};
}

}  // namespace velmaris::http
