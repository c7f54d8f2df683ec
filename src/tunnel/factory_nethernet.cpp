// The NetherNet adapter of a single-port Bedrock tunnel start.
#include <boost/asio/ip/address.hpp>

#include "platform/descriptors.h"
#include "tunnel/factory.h"

namespace kv::tunnel {

Result<std::shared_ptr<NetherNetOwner>> ClientFactory::startNetherNet(
    const Context& ctx, const FarwireTunnelStart& start, const std::string& local_host,
    const ActivityScope& scope) {
  const auto& record = start.record;
  std::string public_host = record.connection_host;
  int public_port = static_cast<int>(record.remote_port.Int());
  {
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    if (auto pub = nethernet::ResolveNetherNetPublic(c, public_host, public_port); !pub) {
      return Fail(pub.error());
    }
  }
  boost::system::error_code ec;
  auto backend_ip =
      boost::asio::ip::make_address(local_host.empty() ? "127.0.0.1" : local_host, ec);
  if (ec) return Fail("NetherNet backend address " + local_host + ": " + ec.message());
  boost::asio::ip::tcp::endpoint backend(backend_ip, static_cast<unsigned short>(start.local_port));

  auto owner = std::make_shared<NetherNetOwner>(io_.Next(), public_host, public_port);
  auto emit = r_.farwireEmitter(start.key);
  nethernet::AdapterLog log = [scope, emit](const std::string& line) {
    scope.Record(line);
    if (emit) emit(line);
  };
  std::weak_ptr<NetherNetOwner> weak = owner;
  auto advertise = nethernet::ResolvingAdvertise(owner->io()->io.get_executor(), [weak] {
    auto o = weak.lock();
    return o ? o->Public() : std::pair<std::string, int>{"", 0};
  });
  // A join flood's bridge sockets stop where the relays' budget stops: at the reserve that
  // the web panel, the game servers and the rest of the program keep.
  nethernet::AdapterOptions opts;
  opts.min_free_descriptors = std::max<long>(
      opts.min_free_descriptors,
      static_cast<long>(RelayBudget::ReserveFor(opts_.descriptor_limit > 0
                                                    ? opts_.descriptor_limit
                                                    : platform::DescriptorLimit())));
  auto adapter = nethernet::NewNetherNetAdapter(owner->io()->io, backend, std::move(advertise),
                                                std::move(log), std::move(opts));
  if (!adapter) return Fail(adapter.error());
  owner->SetAdapter(std::move(*adapter));
  std::lock_guard lk(mu_);
  std::erase_if(adapters_, [](const auto& w) { return w.expired(); });
  adapters_.push_back(owner);
  return owner;
}

}  // namespace kv::tunnel
