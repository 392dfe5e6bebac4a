#pragma once
// Every answer of the file routes but success: HTTP status, code and message.
// A refused access rule answers the family's first code with 403.

#include <string_view>

namespace nuvaro::restapi::file {

struct Answer {
  int status;
  int code;
  std::string_view msg;
};

namespace codes {
// GET /file/:userID
inline constexpr Answer UsageEmptyID{400, 21001, "userID is empty"};
inline constexpr Answer UsageNotAllowed{403, 21001, "not allowed authority"};
inline constexpr Answer UsageDiskSize{500, 21001, "fail to get user disk size"};
inline constexpr Answer UsageWalk{500, 21002, "fail to get user file usage"};
// PUT /file/:userID/*path
inline constexpr Answer UploadEmptyID{400, 22001, "userID is empty"};
inline constexpr Answer UploadNotAllowed{403, 22001, "not allowed authority"};
inline constexpr Answer UploadTempPath{500, 22001, "fail to get temp file path"};
inline constexpr Answer UploadEmptyPath{400, 22002, "path is empty"};
inline constexpr Answer UploadExists{403, 22002, "file exists"};
inline constexpr Answer UploadFormFile{500, 22002, "fail to get form file"};
inline constexpr Answer UploadInvalidPath{400, 22003, "invalid path"};
inline constexpr Answer UploadDiskFull{403, 22003, "disk full"};
inline constexpr Answer UploadSave{500, 22003, "fail to save uploaded file"};
inline constexpr Answer UploadEncrypt{500, 22004, "fail to encrypt file"};
inline constexpr Answer UploadMakeDir{500, 22005, "fail to make dir"};
inline constexpr Answer UploadMove{500, 22006, "fail to move temp file to user dir"};
inline constexpr Answer UploadChown{500, 22007, "fail to change own of user dir"};
inline constexpr Answer UploadOverwrite{500, 22008, "fail to delete file for overwrite"};
// GET /file/:userID/*path
inline constexpr Answer DownloadEmptyID{400, 23001, "userID is empty"};
inline constexpr Answer DownloadNotAllowed{403, 23001, "not allowed authority"};
inline constexpr Answer DownloadNotExist{404, 23001, "file not exists"};
inline constexpr Answer DownloadEmptyPath{400, 23002, "path is empty"};
inline constexpr Answer DownloadDecrypt{500, 23002, "fail to decrypt file"};
inline constexpr Answer DownloadInvalidPath{400, 23003, "invalid path"};
// DELETE /file/:userID/*path
inline constexpr Answer DeleteEmptyID{400, 24001, "userID is empty"};
inline constexpr Answer DeleteNotAllowed{403, 24001, "not allowed authority"};
inline constexpr Answer DeleteNotExist{404, 24001, "path not exists"};
inline constexpr Answer DeleteFail{500, 24001, "fail to delete path"};
inline constexpr Answer DeleteEmptyPath{400, 24002, "path is empty"};
inline constexpr Answer DeleteNotAllowedPath{400, 24002, "not allowed path"};
inline constexpr Answer DeleteInvalidPath{400, 24003, "invalid path"};
// GET /file/list/:userID, /file/list/:userID/*folder
inline constexpr Answer ListEmptyID{400, 25001, "userID is empty"};
inline constexpr Answer ListNotAllowed{403, 25001, "not allowed authority"};
inline constexpr Answer ListRead{500, 25001, "fail to get file/folder list"};
inline constexpr Answer ListStat{500, 25002, "fail to get file stat"};
}  // namespace codes

}  // namespace nuvaro::restapi::file
