#include "lib/http/http.h"

#include <dlfcn.h>

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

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

std::once_flag loading;
std::atomic<bool> loaded{false};

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Loaded and initialised on first use, never unloaded (a request may still run at exit).
const Curl& curl() {
  static Curl* c = new Curl();
  std::call_once(loading, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      c->error = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
      return;
    }
    loaded.store(true);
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
    if (CURLcode code = c->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      c->error = std::string("cannot initialise libcurl: ") + c->easy_strerror(code);
    }
  });
  return *c;
}

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

bool curl_loaded() { return loaded.load(); }

Outcome perform(const Request& request) {
  const Curl& c = curl();
  if (!c.error.empty()) return {std::nullopt, c.error, false};

  std::unique_ptr<CURL, void (*)(CURL*)> handle(c.easy_init(), c.easy_cleanup);
  if (!handle) return {std::nullopt, "cannot create a libcurl handle", false};
  CURL* h = handle.get();

  curl_slist* header_list = nullptr;
  for (const Header& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    header_list = c.slist_append(header_list, line.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(header_list, c.slist_free_all);

  Response response;
  char error_text[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  if (headers) c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.follow_redirects) {
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (CURLcode code = c.easy_perform(h); code != CURLE_OK) {
    return {std::nullopt, error_text[0] != '\0' ? std::string(error_text) : c.easy_strerror(code),
            code == CURLE_OPERATION_TIMEDOUT};
  }
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return {std::move(response), {}, false};
}

}  // namespace velmaris::http
