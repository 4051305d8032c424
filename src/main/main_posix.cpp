#include <string>
#include <vector>

#include "main/app.hpp"

// QUILLMESH_RELAY_URL: the relay endpoint of this build.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qm::runClient(std::move(args), QUILLMESH_RELAY_URL);
}
