/*
 * Ties a connection id to a shared library and undoes the registration exactly once, since a move
 * hands that duty to the new object and clears it in the old one.
 */
#include "assets_connection.hpp"

#include <utility>

namespace tarvik_engine_host::assets_connection {

AssetsConnection AssetsConnection::open(std::shared_ptr<asset_library::AssetLibrary> library,
                                        const std::shared_ptr<event_sink::EventSink>& outbound) {
  if (outbound) {
    // The id is fetched before the pointer is moved into the new object.
    const std::uint64_t id = library->register_connection(outbound);
    return AssetsConnection(std::move(library), id, true);
  }
  const std::uint64_t id = library->next_connection_id();
  return AssetsConnection(std::move(library), id, false);
}

AssetsConnection::AssetsConnection(AssetsConnection&& other) noexcept
    : library_(std::move(other.library_)),
      connection_id_(other.connection_id_),
      registered_(std::exchange(other.registered_, false)) {}

AssetsConnection& AssetsConnection::operator=(AssetsConnection&& other) noexcept {
  if (this != &other) {
    // Ends this object's own registration while library_ still points to the library that holds
    // it.
    release();
    library_ = std::move(other.library_);
    connection_id_ = other.connection_id_;
    registered_ = std::exchange(other.registered_, false);
  }
  return *this;
}

AssetsConnection::~AssetsConnection() { release(); }

void AssetsConnection::release() noexcept {
  // Clearing the flag afterwards makes a repeated call do nothing.
  if (registered_ && library_) library_->unregister(connection_id_);
  registered_ = false;
}

}  // namespace tarvik_engine_host::assets_connection
