#pragma once
// The HTTP/1.1 server side: server loop over any net::Conn (Boost.Beast's
// parser and serializer underneath), router with middleware chains, a
// streaming multipart reader and static files.
//
//   auto r = std::make_shared<http::Router>();
//   r->Use([](http::Context& c) {             // global middleware
//     auto t0 = std::chrono::steady_clock::now();
//     c.Next();                               // the rest of the chain
//     log(c.Req().Method(), c.FullPath(), c.Writer().Status(), c.Writer().Size(), t0);
//   });
//   auto v1 = r->Group("/v1", checkToken);    // group middleware
//   v1.GET("/user/:userID", [](http::Context& c) {
//     c.Data(200, "application/json", render(c.Param("userID")));
//   });
//   v1.GET("/file/:userID/*path", [](http::Context& c) {
//     http::ServeFile(c, root + std::string(c.Param("path")));   // Range, 304, ...
//   });
//   r->NoRoute([](http::Context& c) { c.String(404, "nothing here"); });
//
//   http::Server srv(r, {.ReadHeaderTimeout = 30s});
//   auto ln = net::Listen("tcp", ":8080");     // or openssl::Listen for TLS
//   Result<void> result = srv.Serve(*ln);      // returns when the listener fails
//
// A handler reads the body on demand (c.Req().Read / ReadAll / Body()) and
// writes the answer through c.Writer() or the Context shorthands. A handler
// that throws gets a 500 when nothing was written yet, else its connection
// is closed; either way the server goes on.

#include "platform/http/context.h"    // IWYU pragma: export
#include "platform/http/multipart.h"  // IWYU pragma: export
#include "platform/http/router.h"     // IWYU pragma: export
#include "platform/http/server.h"     // IWYU pragma: export
#include "platform/http/static.h"     // IWYU pragma: export
