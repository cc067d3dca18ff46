// kedlink._kedlink.CanBus: the CAN port under kedlink's python-can interface (kedlink/bus.py).
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "protocol/KedLinkErrors.h"
#include "python/src/PyBind.h"
#include "python/src/PyCanBus.h"
#include "python/src/PyError.h"

namespace kedpy {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds (None: no limit) as the milliseconds the waits take (negative: no limit).
int ToTimeoutMs(const std::optional<double>& odSeconds) {
    if (!odSeconds) {
        // None must stay apart from 0: a negative value waits without limit, 0 only polls.
        return -1;
    }
    const double dMs = *odSeconds * 1000.0;
    // Negative seconds become 0, so they cannot turn into "no limit". Adding 0.999 before the
    // truncating cast rounds up: 0.0015 s is 1.5 ms and gives 2, and 0.0001 s gives 1 instead of a
    // poll. The upper bound keeps the cast within int.
    return dMs <= 0.0 ? 0 : (dMs >= 2147483647.0 ? 2147483647 : static_cast<int>(dMs + 0.999));
}

// Builds Python objects, so the GIL must be held. py::bytes copies the first m_nLength data bytes,
// which lets the caller's SPyFrame go out of scope afterwards.
py::object FrameTuple(const SPyFrame& s) {
    return py::make_tuple(s.m_nId, s.m_nFlags, py::bytes(reinterpret_cast<const char*>(s.m_anData), s.m_nLength),
                          s.m_dTimestamp);
}

// The next frame, waiting up to the time-out with the GIL released; None after the time-out. A
// signal that cuts the wait short runs Python's handlers (Ctrl-C raises KeyboardInterrupt here)
// and the wait goes on for the time that is left.
py::object Receive(CPyCanBus& oBus, const std::optional<double>& odTimeout) {
    CPyFrameQueue& oQueue = oBus.Queue();
    const int nTimeoutMs = ToTimeoutMs(odTimeout);
    // Fixed once, so that interrupted or fruitless waits do not extend the total time. Without a
    // limit it is just the current time and is never read.
    const Clock::time_point tDeadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        SPyFrame sFrame;
        // Tried before any wait: a frame already queued is returned without giving up the GIL,
        // even with a time-out of 0.
        if (oQueue.Pop(sFrame)) {
            return FrameTuple(sFrame);
        }
        // Stays -1, no limit, unless the caller gave a time-out.
        int nLeftMs = -1;
        if (nTimeoutMs >= 0) {
            // The time left is worked out anew on each pass. A deadline already passed is raised
            // to 0, since a negative number would make Wait unlimited.
            const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now()).count();
            nLeftMs = nLeft > 0 ? static_cast<int>(nLeft) : 0;
        }
        // Other Python threads run during the wait, so one of them may take the frame that ended
        // it.
        const CPyFrameQueue::EWait eWait = Unlocked([&] { return oQueue.Wait(nLeftMs); });
        switch (eWait) {
            // Leaves only the switch; the loop then pops again, and waits for the remaining time
            // if the queue turns out to be empty.
            case CPyFrameQueue::eReady: break;
            case CPyFrameQueue::eInterrupted:
                // Needs the GIL, which Unlocked has taken back by now. A nonzero result means that
                // a handler raised, and error_already_set carries that exception on to Python.
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
                break;
            // One last look, for a frame that arrived between the end of the wait and this point.
            case CPyFrameQueue::eTimeout: return oQueue.Pop(sFrame) ? FrameTuple(sFrame) : py::none();
            case CPyFrameQueue::eClosed:
                // A closed queue raises instead of returning None, so that a reader loop can tell
                // a shutdown from a quiet bus.
                throw CPyKedError(KEDLINK_ERR_NOT_CONNECTED, CPyKedError::eOperation, "the bus is shut down");
        }
    }
}

// Called after ReadGlobals has returned and the GIL is held again, because it creates Python
// objects. The order of the elements is what Python callers unpack.
py::tuple GlobalsTuple(const SPyCanGlobals& g) {
    return py::make_tuple(g.m_nBitrate, g.m_nMode, g.m_bTermination, g.m_bHighSpeed, g.m_bTimestamps);
}

}  // namespace

void BindCan(py::module_& oModule) {
    py::class_<CPyCanBus>(oModule, "CanBus", "One CAN port of a gateway, reconnected when its link is lost.")
        .def(py::init([](const std::string& sAddress, const unsigned int nPort, const double dTimeout,
                         const bool bConfirmWrites, const bool bMonitor, const unsigned int nKeepAliveS,
                         const bool bReconnect, const std::size_t nQueueFrames,
                         const std::optional<unsigned int>& onBitrate, const std::optional<unsigned char>& onMode,
                         const std::optional<bool>& obTermination, const std::optional<bool>& obHighSpeed,
                         const std::optional<bool>& obTimestamps) {
                 // The settings are gathered in a plain C++ struct while the GIL is held, so the
                 // construction below needs nothing from Python.
                 SPyCanSettings s;
                 s.m_sAddress = sAddress;
                 s.m_nPort = nPort;
                 // Unlike the waits of send and receive, this time-out has no "no limit" form: it
                 // is a plain number and becomes at least 1 ms.
                 s.m_nTimeoutMs = TimeoutMs(dTimeout);
                 s.m_bConfirmWrites = bConfirmWrites;
                 s.m_bMonitor = bMonitor;
                 s.m_nKeepAliveS = nKeepAliveS;
                 s.m_bReconnect = bReconnect;
                 s.m_nQueueFrames = nQueueFrames;
                 // From here on the fields are optionals: None from Python arrives as an empty
                 // one, which keeps "not given" distinct from 0 or false.
                 s.m_onBitrate = onBitrate;
                 s.m_onMode = onMode;
                 s.m_obTermination = obTermination;
                 s.m_obHighSpeed = obHighSpeed;
                 s.m_obTimestamps = obTimestamps;
                 // An exception from the constructor passes through Unlocked, whose guard takes
                 // the GIL back before pybind11 translates it.
                 return Unlocked([&] { return std::make_unique<CPyCanBus>(s); });
             }),
             py::kw_only(), py::arg("address"), py::arg("port") = 0, py::arg("timeout") = 5.0,
             py::arg("confirm_writes") = false, py::arg("monitor") = true, py::arg("keep_alive") = 5,
             py::arg("reconnect") = true, py::arg("receive_queue") = 16384, py::arg("bitrate") = py::none(),
             py::arg("operating_mode") = py::none(), py::arg("termination") = py::none(),
             py::arg("high_speed") = py::none(), py::arg("timestamps") = py::none())
        .def(
            "send",
            [](CPyCanBus& oBus, const uint32_t nId, const uint8_t nFlags, const py::buffer& oData,
               const std::optional<double>& odTimeout) {
                // Copied under the GIL: once it is released, another thread could change a
                // bytearray behind oData. The limit also guards the narrowing of the size to
                // uint8_t below.
                const std::string sData = BytesOf(oData, CPyFrameQueue::kMaxDataBytes, "the frame's length");
                const int nTimeoutMs = ToTimeoutMs(odTimeout);
                // The lambda uses C++ values only, as Unlocked demands; oData itself must not be
                // touched here.
                Unlocked([&] { oBus.Send(nId, nFlags, sData.data(), static_cast<uint8_t>(sData.size()), nTimeoutMs); });
            },
            py::arg("id"), py::arg("flags"), py::arg("data"), py::arg("timeout") = py::none(),
            "Sends one frame (flags: 1 extended, 2 remote).")
        .def("receive", &Receive, py::arg("timeout") = py::none(),
             "The next frame as (id, flags, data, timestamp), or None after the time-out.")
        .def("shutdown", &CPyCanBus::Shutdown, py::call_guard<py::gil_scoped_release>(),
             "Closes the port and wakes a waiting receive (idempotent).")
        .def(
            "fileno", [](CPyCanBus& oBus) { return oBus.Queue().GetDescriptor(); },
            "A descriptor that is readable while a frame is queued.")
        .def_property_readonly("connect_state", &CPyCanBus::GetConnectState, py::call_guard<py::gil_scoped_release>(),
                               "The link's state: 3 connected.")
        .def_property_readonly(
            "pending", [](CPyCanBus& oBus) { return oBus.Queue().GetCount(); }, "Frames queued for receive.")
        .def_property_readonly(
            "dropped", [](CPyCanBus& oBus) { return oBus.Queue().GetDropped(); },
            "Frames dropped because the queue was full.")
        .def_property_readonly("reconnects", &CPyCanBus::GetReconnects, "Reconnections since the bus was opened.")
        .def(
            "read_globals", [](CPyCanBus& oBus) { return GlobalsTuple(Unlocked([&] { return oBus.ReadGlobals(); })); },
            "(bitrate, operating_mode, termination, high_speed, timestamps) as the gateway reports them.")
        .def("configure", &CPyCanBus::Configure, py::call_guard<py::gil_scoped_release>(), py::kw_only(),
             py::arg("bitrate") = py::none(), py::arg("operating_mode") = py::none(),
             py::arg("termination") = py::none(), py::arg("high_speed") = py::none(),
             py::arg("timestamps") = py::none(),
             "Sends bus settings now and on every later connection; None keeps one.")
        .def("set_gateway_time", &CPyCanBus::SetGatewayTime, py::call_guard<py::gil_scoped_release>(),
             py::arg("seconds"), "Sets the gateway's clock (seconds since 1970).")
        .def("get_gateway_time", &CPyCanBus::GetGatewayTime, py::call_guard<py::gil_scoped_release>(),
             "(flag, seconds) of the gateway's clock.");
}

}  // namespace kedpy
