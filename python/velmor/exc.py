"""Language-level errors and warnings that the runtime raises."""


class VelmorNameError(NameError):
    def __init__(self, message):
        super().__init__(message)


class VelmorRuntimeError(RuntimeError):
    def __init__(self, message):
        super().__init__(message)


class VelmorPragmaError(ValueError):
    def __init__(self, message):
        super().__init__(message)


class VelmorVarezError(RuntimeError):
    """An internal inconsistency of the runtime."""

    def __init__(self, message):
        super().__init__(message)


class VelmorNDFallbackWarning(Warning):
    def __init__(self, message):
        super().__init__(message)
