// A platform with no ports at all: every open fails, every call on a handle
// fails, and Sleep returns at once. It keeps no state, so any number of
// threads may call the module on it at the same time; tests of the module's
// own shared state link it in place of the scripted fake.
#include "platform/win32_serial.h"

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
    return INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE) {
    return FALSE;
}

BOOL GetCommState(HANDLE, DCB*) {
    return FALSE;
}

BOOL SetCommState(HANDLE, DCB*) {
    return FALSE;
}

BOOL GetCommTimeouts(HANDLE, COMMTIMEOUTS*) {
    return FALSE;
}

BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS*) {
    return FALSE;
}

BOOL SetupComm(HANDLE, DWORD, DWORD) {
    return FALSE;
}

BOOL ClearCommError(HANDLE, LPDWORD, COMSTAT*) {
    return FALSE;
}

BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, OVERLAPPED*) {
    return FALSE;
}

BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, OVERLAPPED*) {
    return FALSE;
}

BOOL SetCommBreak(HANDLE) {
    return FALSE;
}

BOOL ClearCommBreak(HANDLE) {
    return FALSE;
}

void Sleep(DWORD) {}
