// The line ends the simulator holds: its own pseudo-terminal (the driver
// opens the other side) and, for --relay, a real serial device.
#pragma once

#include <string>

namespace sim {

class PseudoTerminal {
  public:
    PseudoTerminal() = default;
    ~PseudoTerminal() { Close(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // A new pseudo-terminal: the master side non-blocking, the device side
    // held open in raw mode so that the line stays up between the driver's
    // opens and nothing is echoed before its first open.
    bool Open(std::string* error);
    // Hangs up: closes both sides; the device path disappears.
    void Close();
    bool IsOpen() const { return master_ >= 0; }
    int Master() const { return master_; }
    const std::string& Path() const { return path_; }

  private:
    int master_ = -1;
    int holder_ = -1;
    std::string path_;
};

// Opens a serial device for --relay: raw, non-blocking, at `baud` when it is
// not 0. Returns the descriptor or -1 with the reason.
int OpenDevice(const std::string& path, unsigned baud, std::string* error);

}  // namespace sim
