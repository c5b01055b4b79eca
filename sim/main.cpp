// vezivadu-sim: a simulated unit on a pseudo-terminal, with faults, a
// decoded monitor, recording, replay and a relay to a real unit. See
// --help; options.cpp holds the command line, server.cpp the event loop.
#include <cstdio>
#include <exception>
#include <iostream>

#include "sim/options.h"
#include "sim/server.h"

int main(int argc, char** argv) {
    // Signals are blocked from here on and taken only inside the poll, so
    // that the link is removed on every way out.
    sim::InstallSignalHandlers();
    sim::Options options;
    const int parsed = sim::ParseOptions(argc, argv, &options, std::cout, std::cerr);
    if (parsed >= 0) {
        return parsed;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        sim::Server server(options, stdout, stderr);
        return server.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vezivadu-sim: %s\n", e.what());
        return sim::kExitFailure;
    }
}
