#pragma once
// A streaming reader of multipart/form-data bodies: each part is handed on
// as a stream, so a form of any size passes through a fixed buffer and is
// never held whole in memory.
//
//   auto mr = http::MultipartReader::New(c.Req());
//   if (!mr) ...;                          // not a multipart body
//   while (auto part = (*mr)->NextPart()) {
//     if (!*part) break;                   // end of the form
//     if ((*part)->FormName() == "file") copy (*part) to a file ...
//   }
//   // an error from NextPart or Part::Read: a malformed or cut-off body

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/context.h"
#include "platform/http/multipart_scan.h"

namespace nuvaro::http {

class MultipartReader;

class Part final : public Reader {
 public:
  // The "name" and "filename" parameters of Content-Disposition ("" when
  // absent; a filename is reduced to its last path element).
  const std::string& FormName() const { return hdr_.form_name; }
  const std::string& FileName() const { return hdr_.file_name; }
  // A header of the part by name (letter case ignored), "" when absent.
  std::string_view Header(std::string_view name) const { return hdr_.Get(name); }
  // The part's content; 0 at its end. A body that ends before the closing
  // boundary fails with ErrKind::EndOfStream, a malformed one with
  // ErrKind::Invalid.
  Result<size_t> Read(void* p, size_t n) override;

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader& r) : r_(r) {}
  MultipartReader& r_;
  multipart::PartHeader hdr_;
};

class MultipartReader {
 public:
  // The body of a request whose Content-Type is multipart/form-data with a
  // boundary; otherwise ErrKind::Invalid
  // "request Content-Type isn't multipart/form-data".
  static Result<std::unique_ptr<MultipartReader>> New(Request& r);
  MultipartReader(Reader& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, nullptr after the last one. What the caller left unread
  // of the previous part is skipped. The part stays valid until the next
  // call.
  Result<Part*> NextPart();

 private:
  friend class Part;
  // Fills pending_ with the next piece of part data (empty at its end).
  Result<void> advance();
  Result<void> fill();

  Reader& body_;
  multipart::Scanner scan_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // unconsumed bytes of buf_
  bool eof_ = false;
  std::string_view pending_;  // part data not yet handed out
  bool part_ended_ = true;
  bool done_ = false;
  std::unique_ptr<Part> part_;
};

}  // namespace nuvaro::http
