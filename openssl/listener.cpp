#include "openssl/listener.h"

#include "openssl/conn.h"

namespace nuvaro::openssl {

Result<std::shared_ptr<net::Conn>> listener::Accept() {
  auto c = inner_->Accept();
  if (!c) return std::unexpected(c.error());
  auto tls = Server(*c, ctx_);
  if (!tls) {
    (void)(*c)->Close();
    return std::unexpected(tls.error());
  }
  return std::shared_ptr<net::Conn>(std::move(*tls));
}

Result<std::shared_ptr<net::Listener>> Listen(std::string_view network, std::string_view address,
                                              std::shared_ptr<Ctx> ctx) {
  if (!ctx) return Err("no ssl context provided");
  auto l = net::Listen(network, address);
  if (!l) return std::unexpected(l.error());
  return NewListener(std::move(*l), std::move(ctx));
}

std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, std::shared_ptr<Ctx> ctx) {
  return std::make_shared<listener>(std::move(inner), std::move(ctx));
}

}  // namespace nuvaro::openssl
