"""The python-can interface ``kedlink``: a CAN port of a KedLink gateway as a :class:`can.BusABC`.

    bus = can.Bus(interface="kedlink", channel="192.0.2.7:1", bitrate=500000)

``channel`` is ``<address>[:<CAN port>]`` (port 0 when left out; port p is TCP port 5001 + 100 p).
The bus talks to the gateway through the KedLink library directly, without SocketCAN or the bridge.

What the gateway does and what it cannot:

* Bus settings: ``bitrate``, ``termination``, ``high_speed``, ``timestamps`` and ``operating_mode``
  are sent on every connection; a setting that is not given keeps what the gateway has.
* Received messages carry ``is_rx``, ``is_extended_id``, ``is_remote_frame``, ``dlc``, ``channel``
  and a ``timestamp`` on the host's clock: with ``timestamps=True`` the gateway's time stamp mapped
  onto the host's clock (so the gateway's spacing of the frames is kept), otherwise the time the
  frame arrived. A frame of more than 8 bytes comes as ``is_fd=True``.
* Filters are python-can's own (software) filters; the gateway's acceptance table is the
  gateway's and not interpreted here.
* Not offered, and refused when asked for: ``receive_own_messages`` (the gateway reports only frames
  from its bus), sending CAN FD frames (``fd``, ``data_bitrate``, ``timing``: the write telegram has
  no FD flag), sending error frames. ``state`` can be read, not set.
* The link is supervised (keep-alive every ``keep_alive`` seconds) and opened again when it is
  lost, as the bridge does; meanwhile ``state`` is ``BusState.ERROR``, ``send`` raises
  :class:`can.CanOperationError` and ``recv`` waits.
* ``fileno()`` is readable while a received frame is queued, so a :class:`can.Notifier` can run on
  asyncio. Frames the application does not take are queued up to ``receive_queue`` frames; beyond
  that they are dropped and counted in :attr:`KedLinkBus.dropped`.
"""

from __future__ import annotations

from typing import Any, NamedTuple, Optional, Tuple, Union

import can

from . import _kedlink
from ._errors import KedLinkError, TimeoutError

__all__ = ["KedLinkBus", "CanSettings", "parse_channel"]

_FLAG_EXTENDED = 0x01
_FLAG_REMOTE = 0x02
_TRUE_TEXTS = ("1", "true", "yes", "on")
_FALSE_TEXTS = ("0", "false", "no", "off")


class CanSettings(NamedTuple):
    """The bus settings of a gateway's CAN port as the gateway reports them."""

    bitrate: int
    operating_mode: int
    termination: bool
    high_speed: bool
    timestamps: bool


def parse_channel(channel: Any) -> Tuple[str, int]:
    """``"<address>[:<port>]"`` as (address, CAN port)."""
    text = str(channel).strip()
    address, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        address, port = text, "0"
    if not address:
        raise ValueError(f"channel {channel!r}: give the gateway's address, as '<address>[:<CAN port>]'")
    return address, int(port)


def _flag(value: Union[None, bool, int, str], name: str) -> Optional[bool]:
    """A setting from code, ~/can.conf or the command line: None, a bool, 0/1 or its text."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        return value != 0
    text = str(value).strip().lower()
    if text in _TRUE_TEXTS:
        return True
    if text in _FALSE_TEXTS:
        return False
    raise ValueError(f"{name}={value!r}: give true or false (1/0, yes/no, on/off)")


def _number(value: Union[None, int, str], name: str) -> Optional[int]:
    if value is None:
        return None
    try:
        return int(value, 0) if isinstance(value, str) else int(value)
    except ValueError:
        raise ValueError(f"{name}={value!r}: not a number") from None


class KedLinkBus(can.BusABC):
    """A CAN port of a KedLink gateway (see the module's text for what it offers)."""

    def __init__(
        self,
        channel: Any,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        bitrate: Optional[int] = None,
        *,
        termination: Union[None, bool, int, str] = None,
        high_speed: Union[None, bool, int, str] = None,
        timestamps: Union[None, bool, int, str] = None,
        operating_mode: Optional[int] = None,
        timeout: float = 5.0,
        confirm_writes: Union[bool, int, str] = False,
        monitor: Union[bool, int, str] = True,
        keep_alive: int = 5,
        reconnect: Union[bool, int, str] = True,
        receive_queue: int = 16384,
        receive_own_messages: Union[bool, int, str] = False,
        fd: Union[bool, int, str] = False,
        **kwargs: Any,
    ) -> None:
        """
        :param channel: ``"<address>[:<CAN port>]"`` of the gateway.
        :param bitrate: bit rate in bit/s; None keeps the gateway's.
        :param termination: the port's bus termination; None keeps the gateway's.
        :param high_speed: the port's high-speed mode; None keeps the gateway's.
        :param timestamps: whether the gateway stamps received frames; None keeps the gateway's.
        :param operating_mode: the gateway's operating mode byte; None keeps the gateway's.
        :param timeout: seconds for connecting and for every command and send of the library.
        :param confirm_writes: the gateway confirms every frame: ``send`` waits for it and raises
            the gateway's failure (slower; without it a send only fails when the link does).
        :param monitor: the gateway reports the frames of its bus (the gateway's Monitor setting).
        :param keep_alive: seconds of the link's keep-alive supervision; 0 switches it off.
        :param reconnect: open the port again when the link is lost.
        :param receive_queue: received frames held for ``recv``; more are dropped and counted.
        :raises can.CanInterfaceNotImplementedError: for what the gateway cannot do.
        :raises can.CanInitializationError: when the gateway cannot be reached or configured;
            its ``__cause__`` is the :class:`kedlink.KedLinkError` with the library's code.
        """
        if _flag(receive_own_messages, "receive_own_messages"):
            raise can.CanInterfaceNotImplementedError(
                "kedlink: the gateway reports only the frames of its bus, never those sent through it "
                "(receive_own_messages)")
        if _flag(fd, "fd") or kwargs.get("data_bitrate") or kwargs.get("timing"):
            raise can.CanInterfaceNotImplementedError(
                "kedlink: the gateway's write telegram has no CAN FD flag; CAN FD cannot be sent")
        address, port = parse_channel(channel)
        self.channel = str(channel)
        self.channel_info = f"KedLink CAN gateway {address}, CAN port {port}"
        try:
            self._core = _kedlink.CanBus(
                address=address,
                port=port,
                timeout=float(timeout),
                confirm_writes=bool(_flag(confirm_writes, "confirm_writes")),
                monitor=bool(_flag(monitor, "monitor")),
                keep_alive=int(keep_alive),
                reconnect=bool(_flag(reconnect, "reconnect")),
                receive_queue=int(receive_queue),
                bitrate=_number(bitrate, "bitrate"),
                operating_mode=_number(operating_mode, "operating_mode"),
                termination=_flag(termination, "termination"),
                high_speed=_flag(high_speed, "high_speed"),
                timestamps=_flag(timestamps, "timestamps"),
            )
        except KedLinkError as error:
            raise can.CanInitializationError(
                f"kedlink: {self.channel_info}: {error}", error_code=error.code) from error
        self._is_shut_down = False
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    # ---- python-can's interface ----------------------------------------------------------------

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends one frame. ``timeout``: the most seconds to wait for the link to take it
        (:class:`can.CanTimeoutError` after that); None waits up to the bus's time-out.

        :raises can.CanOperationError: the link is down, or (with ``confirm_writes``) the gateway
            refused the frame; ``error_code`` is the library's code.
        """
        if msg.is_error_frame:
            raise can.CanOperationError("kedlink: the gateway cannot send error frames")
        if msg.is_fd:
            raise can.CanOperationError("kedlink: the gateway cannot send CAN FD frames")
        if msg.is_remote_frame:
            flags, data = _FLAG_REMOTE, bytes(msg.dlc)
        else:
            flags, data = 0, bytes(msg.data)
        if len(data) > 8:
            raise can.CanOperationError(f"kedlink: a classic frame holds at most 8 bytes, not {len(data)}")
        if msg.is_extended_id:
            flags |= _FLAG_EXTENDED
        try:
            self._core.send(msg.arbitration_id, flags, data, timeout)
        except TimeoutError as error:
            raise can.CanTimeoutError(f"kedlink: the link took no frame within {timeout} s",
                                      error_code=error.code) from error
        except KedLinkError as error:
            raise can.CanOperationError(f"kedlink: send: {error}", error_code=error.code) from error

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        try:
            frame = self._core.receive(timeout)
        except KedLinkError as error:
            raise can.CanOperationError(f"kedlink: receive: {error}", error_code=error.code) from error
        if frame is None:
            return None, False
        identifier, flags, data, timestamp = frame
        remote = bool(flags & _FLAG_REMOTE)
        message = can.Message(
            timestamp=timestamp,
            arbitration_id=identifier,
            is_extended_id=bool(flags & _FLAG_EXTENDED),
            is_remote_frame=remote,
            is_fd=len(data) > 8,
            dlc=len(data),
            data=None if remote else data,
            channel=self.channel,
            is_rx=True,
        )
        return message, False

    def shutdown(self) -> None:
        """Closes the link (idempotent); a thread waiting in ``recv`` gets :class:`can.CanOperationError`."""
        if self._is_shut_down:
            return
        self._is_shut_down = True
        super().shutdown()
        self._core.shutdown()

    def fileno(self) -> int:
        """A descriptor that is readable while a received frame is queued (for asyncio)."""
        return self._core.fileno()

    @property
    def state(self) -> can.BusState:
        """``BusState.ACTIVE`` while the link to the gateway is up, else ``BusState.ERROR``."""
        return can.BusState.ACTIVE if self._core.connect_state == _kedlink.STATE_CONNECTED else can.BusState.ERROR

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        raise NotImplementedError("kedlink: the bus state follows the link; it cannot be set")

    @staticmethod
    def _detect_available_configs() -> list:
        # Gateways are found by their address, which nothing here can guess.
        return []

    # ---- what the gateway has beyond python-can ------------------------------------------------

    @property
    def dropped(self) -> int:
        """Received frames dropped because ``receive_queue`` frames were waiting already."""
        return int(self._core.dropped)

    @property
    def reconnects(self) -> int:
        """How often the link was opened again after it was lost."""
        return int(self._core.reconnects)

    def settings(self) -> CanSettings:
        """The port's bus settings as the gateway reports them now."""
        try:
            return CanSettings(*self._core.read_globals())
        except KedLinkError as error:
            raise can.CanOperationError(f"kedlink: settings: {error}", error_code=error.code) from error

    def configure(
        self,
        *,
        bitrate: Optional[int] = None,
        termination: Optional[bool] = None,
        high_speed: Optional[bool] = None,
        timestamps: Optional[bool] = None,
        operating_mode: Optional[int] = None,
    ) -> None:
        """Changes the port's bus settings now and on every later connection; None keeps one."""
        try:
            self._core.configure(bitrate=bitrate, operating_mode=operating_mode, termination=termination,
                                 high_speed=high_speed, timestamps=timestamps)
        except KedLinkError as error:
            raise can.CanOperationError(f"kedlink: configure: {error}", error_code=error.code) from error

    def set_gateway_clock(self, seconds: float) -> None:
        """Sets the gateway's clock (seconds since 1970), which its time stamps count from."""
        try:
            self._core.set_gateway_time(seconds)
        except KedLinkError as error:
            raise can.CanOperationError(f"kedlink: set clock: {error}", error_code=error.code) from error
