/*
 * Streams a form body through one fixed 64 KiB buffer and hands out its parts in turn. NextPart
 * and Part::Read both drive advance, which gives the unconsumed bytes to the scanner and calls
 * fill when a step used up none. Part data goes out through pending_, a view into that buffer, so
 * pending_ must be empty before advance runs again. A Part keeps just its header and reads through
 * its MultipartReader, so it must not outlive it.
 */
#include "platform/http/multipart.h"

#include <cstring>

namespace nuvaro::http {

namespace {
constexpr size_t kBuf = 64 * 1024;
using Kind = multipart::Scanner::Kind;
}  // namespace

Result<std::unique_ptr<MultipartReader>> MultipartReader::New(Request& r) {
  auto b = multipart::BoundaryOf(r.Header("Content-Type"));
  if (!b) return Err(ErrKind::Invalid, "request Content-Type isn't multipart/form-data");
  return std::make_unique<MultipartReader>(r.Body(), std::move(*b));
}

MultipartReader::MultipartReader(Reader& body, std::string boundary) : body_(body), scan_(std::move(boundary)) {
  buf_.resize(kBuf);
}

Result<void> MultipartReader::fill() {
  if (eof_) return Err(ErrKind::EndOfStream, "multipart: unexpected EOF");
  if (begin_ > 0) {
    // Moves the unconsumed bytes to the front to make room. This overwrites what pending_ points
    // at, which is why both callers of advance empty it first.
    memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // The scanner never keeps more than a part header unconsumed, which fits.
  if (end_ == buf_.size()) return Err(ErrKind::Invalid, "multipart: part header too large");
  auto n = body_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return std::unexpected(std::move(n.error()));
  // Not a failure yet: the scanner runs once more with eof set and decides whether the form was
  // complete.
  if (*n == 0)
    eof_ = true;
  else
    end_ += *n;
  return {};
}

// One step of the scanner, reading more of the body as it asks.
Result<void> MultipartReader::advance() {
  for (;;) {
    auto st = scan_.Next(std::string_view(buf_.data() + begin_, end_ - begin_), eof_);
    begin_ += st.consumed;
    switch (st.kind) {
      case Kind::More:
        if (st.consumed == 0) {
          auto r = fill();
          if (!r) return r;
        }
        continue;
      case Kind::Error:
        return Err(scan_.Truncated() ? ErrKind::EndOfStream : ErrKind::Invalid, scan_.ErrorText());
      case Kind::Data:
        pending_ = st.data;
        return {};
      case Kind::End:
        part_ended_ = true;
        return {};
      case Kind::Part:
        // Part's constructor is private, so make_unique can't reach it; this class is a friend.
        part_ = std::unique_ptr<Part>(new Part(*this));
        part_->hdr_ = scan_.Header();
        part_ended_ = false;
        pending_ = {};
        return {};
      case Kind::Done:
        done_ = true;
        part_ended_ = true;
        return {};
    }
  }
}

Result<Part*> MultipartReader::NextPart() {
  // Skip what is left of the current part.
  while (!part_ended_ && !done_) {
    pending_ = {};
    auto r = advance();
    if (!r) return std::unexpected(std::move(r.error()));
  }
  pending_ = {};
  // Cleared first, so that a part_ set after advance tells a new part from the end of the form.
  part_.reset();
  while (!done_) {
    auto r = advance();
    if (!r) return std::unexpected(std::move(r.error()));
    if (part_) return part_.get();
  }
  return nullptr;
}

Result<size_t> Part::Read(void* p, size_t n) {
  if (n == 0) return size_t{0};
  while (r_.pending_.empty()) {
    if (r_.part_ended_) return size_t{0};
    auto a = r_.advance();
    if (!a) return std::unexpected(std::move(a.error()));
  }
  size_t k = std::min(n, r_.pending_.size());
  memcpy(p, r_.pending_.data(), k);
  r_.pending_.remove_prefix(k);
  return k;
}

}  // namespace nuvaro::http
