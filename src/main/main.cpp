#include "main/app.hpp"

// QUILLMESH_RELAY_URL: the relay endpoint of this build.
int main(int argc, char** argv) { qm::runClient(argc, argv, QUILLMESH_RELAY_URL); }
