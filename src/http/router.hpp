// The request router shared by every server: method and path patterns, path cleaning, 301, 404, 405.
#pragma once

#include "http/message.hpp"

#include <string>
#include <vector>

namespace orvi::http {

class router {
 public:
  // Registers a pattern: an optional method and a blank, then a path. "GET /a" matches GET and HEAD
  // on /a alone; "/a/" matches every method on /a/ and every path below it; "/{$}" matches "/" alone.
  // Routes are added at start and never change while serving.
  void add(std::string_view pattern, handler h);

  // What the router decides for a method and a path, before any handler runs.
  struct decision {
    enum kind_t { serve, redirect, not_found, method_not_allowed } kind = not_found;
    const handler* target = nullptr;  // for serve
    std::string location;             // for redirect: escaped path and the query, if any
    std::string allow;                // for method_not_allowed: "GET, HEAD, POST"
  };
  decision route(std::string_view method, std::string_view path, std::string_view query) const;

  // Serves a request by the decision above.
  asio::awaitable<void> serve(request& req, response& res) const;

 private:
  struct entry {
    std::string method;  // empty: every method
    std::string path;
    bool subtree = false;  // path ends in a slash
    handler target;
  };
  // The most specific route for the method and the path, or nullptr.
  const entry* find(std::string_view method, std::string_view path) const;

  std::vector<entry> routes_;
};

// A router as a shareable handler.
handler as_handler(router r);

// Writes the plain-text 404 "404 page not found".
void not_found(response& res);

}  // namespace orvi::http
