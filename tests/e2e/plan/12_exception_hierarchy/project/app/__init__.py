from .errors import AppError, Denied, NotFound
