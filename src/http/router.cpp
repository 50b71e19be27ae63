/*
 * Picks a handler for a method and a path, or answers with a redirect, a 404 or a 405.
 * Registration splits a pattern into method, path and match kind; a request is then decided in a
 * fixed order: unclean path, best route, missing trailing slash, wrong method, nothing found. The
 * decision is kept apart from serving, so it can be examined without running a handler.
 */
#include "http/router.hpp"

#include "http/path.hpp"
#include "http/reply.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace orvi::http {
namespace {

bool path_matches(std::string_view pattern, bool subtree, std::string_view path) {
  return subtree ? path.starts_with(pattern) : path == pattern;
}

// A GET route answers HEAD as well; a route without a method answers everything.
bool method_matches(std::string_view route_method, std::string_view method) {
  return route_method.empty() || route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

void router::add(std::string_view pattern, handler h) {
  entry e;
  auto blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    e.method = pattern.substr(0, blank);
    pattern.remove_prefix(blank + 1);
  }
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("bad route pattern");
  // A plain "/" ends in a slash and would be a subtree covering every rooted path, so the root
  // alone needs its own spelling, stored as an exact "/".
  if (pattern == "/{$}") {
    e.path = "/";
  } else {
    e.path = pattern;
    e.subtree = pattern.back() == '/';
  }
  e.target = std::move(h);
  routes_.push_back(std::move(e));
}

const router::entry* router::find(std::string_view method, std::string_view path) const {
  const entry* best = nullptr;
  for (const entry& e : routes_) {
    if (!method_matches(e.method, method) || !path_matches(e.path, e.subtree, path)) continue;
    // An exact path beats a subtree, a longer subtree a shorter one, a method a missing one.
    auto rank = [](const entry& x) { return std::tuple(!x.subtree, x.path.size(), !x.method.empty()); };
    // Tuples compare from left to right, so an exact "GET /files/special" outranks "GET /files/".
    // On equal rank the strict comparison keeps the route added first.
    if (!best || rank(e) > rank(*best)) best = &e;
  }
  return best;
}

router::decision router::route(std::string_view method, std::string_view path, std::string_view query) const {
  decision d;
  auto redirect = [&](std::string_view to) {
    d.kind = decision::redirect;
    d.location = escape_path(to);
    if (!query.empty()) d.location.append("?").append(query);
    return d;
  };
  if (!is_clean_path(path)) return redirect(clean_path(path));
  if (const entry* e = find(method, path)) {
    d.kind = decision::serve;
    // Points into routes_, so the decision is valid only while the router lives and no route is
    // added.
    d.target = &e->target;
    return d;
  }
  // "/a" where only the subtree "/a/" exists goes to "/a/".
  std::string slashed = std::string(path) + "/";
  // The lookup uses the request's method, so a subtree registered for another method gives no
  // redirect and falls through to the 405 check.
  if (const entry* e = find(method, slashed); e && e->subtree && e->path == slashed) return redirect(slashed);
  std::vector<std::string> methods;
  for (const entry& e : routes_) {
    if (!path_matches(e.path, e.subtree, path)) continue;
    // A route without a method would already have been found above, so no empty name gets in here.
    // Overlapping routes can repeat a name, which the sort and unique below remove.
    methods.push_back(e.method);
    if (e.method == "GET") methods.emplace_back("HEAD");
  }
  if (methods.empty()) return d;
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  d.kind = decision::method_not_allowed;
  for (const auto& m : methods) {
    if (!d.allow.empty()) d.allow += ", ";
    d.allow += m;
  }
  return d;
}

asio::awaitable<void> router::serve(request& req, response& res) const {
  decision d = route(req.method_text, req.path, req.query);
  switch (d.kind) {
    // The handler's awaitable outlives d, but the handler itself stays in routes_.
    case decision::serve: return (*d.target)(req, res);
    case decision::redirect:
      res.status = 301;
      res.headers.set(field::location, d.location);
      break;
    case decision::method_not_allowed:
      write_text(res, 405, "Method Not Allowed\n");
      res.headers.set(field::allow, d.allow);
      break;
    case decision::not_found: not_found(res); break;
  }
  return answered();
}

handler as_handler(router r) {
  // Copies of the handler share one router and keep it alive as long as any of them exists.
  auto shared = std::make_shared<const router>(std::move(r));
  return [shared](request& req, response& res) { return shared->serve(req, res); };
}

void not_found(response& res) { write_text(res, 404, "404 page not found\n"); }

}  // namespace orvi::http
