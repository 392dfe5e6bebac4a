#pragma once
// The file routes: a user's own folder over REST — its disk usage, the
// entries of any folder in it, downloading, uploading, and deleting contact
// files and trash entries. They work on the storage tree directly, not
// through the gateway; the upload keeps its own disk-full rule.
//
// Every client path is looked up beneath the user folder: ".." cannot climb
// out of it and a link inside it is followed only while it stays there.
// With a file key, an upload is encrypted while it arrives and a container
// is decrypted while it is sent; neither puts plaintext on the disk.

#include <optional>
#include <string>

#include "openssl/crypto/aes/block_cipher.h"
#include "platform/http/context.h"

namespace nuvaro::restapi::file {

// What the route constructors capture.
struct Folders {
  std::string users;              // <storage>/users
  std::string temp;               // the temp folder; uploads pass through it when it shares their mount
  std::optional<aes::Bytes> key;  // the file key; none when not configured
};

http::Handler Usage(std::string usersRoot);
http::Handler List(std::string usersRoot, std::optional<aes::Bytes> key);
http::Handler Download(Folders f);
http::Handler Upload(Folders f);
http::Handler Delete(std::string usersRoot);

}  // namespace nuvaro::restapi::file
