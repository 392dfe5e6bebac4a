/*
 * Carries a handler's calls to the request and answer it works on. Request lookups scan the raw
 * query or the parsed headers each time, and ReadAll pulls the body through the connection's
 * reader. Context walks the handler chain with one shared index and keeps parameters and stored
 * values in small vectors searched in order; reset empties them before the context is used again.
 */
#include "platform/http/context.h"

#include "platform/http/router.h"
#include "platform/http/util.h"

namespace nuvaro::http {

std::optional<std::string> Request::GetQuery(std::string_view key) const {
  std::string_view q = raw_query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The npos case is needed: npos + 1 wraps to 0, and the loop would scan the same query
    // forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair that does not decode is skipped, as if it were not there.
    auto dk = util::QueryUnescape(k);
    if (!dk || *dk != key) continue;
    auto dv = util::QueryUnescape(v);
    if (!dv) continue;
    return std::move(*dv);
  }
  return std::nullopt;
}

std::string_view Request::Header(std::string_view name) const {
  if (!headers_) return {};
  auto it = headers_->find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers_->end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

Result<std::string> Request::ReadAll(size_t limit) {
  std::string out;
  // A declared length over the limit fails before any read, which also bounds the reserve below.
  if (content_length_ && *content_length_ > limit) return Err(ErrKind::Invalid, std::string(kBodyTooLarge));
  if (content_length_) out.reserve(static_cast<size_t>(*content_length_));
  char tmp[16 * 1024];
  for (;;) {
    auto n = body_.Read(tmp, sizeof tmp);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    // Catches bodies without a declared length: with limit 10 and 8 bytes held, reading 2 more
    // passes, 3 fails.
    if (out.size() + *n > limit) return Err(ErrKind::Invalid, std::string(kBodyTooLarge));
    out.append(tmp, *n);
  }
}

void Context::reset() {
  handlers_ = nullptr;
  index_ = -1;
  full_path_.clear();
  params_.clear();
  keys_.clear();
}

// Nested calls share index_: in a chain of three, if handler 0 calls Next, the inner loop runs 1
// and 2 and leaves index_ at 3, so the outer loop stops at 4.
void Context::Next() {
  ++index_;
  while (handlers_ && index_ < static_cast<int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

std::string_view Context::Param(std::string_view key) const {
  for (const auto& p : params_)
    if (p.Key == key) return p.Value;
  return {};
}

std::string Context::RemoteIP() const { return std::string(util::HostOf(req_.RemoteAddr())); }

std::string Context::ClientIP() const {
  if (router_) return router_->ClientIP(req_);
  return RemoteIP();
}

void Context::Set(std::string_view key, std::any value) {
  for (auto& kv : keys_)
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  // Growth can move the entries, so a pointer from an earlier Get may dangle after a new key is
  // set.
  keys_.emplace_back(std::string(key), std::move(value));
}

std::any* Context::Get(std::string_view key) {
  for (auto& kv : keys_)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

void Context::Header(std::string_view key, std::string_view value) {
  auto k = boost::beast::string_view(key.data(), key.size());
  if (value.empty())
    w_.Header().erase(k);
  else
    w_.Header().set(k, boost::beast::string_view(value.data(), value.size()));
}

void Context::Data(int code, std::string_view content_type, std::string_view data) {
  w_.WriteHeader(code);
  if (!content_type.empty()) Header("Content-Type", content_type);
  // Content-Type must be set before this, as later header changes may be lost.
  w_.WriteHeaderNow();
  if (!data.empty()) (void)w_.Write(data);
}

}  // namespace nuvaro::http
