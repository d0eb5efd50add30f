"""The package's exception."""


class VncError(Exception):
    """A failed operation. str() is "<operation>: <reason>"; reason holds the library's own
    text whenever the library reported one."""

    def __init__(self, operation: str, reason: str) -> None:
        super().__init__("%s: %s" % (operation, reason))
        self.operation = operation
        self.reason = reason
