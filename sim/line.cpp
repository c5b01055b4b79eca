/*
 * Opens the simulator's line ends with POSIX terminal calls. PseudoTerminal makes a
 * pseudo-terminal pair and keeps its device side open in raw mode. OpenDevice opens a real serial
 * device raw and non-blocking, optionally at a given speed. Both report failure as text for the
 * caller to show.
 */
#include "sim/line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Only the listed standard rates map to termios speed constants; any other rate, such as 14400, is
// refused.
bool SpeedOf(unsigned baud, speed_t* speed) {
    static const struct {
        unsigned baud;
        speed_t speed;
    } kSpeeds[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
                   {150, B150},       {200, B200},       {300, B300},       {600, B600},
                   {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
                   {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& entry : kSpeeds) {
        if (entry.baud == baud) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

bool PseudoTerminal::Open(std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must succeed before the device side can be opened. Close runs on every
    // failure, so the descriptors are reset and IsOpen reports false.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        Close();
        return false;
    }
    const char* name = ptsname(master_);
    if (name == nullptr) {
        *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        Close();
        return false;
    }
    path_ = name;
    holder_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (holder_ < 0) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        Close();
        return false;
    }
    termios raw{};
    // If the settings cannot be read, the device side keeps its current mode and Open still
    // succeeds.
    if (tcgetattr(holder_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(holder_, TCSANOW, &raw);
    }
    // Only the master side is made non-blocking; holder_ was opened without O_NONBLOCK.
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    return true;
}

void PseudoTerminal::Close() {
    if (holder_ >= 0) {
        close(holder_);
        holder_ = -1;
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

int OpenDevice(const std::string& path, unsigned baud, std::string* error) {
    // B0 is never applied: with baud 0 the speed is left unset and the device keeps its current
    // rate.
    speed_t speed = B0;
    if (baud != 0 && !SpeedOf(baud, &speed)) {
        *error = "--relay " + path + ": " + std::to_string(baud) +
                 " bit/s is not a speed the serial driver offers (e.g. 9600, 19200, 115200)";
        return -1;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "--relay " + path + ": " + std::strerror(errno);
        if (errno == EACCES) {
            *error += " (join the group that owns it, often dialout)";
        }
        return -1;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        *error = "--relay " + path + ": not a serial device or terminal";
        close(fd);
        return -1;
    }
    cfmakeraw(&settings);
    // cfmakeraw sets neither of these flags: CLOCAL ignores the modem control lines and CREAD
    // enables the receiver.
    settings.c_cflag |= CLOCAL | CREAD;
    if (baud != 0) {
        cfsetispeed(&settings, speed);
        cfsetospeed(&settings, speed);
    }
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        *error = "--relay " + path + ": cannot set raw mode: " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace sim
