// velmaris: the MCP server, or one hook / update command, chosen by the command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "src/cli/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  velmaris::cli::Streams streams{std::cout, std::cerr};
  int status = 1;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    status = velmaris::cli::run(args, velmaris::cli::default_handlers(streams), streams);
  } catch (const std::exception& e) {
    std::cerr << "velmaris: error: " << e.what() << "\n";
    status = 1;
  } catch (...) {
    std::cerr << "velmaris: error: unknown failure\n";
    status = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A background task (the telemetry send of a sync) may still be running. Ending the
  // process here, without running static destructors under it, cuts that task off instead
  // of letting it race the teardown of what it uses.
  std::_Exit(status);
}
