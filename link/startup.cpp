/*
 * Starts the link for a channel and supplies the port-name and port-opening helpers that port
 * management reuses. ColdStart resets the channel, opens the named port when communication is
 * enabled and the name is not a no-communication one, stores the name and line settings, then
 * sends three master initialisation frames 300 ms apart whatever their outcome. WarmStart purges
 * an open port and sends the same three frames, but stops at the first that fails. Every frame is
 * built in the channel's frameBuffer, overwriting it on each send.
 */
#include "link/startup.h"

#include <cstring>

#include "host/log.h"
#include "host/missing_record.h"
#include "link/frames.h"
#include "serial/com.h"

namespace {

constexpr int kInitFrames = 3;
constexpr DWORD kInitFramePauseMs = 300;

// Logs, builds and sends one master initialisation frame; Send's result
// (a link result).
std::uint32_t SendMasterInit(ComChannel& channel) {
    std::uint8_t* frame = channel.frameBuffer;
    Log(kLogTrace, "RUVAZI> Trame d'initialisation du mode MAITRE");
    BuildMasterInit(frame);
    Log(kLogTrace, "RUVAZI> Emision : %02x %02x %02x %02x %02x %02x %02x %02x %02x", frame[0],
        frame[1], frame[2], frame[3], frame[4], frame[5], frame[6], frame[7], frame[8]);
    const std::uint32_t sent = Send(frame, frame::kMasterInitLast, channel.portHandle);
    if (sent != link_result::kDone) {
        Log(kLogTrace, "RUVAZI> Erreur emition de la trame d'initialisation, %u", sent);
    }
    return sent;
}

}  // namespace

bool PortNameFits(const char* name) {
    // A name fits only when its terminator lies within the first kPortNameSize bytes, so
    // CopyPortName never has to cut it short.
    return std::memchr(name, '\0', kPortNameSize) != nullptr;
}

bool IsNoCommunication(const char* name) {
    // Both spellings are compared whole, so a name that only starts with NUL, such as NULX, opens
    // a real port.
    return std::strncmp(name, "NULLDEV", kPortNameSize) == 0 ||
           std::strncmp(name, "NUL", kPortNameSize) == 0;
}

void CopyPortName(char* destination, const char* source) {
    std::size_t i = 0;
    // Stops one short of kPortNameSize so that the terminator written after the loop stays inside
    // destination, even for a source that is too long.
    for (; i + 1 < kPortNameSize && source[i] != '\0'; ++i) {
        destination[i] = source[i];
    }
    destination[i] = '\0';
}

HANDLE OpenCom(const PortConfig& config) {
    HANDLE handle = nullptr;
    const std::uint32_t status =
        ComOpen(config.portName, config.lineSettings, config.lineControl, &handle);
    if (status != com_status::kDone) {
        Log(kLogOpenFailure, "RUVAZI> OpenCom() exited with error");
        return nullptr;
    }
    Log(kLogTrace, "RUVAZI> OpenCom() exited OK, file handle %u", HandleNumber(handle));
    return handle;
}

void SetOpenedReadTimeout(HANDLE handle, std::uint32_t units) {
    if (units == 0) {
        Log(kLogTrace, "RUVAZI> Read timeout 0 replaced by 100");
        units = kDefaultReadTimeout;
    }
    // Not looked at: a port whose time-out cannot be set keeps its default.
    static_cast<void>(ComSetReadTimeout(handle, units));
}

std::uint32_t ColdStart(const VpiRequest* request) {
    ComChannel* channel = request->channel;
    const auto* params = static_cast<const StartParams*>(request->dataRecord);
    if (channel == nullptr || params == nullptr) {
        // The start-up operations refuse with kResultRefused where the port operations use
        // kResultFailed.
        return RefuseMissingRecord("ColdStart", kResultRefused);
    }

    // Reset before anything can fail, so a refused start leaves no handle in the channel;
    // readTimeout is stored as given, 0 included.
    channel->readTimeout = params->readTimeout;
    channel->portHandle = nullptr;
    channel->clearedWord = 0;

    if (params->comEnabled != 0) {
        if (!PortNameFits(params->portName)) {
            Log(kLogTrace, "RUVAZI> ColdStart() port name too long");
            return kResultRefused;
        }
        PortConfig config{};
        CopyPortName(config.portName, params->portName);
        config.lineSettings = params->lineSettings;
        // Only the name and line settings are kept in the channel, not this local lineControl.
        config.lineControl = line_control::kDtrRtsOn;

        if (IsNoCommunication(params->portName)) {
            Log(kLogTrace, "RUVAZI> ColdStart() NULLDEV => no communication");
        } else {
            HANDLE handle = OpenCom(config);
            if (handle == nullptr) {
                Log(kLogTrace, "RUVAZI> ColdStart() unable to open %s port", params->portName);
                return kResultRefused;
            }
            Log(kLogTrace, "RUVAZI> ColdStart() port %s opened, file handle %u", params->portName,
                HandleNumber(handle));
            channel->portHandle = handle;
            SetOpenedReadTimeout(handle, params->readTimeout);
        }
        // Stored for a no-communication name too, so ReOpenCom and ChangeVpiParams later see it.
        CopyPortName(channel->portConfig.portName, params->portName);
        channel->portConfig.lineSettings = params->lineSettings;
    }

    // Frames that cannot be sent are logged and do not stop the start-up.
    for (int i = 0; i < kInitFrames; ++i) {
        // Frames are still sent when no port was opened; whatever Send returns for a null handle
        // is only logged.
        static_cast<void>(SendMasterInit(*channel));
        Sleep(kInitFramePauseMs);
    }
    Log(kLogTrace, "RUVAZI> ColdStart() exited, 0");
    return kResultDone;
}

std::uint32_t WarmStart(const VpiRequest* request) {
    ComChannel* channel = request->channel;
    if (channel == nullptr) {
        return RefuseMissingRecord("WarmStart", kResultRefused);
    }
    if (channel->portHandle != nullptr) {
        // The purge result is ignored; with no handle the purge is skipped but the frames are
        // still sent.
        static_cast<void>(ComPurge(channel->portHandle));
    }
    for (int i = 0; i < kInitFrames; ++i) {
        // Unlike ColdStart, the first frame that fails refuses the warm start and skips the
        // remaining frames and pauses.
        if (SendMasterInit(*channel) != link_result::kDone) {
            return kResultRefused;
        }
        Sleep(kInitFramePauseMs);
    }
    Log(kLogTrace, "RUVAZI> WarmStart() exited, 0");
    return kResultDone;
}
