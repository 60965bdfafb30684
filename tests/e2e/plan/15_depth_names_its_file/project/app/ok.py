class AppError(Exception):
    pass


def check(x):
    if x == 1:
        raise AppError()
