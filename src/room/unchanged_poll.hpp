// The guest's poll answered from prebuilt bytes: GET /v1/turns that carries the guest key and the
// current tag, answered 304 without going through the routes.
#pragma once

#include "http/http1_head.hpp"
#include "room/room.hpp"

namespace orvi::room {

// A provider for the HTTP/1.1 session that gives the 304 head secure(as_handler(routes(r))) sends to
// GET /v1/turns whose Authorization is the guest's bearer key (compared in a time that depends on the
// lengths alone) and whose If-None-Match is the current tag; null for every other request. The head
// is built once per revision, on the first poll that finds it, and shared by all threads. r must
// outlive the provider.
http::prebuilt_provider unchanged_poll(const room& r);

}  // namespace orvi::room
