#pragma once
// The event-log routes: any caller records an event of his own (PUT
// /v1/event/:eventName), administrators page through the log (POST
// /v1/events; a caller who is not one is refused before the body is read).

#include "platform/http/context.h"

namespace nuvaro::restapi::event {

// The codes of the two families.
enum Code : int {
  kAdd = 31001,
  kAddName = 31002,
  kAddCategory = 31003,
  kAddRefused = 31005,
  kList = 35001,
};

void Add(http::Context& c);   // PUT /v1/event/:eventName
void List(http::Context& c);  // POST /v1/events

}  // namespace nuvaro::restapi::event
