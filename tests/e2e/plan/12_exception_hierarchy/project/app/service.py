from app.errors import AppError, NotFound


def load(table, key):
    if key not in table:
        raise NotFound()
    return table[key]


def check(table, user):
    try:
        return load(table, user)
    except NotFound:
        raise AppError()
