#include "ora_params.hpp"

namespace tarvik_engine_host::ora_params {

std::expected<void, std::string> validate() { return {}; }

}  // namespace tarvik_engine_host::ora_params
