/*
 * Console entry point passing its arguments and standard streams to runDfuTool, whose result
 * becomes the exit status.
 */
#include <iostream>

#include "plvcore/dfu.hpp"

int main(int argc, char** argv) { return plvcore::runDfuTool(argc, argv, std::cout, std::cerr); }
