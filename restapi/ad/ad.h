#pragma once
// The directory-service routes: whether the server is joined to an Active
// Directory domain, join it, leave it. Administrators only. The domain
// administrator's password goes to the system on a program's standard input
// alone and is written as "***" wherever the request is logged.

#include "platform/http/context.h"

namespace nuvaro::restapi::ad {

void ADInfo(http::Context& c);   // GET /server/ad
void ADJoin(http::Context& c);   // PUT /server/ad
void ADLeave(http::Context& c);  // DELETE /server/ad

}  // namespace nuvaro::restapi::ad
