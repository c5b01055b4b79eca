// vezivadu-console on Windows: loads the real VEZIVADU.dll the way the host
// does and prints the lines that the stand-in BELTOR.dll recorded. Input is
// plain: the Windows console edits and echoes the line itself.
#include <windows.h>

#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "tools/console.h"
#include "wine/beltor_standin.h"

namespace {

// Set to 1 by OnControl, which the console runs on its own thread, and read by SleepMs and
// Interrupted on the main thread. ClearInterrupt sets it back to 0; the interlocked writes keep
// the two threads from racing on it.
volatile LONG interrupted = 0;

// Every control event sets the flag. It returns TRUE only for Ctrl-C and Ctrl-Break, so Windows
// skips its default handler and the process keeps running for those two.
BOOL WINAPI OnControl(DWORD event) {
    InterlockedExchange(&interrupted, 1);
    // Ctrl-C and Ctrl-Break are handled here; closing the window or logging
    // off still ends the process after this.
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// COM10 and above open only through the device namespace.
std::string DevicePath(const std::string& name) {
    // A name is rewritten only if it has more than four characters, starts with COM in any case
    // and has only digits after it, not starting with 0. So "COM12" becomes "\\.\COM12", while
    // "COM7", "COM012" and "COMX" pass through unchanged.
    if (name.size() > 4 && (name[0] == 'C' || name[0] == 'c') &&
        (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
        name[3] != '0' && name.find_first_not_of("0123456789", 3) == std::string::npos) {
        return "\\\\.\\" + name;
    }
    return name;
}

class Win32Platform final : public ConsolePlatform {
  public:
    explicit Win32Platform(VpiMainFunction entry) : entry_(entry) {}

    VpiMainFunction Entry() override { return entry_; }
    const char* Name() const override { return "win32, real DLL"; }

    void FlushTrace() override {
        // Lines go to ConsoleTraceLine in the order they were recorded. The drop count is read
        // before BeltorClear resets it, and the clear means each flush prints only lines recorded
        // since the last one.
        const int count = BeltorCallCount();
        for (int i = 0; i < count; ++i) {
            ConsoleTraceLine(static_cast<unsigned>(BeltorCallCategory(i)), BeltorCallText(i));
        }
        if (BeltorDroppedCount() != 0) {
            std::cout << "console: " << BeltorDroppedCount()
                      << " trace lines were lost (more than the stand-in BELTOR.dll keeps)\n";
        }
        BeltorClear();
    }

    std::vector<std::string> DiagnoseOpen(const std::string& name,
                                          const LineSettings& settings) override;

    // This always fails: no alias is written, and only the reason in `why` is filled.
    bool MakeAlias(const std::string& name, std::string* /*alias*/, std::string* why) override {
        *why = name +
               " is longer than the 11 characters a port name holds: give the port a short "
               "COM name (under Wine, a link in $WINEPREFIX/dosdevices such as com7 -> the "
               "device); the module gets the name whole";
        return false;
    }

    bool StdinIsTerminal() override {
        // A console handle reports FILE_TYPE_CHAR, while a pipe or a redirected file reports
        // another type.
        return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
    }
    bool StdoutIsTerminal() override {
        return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
    }
    bool ReadLine(const char* prompt, std::string* line) override {
        std::cout << prompt << std::flush;
        // This returns false at end of input or on a read error, so the caller can stop asking for
        // lines.
        return static_cast<bool>(std::getline(std::cin, *line));
    }
    void SleepMs(unsigned milliseconds) override {
        // It sleeps in slices of at most 50 ms so that Ctrl-C ends the wait quickly. For example,
        // 120 ms sleeps 50, 50 and then 20, and 0 ms does not sleep at all.
        for (unsigned waited = 0; waited < milliseconds && interrupted == 0; waited += 50) {
            Sleep(milliseconds - waited < 50 ? milliseconds - waited : 50);
        }
    }
    bool Interrupted() override { return interrupted != 0; }
    void ClearInterrupt() override { InterlockedExchange(&interrupted, 0); }

  private:
    VpiMainFunction entry_;
};

std::vector<std::string> Win32Platform::DiagnoseOpen(const std::string& name,
                                                     const LineSettings& settings) {
    std::vector<std::string> why;
    // Share mode 0 asks for the port exclusively, so a handle held elsewhere shows up as access
    // denied or a sharing violation.
    HANDLE handle = CreateFileA(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            why.push_back(name +
                          ": no such port. Check the name (COM1, COM2, ...); under Wine a "
                          "COM port is a link in $WINEPREFIX/dosdevices to the device");
        } else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            why.push_back(name +
                          " is held by another program, or the device behind it may not "
                          "be opened (under Wine: its permissions, e.g. the dialout "
                          "group)");
        } else {
            why.push_back(name + ": the port does not open (Windows error " +
                          std::to_string(error) + ")");
        }
        return why;
    }
    // DCBlength must be set before GetCommState is called. GetCommState fails on a handle that is
    // not a serial device, which is how a non-port is told apart.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(handle, &dcb) == FALSE) {
        why.push_back(name + " is not a serial port: give a COM port");
    } else {
        // Only the baud rate changes here; the rest of the framing stays as the port reports it.
        dcb.BaudRate = settings.baudRate;
        if (SetCommState(handle, &dcb) == FALSE) {
            why.push_back(std::to_string(settings.baudRate) +
                          " bit/s (or the framing) is not one this port supports: use one of "
                          "1200, 2400, 4800, 9600, 19200, 38400, 57600");
        } else {
            why.push_back(name +
                          " opens for the console: the failure came while setting the "
                          "line up (see the trace)");
        }
    }
    // The handle is closed here only when the open succeeded; the early return above had no handle
    // to close.
    CloseHandle(handle);
    return why;
}

}  // namespace

int main(int argc, char** argv) {
    HMODULE module = LoadLibraryA("VEZIVADU.dll");
    if (module == nullptr) {
        std::cerr << "vezivadu-console: cannot load VEZIVADU.dll: it must be in the folder of "
                     "vezivadu-console.exe or on the PATH\n";
        return console_status::kFailed;
    }
    const FARPROC entry = GetProcAddress(module, "VpiMain");
    if (entry == nullptr) {
        std::cerr << "vezivadu-console: VEZIVADU.dll has no VpiMain: it is not the module\n";
        return console_status::kFailed;
    }
    // The handler is installed before the run starts, so Ctrl-C only sets the flag and does not
    // end the process.
    SetConsoleCtrlHandler(&OnControl, TRUE);
    // The trace starts empty, so the first flush shows only this run's lines.
    BeltorClear();
    Win32Platform platform(reinterpret_cast<VpiMainFunction>(reinterpret_cast<void*>(entry)));
    const int status = RunConsoleMain(platform, argc, argv);
    // The module is freed only after RunConsoleMain returns, because the platform's entry pointer
    // points into it.
    FreeLibrary(module);
    return status;
}
