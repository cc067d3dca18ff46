"""KedLink gateways from Python, over the KedLink library itself.

* ``can.Bus(interface="kedlink", channel="<address>[:<CAN port>]", bitrate=500000)``: the
  python-can interface (:class:`kedlink.bus.KedLinkBus`), for python-can's tools and stacks.
* :class:`I2C`, :class:`SPI`, :class:`Renesas`, :class:`AWire`, :class:`TestSystemIO`,
  :class:`TestSystemPWR`, :class:`TestSystemCOM`: the other families' ports, and :class:`Device`
  for the commands every gateway answers.
* :class:`Image`: Intel HEX, S-record and binary images.
* :class:`KedLinkError` and its subclasses: every failure, with the library's code and text.

Everything talks to the address it is given; nothing searches the network.
"""

from __future__ import annotations

from . import _errors, devices, image
from ._errors import *  # noqa: F401,F403 - the names of __all__
from .devices import *  # noqa: F401,F403
from .image import *  # noqa: F401,F403

__all__ = [*_errors.__all__, *devices.__all__, *image.__all__, "error_text", "__version__"]


def __getattr__(name: str) -> object:
    # The python-can interface only when asked for: importing kedlink does not import python-can.
    if name == "KedLinkBus":
        from .bus import KedLinkBus

        return KedLinkBus
    raise AttributeError(f"module 'kedlink' has no attribute {name!r}")


def error_text(code: int) -> str:
    """The library's text of an error code."""
    from . import _kedlink

    return _kedlink.error_text(code)


def _version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # Python 3.7
        return "unknown"
    try:
        return version("kedlink")
    except PackageNotFoundError:
        return "unknown"


__version__ = _version()
