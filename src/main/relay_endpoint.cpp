#include "tunnel/relay_endpoint.hpp"

namespace qm {

const std::string_view kRelayEndpoint = QUILLMESH_RELAY_URL;

}  // namespace qm
