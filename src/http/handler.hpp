// What a request handler sees of HTTP: the request's method and URL, and a
// writer for the answer. No sockets and no library types, so handlers are
// tested without I/O.
#pragma once

#include <string>
#include <string_view>

#include "http/url.hpp"

namespace http {

// One request as the handler sees it, valid for the handler call only.
struct request {
  std::string_view method;
  const http::url& url;
};

// Collects a handler's answer: a status and body bytes.
class response_writer {
 public:
  explicit response_writer(std::string& body) : body_(body) {}

  // Sets the status code. Only the first call counts, and only before the
  // first body byte; without one the status is 200.
  void set_status(int code) {
    if (status_ == 0 && !wrote_) status_ = code;
  }

  // Appends bytes to the body.
  void write(std::string_view bytes) {
    wrote_ = true;
    body_ += bytes;
  }

  // The status the answer goes out with.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  std::string& body_;
  int status_ = 0;
  bool wrote_ = false;
};

// A reference to any object with `void ServeHTTP(response_writer&, const
// request&) const`. The object must outlive every use of the reference.
class handler {
 public:
  template <class Handler>
    requires requires(const Handler& h, response_writer& w, const request& r) { h.ServeHTTP(w, r); }
  handler(const Handler& object)  // NOLINT: converts implicitly, like a reference
      : object_(&object), serve_([](const void* self, response_writer& w, const request& r) {
          static_cast<const Handler*>(self)->ServeHTTP(w, r);
        }) {}

  void ServeHTTP(response_writer& w, const request& r) const { serve_(object_, w, r); }

 private:
  const void* object_;
  void (*serve_)(const void*, response_writer&, const request&);
};

}  // namespace http
