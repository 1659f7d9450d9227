// One connection's tie to the shared asset library. A connection with an outgoing queue
// registers it, so that changes made through other connections reach it as
// "assets-changed" events; the registration ends when the assets connection is dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "asset_library.hpp"


namespace tarvik_engine_host::assets_connection {

class AssetsConnection {
 public:
  // Connection thread, at set-up: with a queue, registers it (the library keeps only a
  // weak reference); without one, takes a connection id without registering.
  static AssetsConnection open(std::shared_ptr<asset_library::AssetLibrary> library,
                               const std::shared_ptr<event_sink::EventSink>& outbound);

  AssetsConnection(AssetsConnection&& other) noexcept;
  AssetsConnection& operator=(AssetsConnection&& other) noexcept;
  AssetsConnection(const AssetsConnection&) = delete;
  AssetsConnection& operator=(const AssetsConnection&) = delete;
  // Connection thread: leaves the library's registry when registered.
  ~AssetsConnection();

  asset_library::AssetLibrary& library() const { return *library_; }
  const std::shared_ptr<asset_library::AssetLibrary>& shared_library() const { return library_; }
  std::uint64_t connection_id() const { return connection_id_; }
  bool registered() const { return registered_; }

 private:
  AssetsConnection(std::shared_ptr<asset_library::AssetLibrary> library, std::uint64_t id, bool registered)
      : library_(std::move(library)), connection_id_(id), registered_(registered) {}
  void release() noexcept;

  std::shared_ptr<asset_library::AssetLibrary> library_;
  std::uint64_t connection_id_ = 0;
  bool registered_ = false;
};

}  // namespace tarvik_engine_host::assets_connection
