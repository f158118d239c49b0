/*
 * Console entry point that hands its arguments and the standard output and error streams to
 * runConsoleTool.
 */
#include <iostream>

#include "vaqdev/surface/surface_patterns.hpp"

int main(int argc, char** argv) {
  // The tool's return value becomes the process exit status.
  return plvcore::surface::runConsoleTool(argc, argv, std::cout, std::cerr);
}
