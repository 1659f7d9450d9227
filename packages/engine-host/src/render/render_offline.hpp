// The offline render: derives a render program from the request's session document,
// runs the render block on an engine of its own (program slot, render state, render
// share) faster than real time, and returns the stereo result as two planar channels.
// Runs on the render dispatcher's worker thread.
#pragma once

#include <cstddef>
#include <expected>

#include "host_error.hpp"
#include "payload.hpp"
#include "render_request.hpp"
#include "render_resources.hpp"

namespace tarvik_engine_host::render_offline {

inline constexpr std::size_t kChunkFrames = 512;
inline constexpr std::chrono::milliseconds kKitWaitStep{5};

// Render worker: the result {"sampleRate", "frameCount", "channels": [left, right],
// "missingAssets"?}, or the failure ("Render cancelled: {renderId}" and the others).
// Nothing of the render's engine survives the call.
std::expected<payload::Payload, transport_clock::HostError> render(const render_request::RenderRequest& request,
                                                                   const RenderResources& resources);

}  // namespace tarvik_engine_host::render_offline
