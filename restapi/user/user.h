#pragma once
// The user routes: administrators add and list users; a user reads, changes
// and deletes his own record, an administrator any. Every change is recorded
// in the event log.
//
// The last administrator can be neither deleted nor demoted: without one the
// public server initialisation would be open to any caller.

#include "platform/http/context.h"

namespace nuvaro::restapi::user {

// The codes of the five families.
enum Code : int {
  kAdd = 11001,
  kAddPwd = 11002,
  kAddAuthority = 11003,
  kAddSvcMode = 11004,
  kAddParam = 11005,
  kUpdate = 12001,
  kUpdateStore = 12002,
  kDel = 13001,
  kDelStore = 13002,
  kGet = 14001,
  kList = 15001,
};

void Add(http::Context& c);     // PUT /v1/user/:userID
void Del(http::Context& c);     // DELETE /v1/user/:userID
void Get(http::Context& c);     // GET /v1/user/:userID
void List(http::Context& c);    // POST /v1/users
void Update(http::Context& c);  // PATCH /v1/user/:userID

}  // namespace nuvaro::restapi::user
