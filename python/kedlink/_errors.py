"""The exceptions of the kedlink package: one tree, each with the library's numeric code and text.

    KedLinkError                  every failure of the library (code, text)
    ├── UnreachableError          the gateway cannot be reached: an open failed, the link is down
    │                             (also a ConnectionError)
    ├── TimeoutError              no answer within the time-out (also the built-in TimeoutError)
    ├── DeviceError               the gateway or its target refused: a result byte (result,
    │                             device_type)
    ├── ProtocolError             a confirmation that is broken, not the request's, or empty
    ├── InvalidArgumentError      an argument the library refused (also a ValueError)
    └── ImageError                an image file that cannot be read or written (code: the image
                                  reader's result, text: its message)

Codes are those of the library's C interface (docs/ERRORS.md): bits 16-23 a library or
transport code, bits 8-15 the device type, bits 0-7 the gateway's result byte.
"""

from __future__ import annotations

import builtins

from . import _kedlink

__all__ = [
    "KedLinkError",
    "UnreachableError",
    "TimeoutError",
    "DeviceError",
    "ProtocolError",
    "InvalidArgumentError",
    "ImageError",
    "error_for",
]

_LINK_DOWN = (_kedlink.ERR_SOCKET, _kedlink.ERR_NOT_CONNECTED, _kedlink.ERR_NOT_ALLOWED, _kedlink.ERR_NOT_INITIALIZED)
_TELEGRAM = (_kedlink.ERR_TELEGRAM_CRC, _kedlink.ERR_NOT_CONFIRMED, _kedlink.ERR_CONFIRMATION_INVALID)

# Contexts the extension module reports a failure in (CPyKedError::EContext).
_OPERATION, _OPENING, _IMAGE = 0, 1, 2


class KedLinkError(Exception):
    """A failure of the KedLink library: ``code`` is its numeric error code, ``text`` its words."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return f"{self.text} (0x{self.code & 0xFFFFFFFF:x})"


class UnreachableError(KedLinkError, ConnectionError):
    """The gateway cannot be reached: it refused or ignored the connection, or the link is down."""


class TimeoutError(KedLinkError, builtins.TimeoutError):  # noqa: A001 - the package's own, as asyncio's
    """The gateway did not answer within the time-out."""


class DeviceError(KedLinkError):
    """The gateway (or the target behind it) reported a failure: ``result`` is its result byte and
    ``device_type`` the family whose client received it."""

    @property
    def result(self) -> int:
        return self.code & _kedlink.MASK_RESULT

    @property
    def device_type(self) -> int:
        return (self.code & _kedlink.MASK_DEVICE) >> 8


class ProtocolError(KedLinkError):
    """A confirmation with a wrong check byte, one for another request, or one without fields."""


class InvalidArgumentError(KedLinkError, ValueError):
    """The library refused an argument (a port above 99, a name too long for its field, ...)."""


class ImageError(KedLinkError):
    """An image file that cannot be opened, read, parsed or written; ``code`` is the image
    reader's result (0x80 cannot open, 0x81 cannot save, 0x90 record type, 0x91 line format,
    0x92 checksum, 0x93 no data, 0x94 not one block at 0)."""

    def __str__(self) -> str:
        return self.text.strip() or f"image error 0x{self.code:x}"


def error_for(code: int, text: str, *, opening: bool = False) -> KedLinkError:
    """The exception for a library code; ``opening``: the code came from opening a device, where
    every failure but a refused argument means the gateway cannot be reached."""
    library = code & _kedlink.MASK_LIBRARY
    if code == _kedlink.ERR_INVALID_PARAMETER:
        cls: type[KedLinkError] = InvalidArgumentError
    elif opening or library in _LINK_DOWN:
        cls = UnreachableError
    elif library == _kedlink.ERR_TIMEOUT:
        cls = TimeoutError
    elif library in _TELEGRAM:
        cls = ProtocolError
    elif library == 0 and code & _kedlink.MASK_RESULT:
        cls = DeviceError
    else:
        cls = KedLinkError
    return cls(code, text)


def _from_library(code: int, text: str, context: int) -> KedLinkError:
    """Called by the extension module for every failure it raises."""
    if context == _IMAGE:
        return ImageError(code, text)
    return error_for(code, text, opening=context == _OPENING)
