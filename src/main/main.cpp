#include "main/app.hpp"

int main(int argc, char** argv) { qm::runClient(argc, argv); }
