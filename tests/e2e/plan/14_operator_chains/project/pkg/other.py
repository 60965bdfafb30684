class AppError(Exception):
    pass


class NotFound(AppError):
    pass


def load(path):
    try:
        return open(path).read()
    except NotFound:
        return None
