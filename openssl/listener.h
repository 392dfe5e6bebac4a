#pragma once
// A listener that hands out TLS server connections in place of the TCP
// connections it accepts. No handshake happens in Accept: the first Read of
// each connection carries it.

#include <memory>
#include <string_view>

#include "openssl/ctx.h"
#include "platform/net/net.h"

namespace nuvaro::openssl {

class listener final : public net::Listener {
 public:
  listener(std::shared_ptr<net::Listener> inner, std::shared_ptr<Ctx> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  // A connection that cannot be wrapped is closed and its error returned;
  // the listener stays open.
  Result<std::shared_ptr<net::Conn>> Accept() override;
  Result<void> Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  int Port() const override { return inner_->Port(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  std::shared_ptr<Ctx> ctx_;
};

// Listens on network and address (as net::Listen) for TLS connections made
// from ctx; "no ssl context provided" without one, before any socket opens.
Result<std::shared_ptr<net::Listener>> Listen(std::string_view network, std::string_view address,
                                              std::shared_ptr<Ctx> ctx);
std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, std::shared_ptr<Ctx> ctx);

}  // namespace nuvaro::openssl
