class AppError(Exception):
    """The base of the application's errors."""


class NotFound(AppError):
    pass


class Denied(AppError):
    pass
