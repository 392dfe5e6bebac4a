#pragma once
// Every answer of the shared-folder routes but success: HTTP status, code and
// message. A refused access rule answers the family's first code with 403.

#include <string_view>

#include "restapi/file/codes.h"

namespace nuvaro::restapi::shared {

using file::Answer;

namespace codes {
// GET /shared, /shared/:name
inline constexpr Answer GetNotAllowed{403, 61001, "not allowed authority"};
inline constexpr Answer GetInfo{500, 61001, "fail to get shared info"};
inline constexpr Answer GetUsage{500, 61002, "fail to get shared usage"};
// PATCH /shared/:name
inline constexpr Answer UpdateNotAllowed{403, 62001, "not allowed authority"};
inline constexpr Answer UpdateNewExists{400, 62001, "new shared dir exists"};
inline constexpr Answer UpdateLookup{500, 62001, "fail to update shared info"};
inline constexpr Answer UpdateMode{400, 62002, "invalid service mode"};
inline constexpr Answer UpdateFail{500, 62002, "fail to update shared info"};
inline constexpr Answer UpdateValidUsers{400, 62003, "invalid valid users format, validUsers={}, err={}"};
// PUT /shared/:name
inline constexpr Answer AddNoMode{400, 63001, "svcMode not set"};
inline constexpr Answer AddNotAllowed{403, 63001, "not allowed authority"};
inline constexpr Answer AddFail{500, 63001, "fail to add shared"};
inline constexpr Answer AddExists{400, 63002, "shared folder exists"};
inline constexpr Answer AddValidUsers{400, 63003, "invalid valid users format"};
// DELETE /shared/:name
inline constexpr Answer DeleteNotAllowed{403, 64001, "not allowed authority"};
inline constexpr Answer DeleteFail{500, 64001, "fail to delete shared"};
// GET /shareds
inline constexpr Answer ListNotAllowed{403, 65001, "not allowed authority"};
inline constexpr Answer ListInfo{500, 65001, "fail to get shared info"};
inline constexpr Answer ListUsage{500, 65002, "fail to get shared usage"};
// GET /shared/list, /shared/list/*folder
inline constexpr Answer FilesNotAllowed{403, 66001, "not allowed authority"};
inline constexpr Answer FilesRead{500, 66001, "fail to get shared file/folder list"};
inline constexpr Answer FilesStat{500, 66002, "fail to get file stat"};
}  // namespace codes

}  // namespace nuvaro::restapi::shared
