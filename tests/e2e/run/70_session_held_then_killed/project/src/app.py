LIMIT = 3


def misbehave():
    return False
