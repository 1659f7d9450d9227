/*
 * Hands the process arguments to the engine host and returns its exit status.
 */
#include "engine_host.hpp"

int main(int argc, char** argv) { return tarvik_engine_host::main(argc, argv); }
